/*
 * Turns Python objects into checked C++ values. Bad input leaves through Raise, which sets a
 * Python error and throws, so a caller gets either a usable value or an exception. Numbers are
 * rendered as text and handed to the shared option parsers, which apply the bounds and word the
 * errors. An image has its sample type settled first, then its axes, then its size, and LayoutOf
 * last derives the pointer and strides from the array that Image keeps. The code calls into Python
 * throughout, so the GIL must be held.
 */
#include "python/Arguments.h"

#include "io/PictureFile.h"
#include "io/SizeGuard.h"
#include "state/ArgumentChecks.h"

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace sorvane::python {

// The error has to be set before the throw, because error_already_set picks up the pending Python
// error when it is constructed.
[[noreturn]] void Raise(PyObject* type, const std::string& message)
{
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

std::string TypeName(py::handle value)
{
    return py::str(py::type::handle_of(value).attr("__name__"));
}

py::module_ Numpy()
{
    return py::module_::import("numpy");
}

// Python's bool is a subclass of int, so True would otherwise pass the number checks as 1. numpy's
// boolean is a separate type and needs its own test.
bool IsBool(py::handle value)
{
    return py::isinstance<py::bool_>(value) || py::isinstance(value, Numpy().attr("bool_"));
}

namespace {

bool IsInstance(py::handle value, const char* module, const char* type)
{
    return py::isinstance(value, py::module_::import(module).attr(type));
}

} // namespace

// A parameter of the record, checked by the batch tool's rule (the value as
// text, read as a double, rounded to float, inclusive float bounds) with its
// message under the Python name.
float FloatArgument(py::handle value, const FloatParameter& parameter, const char* name)
{
    if (IsBool(value) || !IsInstance(value, "numbers", "Real"))
        Raise(PyExc_TypeError, std::string(name) + " must be a number, got " + TypeName(value));
    std::string text;
    try {
        // The shortest text that reads back as the same double.
        text = py::repr(py::float_(py::reinterpret_borrow<py::object>(value)));
    } catch (const py::error_already_set& e) {
        // Only an overflow is handled here: 10**400 fits no double, so its digits go to the parser
        // instead. Errors of other kinds from the conversion pass on to the caller.
        if (!e.matches(PyExc_OverflowError))
            throw;
        text = py::str(value); // an integer beyond the doubles: out of range all the same
    }
    // Works on its own copy of the range, so that the message can name the Python argument.
    FloatRange range = RangeOf(parameter);
    range.option = name;
    float result = parameter.defaultValue;
    if (const std::string error = ParseFloatOption(range, text, result); !error.empty())
        Raise(PyExc_ValueError, error);
    return result;
}

std::int32_t IntegerArgument(py::handle value, const char* name, std::int32_t low, std::int32_t high)
{
    if (IsBool(value) || !IsInstance(value, "numbers", "Integral"))
        Raise(PyExc_TypeError, std::string(name) + " must be an integer, got " + TypeName(value));
    // numpy integers become Python ints first, which print as plain decimal digits. Passing text
    // also means that a huge integer meets the range check without overflowing a C++ type on the
    // way.
    const std::string text = py::str(py::int_(py::reinterpret_borrow<py::object>(value)));
    std::int32_t result = low;
    if (const std::string error = ParseIntegerOption(name, text, low, high, result); !error.empty())
        Raise(PyExc_ValueError, error);
    return result;
}

// Follows Python's way of writing tuples: "(480, 640, 3)", and "(5,)" for a single dimension.
std::string ShapeText(const py::array& array)
{
    std::string text = "(";
    for (py::ssize_t i = 0; i < array.ndim(); ++i)
        text += (i ? ", " : "") + std::to_string(array.shape(i)) + (array.ndim() == 1 ? "," : "");
    return text + ")";
}

// Where an array of `image`'s shape keeps its samples: strides from `array`.
ArrayLayout LayoutOf(const py::array& array, const Image& image, SampleType type)
{
    // Width, height and channel count are kept from `image`; only the sample type, pointer and
    // strides are replaced. The same axes can so describe a second array of equal shape but
    // different strides. Strides are in bytes and may be negative, as in a flipped view. Dropping
    // const gives no permission to write: that depends on the array.
    ArrayLayout layout = image.layout;
    layout.type = type;
    layout.data = static_cast<char*>(const_cast<void*>(array.data()));
    layout.rowStride = array.strides(image.rowAxis);
    layout.columnStride = array.strides(image.columnAxis);
    // A 2-D image has no channel axis, and a stride of 0 keeps channel 0 at the base pointer.
    layout.channelStride = image.channelAxis >= 0 ? array.strides(image.channelAxis) : 0;
    return layout;
}

// Checks an image argument: a 2-D grey array, or a 3-D one with 1 to 4
// channels (grey, grey and alpha, RGB, RGBA) along channel_axis, of
// uint8, uint16 or floating-point samples.
Image ImageArgument(py::handle value, py::handle channelAxis)
{
    Image image;
    py::object object = py::reinterpret_borrow<py::object>(value);
    if (!py::isinstance<py::array>(object)) {
        try {
            object = Numpy().attr("asarray")(object);
        } catch (const py::error_already_set&) {
            Raise(PyExc_TypeError, "image must be a numpy array, got " + TypeName(value));
        }
    }
    py::array array = py::reinterpret_borrow<py::array>(object);
    const py::dtype dtype = array.dtype();
    const char kind = dtype.kind();
    const py::ssize_t bytes = dtype.itemsize();
    SampleType type = SampleType::UInt8;
    // float16 is filed under Float32 because its samples are converted to that type below.
    if (kind == 'u' && bytes == 1)
        type = SampleType::UInt8;
    else if (kind == 'u' && bytes == 2)
        type = SampleType::UInt16;
    else if (kind == 'f' && (bytes == 2 || bytes == 4))
        type = SampleType::Float32;
    else if (kind == 'f' && bytes == 8)
        type = SampleType::Float64;
    else
        Raise(PyExc_TypeError, "image must hold uint8, uint16 or floating-point samples (float16, float32, "
                               "float64), got " +
                                   std::string(py::str(py::handle(dtype))));
    if (kind == 'f' && bytes == 2) {
        // Every half is a float: the readers read half files so too.
        array = py::reinterpret_steal<py::array>(array.attr("astype")("float32").release());
        image.half = true;
    } else if (!dtype.attr("isnative").cast<bool>()) {
        // Samples are later copied out as raw bytes and used in the machine's order, so a foreign
        // byte order must be swapped here. The float16 branch needs no such step, as its
        // conversion already yields native float32.
        array = py::reinterpret_steal<py::array>(array.attr("astype")(dtype.attr("newbyteorder")("=")).release());
    }

    // Checked for a 2-D image too, although its value is used only for 3-D ones.
    if (!channelAxis.is_none() && (IsBool(channelAxis) || !IsInstance(channelAxis, "numbers", "Integral")))
        Raise(PyExc_TypeError, "channel_axis must be an integer or None, got " + TypeName(channelAxis));
    std::int32_t channels = 1;
    if (array.ndim() == 2) {
        image.rowAxis = 0;
        image.columnAxis = 1;
        image.channelAxis = -1;
    } else if (array.ndim() == 3) {
        if (channelAxis.is_none())
            Raise(PyExc_ValueError, "channel_axis is None but image is 3-D, shape " + ShapeText(array) +
                                        ": give the axis of its channels (a grey image is 2-D)");
        const long long axis = py::int_(py::reinterpret_borrow<py::object>(channelAxis)).cast<long long>();
        if (axis < -3 || axis > 2)
            Raise(PyExc_ValueError,
                  "channel_axis must be between -3 and 2 for a 3-D image, got " + std::to_string(axis));
        // Negative axes count from the end, and the two axes left over are rows and columns in
        // that order. Shape (480, 640, 3) with -1 gives channel axis 2, rows 0, columns 1; shape
        // (3, 480, 640) with 0 gives rows 1, columns 2.
        image.channelAxis = int(axis < 0 ? axis + 3 : axis);
        image.rowAxis = image.channelAxis == 0 ? 1 : 0;
        image.columnAxis = image.channelAxis == 2 ? 1 : 2;
        const py::ssize_t count = array.shape(image.channelAxis);
        if (count < 1 || count > 4)
            Raise(PyExc_ValueError, "image must have 1 to 4 channels (grey, grey and alpha, RGB, RGBA) along "
                                    "channel_axis " +
                                        std::to_string(axis) + ", got " + std::to_string(count) + " (shape " +
                                        ShapeText(array) + ")");
        channels = std::int32_t(count);
    } else {
        Raise(PyExc_ValueError, "image must be 2-D (grey) or 3-D (with a channel axis), got shape " + ShapeText(array));
    }
    const py::ssize_t h = array.shape(image.rowAxis), w = array.shape(image.columnAxis);
    if (h == 0 || w == 0)
        Raise(PyExc_ValueError, "image must not be empty, got shape " + ShapeText(array));
    // The sides are tested before the product, so the pixel count is only formed from sides within
    // the limit.
    if (h > kMaxPictureSide || w > kMaxPictureSide || std::uint64_t(h) * std::uint64_t(w) > kMaxPicturePixels)
        Raise(PyExc_ValueError, "image of shape " + ShapeText(array) + " is too large: at most " +
                                    std::to_string(kMaxPicturePixels) + " pixels, sides up to " +
                                    std::to_string(kMaxPictureSide));
    image.layout.width = std::int32_t(w);
    image.layout.height = std::int32_t(h);
    image.layout.channels = channels;
    // The layout holds a bare pointer into this array, so the array must be kept as long as the
    // layout is used. The sizes above have to be set before LayoutOf, which copies them from
    // image.layout.
    image.array = array;
    image.layout = LayoutOf(array, image, type);
    return image;
}

std::filesystem::path PathArgument(py::handle value)
{
    py::object text;
    try {
        // fsdecode brings all three accepted kinds to one str; a failure there is reported as a
        // TypeError naming the type given.
        text = py::module_::import("os").attr("fsdecode")(value);
    } catch (const py::error_already_set&) {
        Raise(PyExc_TypeError, "path must be a str, bytes or os.PathLike, got " + TypeName(value));
    }
    return std::filesystem::path(text.cast<std::string>());
}

} // namespace sorvane::python
