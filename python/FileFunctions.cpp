/*
 * Loads a picture file into a new numpy array, and stores an array as a picture file. Both
 * directions check their Python arguments while the interpreter lock is held, release it for the
 * file access and the sample conversions, and hold it again to raise errors or build Python
 * objects. What the unlocked parts find out is therefore carried across in plain C++ values. When
 * writing, the format is settled from the path first, because whether an option is accepted
 * depends on it. Colours pass through the planes under Rule::Scale, alpha under Rule::Raw.
 */
#include "python/FileFunctions.h"

#include "python/Arguments.h"
#include "python/ArrayPlanes.h"
#include "python/Calls.h"

#include "io/Bmp.h"
#include "io/PictureFile.h"
#include "tools/Pfm.h"

#include <pybind11/numpy.h>

#include <filesystem>
#include <optional>
#include <string>

namespace sorvane::python {

namespace {

// The metadata blocks a caller can carry from one file to another: each
// bytes, or None where the file has none.
constexpr const char* kMetadataKeys[] = {"exif", "xmp", "icc"};

// The pointer leads into `metadata` itself and lasts only as long as that object. An unknown key
// gives null: MetadataArgument turns that into an error, while Read passes only kMetadataKeys and
// so dereferences it unchecked.
std::string* MetadataBlock(PictureMetadata& metadata, const std::string& key)
{
    return key == "exif" ? &metadata.exif : key == "xmp" ? &metadata.xmp : key == "icc" ? &metadata.icc : nullptr;
}

// metadata=: what read(..., metadata=True) gave, or a dict of some of its
// keys. Refused where the writer could not hold it (BMP, float maps) rather
// than dropped unseen.
PictureMetadata MetadataArgument(py::handle metadataArg, const std::string& format, const std::filesystem::path& path)
{
    PictureMetadata metadata;
    if (metadataArg.is_none())
        return metadata;
    if (!PyDict_Check(metadataArg.ptr()))
        Raise(PyExc_TypeError,
              "metadata must be None or a dict with keys 'exif', 'xmp', 'icc', got " + TypeName(metadataArg));
    for (const auto& [keyArg, value] : py::reinterpret_borrow<py::dict>(metadataArg)) {
        // A key that is not a str is never cast; it takes the same null path as an unknown name,
        // so 1 and 'foo' end in the same ValueError.
        std::string* block =
            py::isinstance<py::str>(keyArg) ? MetadataBlock(metadata, py::cast<std::string>(keyArg)) : nullptr;
        if (block == nullptr)
            Raise(PyExc_ValueError,
                  "metadata has no key " + std::string(py::repr(keyArg)) + "; its keys are 'exif', 'xmp', 'icc'");
        const std::string key = py::cast<std::string>(keyArg);
        // None counts as an absent block, so the dict Read returns can be handed back whole. The
        // key has been checked by now: {'foo': None} is still refused.
        if (value.is_none())
            continue;
        // The type is tested before the cast because the cast would take a str too. Both branches
        // copy by length, so zero bytes inside a block survive.
        if (PyBytes_Check(value.ptr()))
            *block = py::cast<std::string>(value);
        else if (PyByteArray_Check(value.ptr()))
            block->assign(PyByteArray_AsString(value.ptr()), std::size_t(PyByteArray_Size(value.ptr())));
        else
            Raise(PyExc_TypeError, "metadata['" + key + "'] must be None or bytes, got " + TypeName(value));
    }
    // Judged on the blocks collected, not on whether a dict was given: one holding only None
    // values passes for a BMP as well.
    if (!metadata.empty() && (format == "bmp" || format == "pfm"))
        Raise(PyExc_ValueError, "path " + path.string() + ": a " + (format == "bmp" ? "BMP file" : "float map (.pfm)") +
                                    " holds no metadata; write without metadata=, or to a format that holds it");
    return metadata;
}

// quality=: None leaves the format's own default (95 for JPEG, 100 for
// WebP); a quality another format has no use for is refused rather than
// dropped, so that a caller asking for a small file learns it is not one.
void QualityArgument(py::handle qualityArg, const std::string& format, const std::filesystem::path& path,
                     SaveOptions& options)
{
    if (qualityArg.is_none())
        return;
    // Python's bool is a kind of int, so True would otherwise pass as quality 1. The index test
    // lets numpy integers through and refuses floats such as 90.0.
    if (PyBool_Check(qualityArg.ptr()) || !PyIndex_Check(qualityArg.ptr()))
        Raise(PyExc_TypeError, "quality must be None or an integer from 1 to 100, got " + TypeName(qualityArg));
    const Py_ssize_t quality = PyNumber_AsSsize_t(qualityArg.ptr(), nullptr); // saturates
    // -1 is both a possible value and the sign of a failed conversion; only a pending Python error
    // tells them apart. A plain quality=-1 goes on to the range error below.
    if (quality == -1 && PyErr_Occurred())
        throw py::error_already_set();
    if (quality < 1 || quality > 100)
        Raise(PyExc_ValueError, "quality must be from 1 to 100, got " + std::string(py::repr(qualityArg)));
    // Comes after the range check, so quality=500 for a PNG is reported as out of range, not as
    // out of place.
    if (format != "jpeg" && format != "webp")
        Raise(PyExc_ValueError, "path " + path.string() + ": quality applies to JPEG and WebP files only, not " +
                                    (format.empty() ? std::string("this extension") : format));
    options.jpegQuality = std::int32_t(quality);
    options.webpQuality = std::int32_t(quality);
}

// compression=: a TIFF's coding by name, a PNG's zlib level; refused for
// other formats, as quality= is.
void CompressionArgument(py::handle compressionArg, const std::string& format, const std::filesystem::path& path,
                         SaveOptions& options)
{
    if (compressionArg.is_none())
        return;
    if (format == "tiff") {
        if (!py::isinstance<py::str>(compressionArg))
            Raise(PyExc_TypeError, "compression of a TIFF file must be None or one of 'none', 'lzw', 'zip', "
                                   "'deflate', 'packbits', got " +
                                       TypeName(compressionArg));
        const std::string name = py::cast<std::string>(compressionArg);
        // The comparison is exact, so 'LZW' is refused.
        if (name != "none" && name != "lzw" && name != "zip" && name != "deflate" && name != "packbits")
            Raise(PyExc_ValueError, "compression of a TIFF file must be one of 'none', 'lzw', 'zip', 'deflate', "
                                    "'packbits', got " +
                                        std::string(py::repr(compressionArg)));
        // 'deflate' is accepted as a second name for 'zip'; the options only ever carry 'none',
        // 'lzw', 'zip' or 'packbits'.
        options.tiffCompression = name == "deflate" ? "zip" : name;
        return;
    }
    if (format == "png") {
        if (PyBool_Check(compressionArg.ptr()) || !PyIndex_Check(compressionArg.ptr()))
            Raise(PyExc_TypeError,
                  "compression of a PNG file must be None or an integer from 0 to 9, got " + TypeName(compressionArg));
        // Clips like the quality conversion: 10**30 becomes the largest Py_ssize_t and fails the
        // range check instead of raising an overflow error.
        const Py_ssize_t level = PyNumber_AsSsize_t(compressionArg.ptr(), nullptr);
        if (level == -1 && PyErr_Occurred())
            throw py::error_already_set();
        if (level < 0 || level > 9)
            Raise(PyExc_ValueError,
                  "compression of a PNG file must be from 0 to 9, got " + std::string(py::repr(compressionArg)));
        options.pngLevel = std::int32_t(level);
        return;
    }
    Raise(PyExc_ValueError, "path " + path.string() + ": compression applies to TIFF and PNG files only, not " +
                                (format.empty() ? std::string("this extension") : format));
}

} // namespace

py::object Read(py::handle pathArg, py::handle metadataArg)
{
    const std::filesystem::path path = PathArgument(pathArg);
    if (!IsBool(metadataArg))
        Raise(PyExc_TypeError, "metadata must be True or False, got " + TypeName(metadataArg));
    const bool withMetadata = py::bool_(py::reinterpret_borrow<py::object>(metadataArg));
    // Filled inside the unlocked block but read after it, hence the optional, which can start out
    // empty.
    std::optional<Result<Picture>> loaded;
    {
        py::gil_scoped_release unlocked;
        // Must be declared after `unlocked`, so that it is destroyed first: while the interpreter
        // exits, its destructor holds the thread there, before the lock would be taken again.
        const CallInFlight inFlight;
        // Beside the planes, the array returned: up to 4 samples of 4 bytes.
        loaded.emplace(LoadPicture(path, 16));
    }
    if (!loaded->ok()) {
        const PictureError& error = loaded->error();
        std::string message = PictureStatusText(error);
        if (error.HasFixedText() && !error.file.empty())
            message = error.file.string() + ": " + (error.reason.empty() ? message : error.reason);
        // The error_code form does not throw; a path whose existence cannot be determined counts
        // as not found.
        std::error_code ec;
        Raise(std::filesystem::exists(path, ec) ? PyExc_OSError : PyExc_FileNotFoundError, message);
    }
    Picture& picture = loaded->value();
    const PictureFormat& format = picture.format;
    // Any depth other than the two integer ones is returned as float32, half floats included.
    const SampleType type = format.depth == SampleDepth::UInt8    ? SampleType::UInt8
                            : format.depth == SampleDepth::UInt16 ? SampleType::UInt16
                                                                  : SampleType::Float32;
    const char* dtype = type == SampleType::UInt8 ? "uint8" : type == SampleType::UInt16 ? "uint16" : "float32";
    const std::int32_t channels = format.channels;
    const py::ssize_t h = picture.red.height, w = picture.red.width;
    py::list shape;
    shape.append(h);
    shape.append(w);
    // A grey picture gives a two-dimensional array (h, w); grey with alpha gives (h, w, 2).
    if (channels > 1)
        shape.append(channels);
    // Made while the lock is held, since numpy allocates it. Its contents start undefined, and the
    // conversions below have to fill each channel.
    const py::array array = Numpy().attr("empty")(shape, py::arg("dtype") = dtype);
    Image image;
    image.layout.width = std::int32_t(w);
    image.layout.height = std::int32_t(h);
    image.layout.channels = channels;
    image.channelAxis = channels > 1 ? 2 : -1;
    const ArrayLayout out = LayoutOf(array, image, type);
    {
        // `out` holds only a raw pointer into the array's buffer; `array` keeps that buffer alive
        // while the lock is released.
        py::gil_scoped_release unlocked;
        const FloatPlane* colours[3] = {&picture.red, &picture.green, &picture.blue};
        for (std::int32_t c = 0; c < (format.grey() ? 1 : 3); ++c)
            FromPlane(*colours[c], Rule::Scale, out, c);
        // Alpha is the last channel, 1 or 3. Rule::Scale would spoil it: a 16-bit alpha of 1000
        // would be clamped to 255 and stored as 255 * 257 = 65535.
        if (format.hasAlpha())
            FromPlane(picture.alpha, Rule::Raw, out, channels - 1); // the file's own units
    }
    if (!withMetadata)
        return array;
    py::dict blocks;
    for (const char* key : kMetadataKeys) {
        const std::string& block = *MetadataBlock(picture.metadata, key);
        blocks[key] = block.empty() ? py::object(py::none()) : py::object(py::bytes(block));
    }
    return py::make_tuple(array, blocks);
}

void Write(py::handle pathArg, py::handle imageArg, py::handle channelAxisArg, py::handle qualityArg,
           py::handle compressionArg, py::handle metadataArg)
{
    const std::filesystem::path path = PathArgument(pathArg);
    const Image image = ImageArgument(imageArg, channelAxisArg);
    // A reference into `image`, which must outlive the unlocked part below.
    const ArrayLayout& in = image.layout;
    // The codecs would store an 8-bit pixmap under .pfm: a float map
    // instead, as the batch tool writes its OUTPUT so named.
    const bool floatMap = batch::IsPfmPath(path);
    const std::string format = floatMap ? "pfm" : OutputFormatForPath(path, "");
    if (floatMap && (in.channels == 2 || in.channels == 4))
        Raise(PyExc_ValueError, "path " + path.string() +
                                    ": a float map (.pfm) holds no alpha; write the image "
                                    "without its alpha channel, or to a format that holds it (.tif, .exr, .png)");
    if (format.empty()) {
        std::string known;
        for (const std::string& extension : WritableExtensions())
            known += (known.empty() ? "" : ", ") + extension;
        Raise(PyExc_ValueError, "path " + path.string() +
                                    ": no picture format is written for its extension; "
                                    "one of " +
                                    known);
    }
    SaveOptions options;
    QualityArgument(qualityArg, format, path, options);
    CompressionArgument(compressionArg, format, path, options);
    const PictureMetadata metadata = MetadataArgument(metadataArg, format, path);
    PictureFormat source;
    source.format = format;
    source.channels = in.channels;
    // `half` is asked first because SampleType has no value for half floats, so the type alone
    // could not tell them from float32.
    source.depth = image.half                      ? SampleDepth::Half
                   : in.type == SampleType::UInt8  ? SampleDepth::UInt8
                   : in.type == SampleType::UInt16 ? SampleDepth::UInt16
                                                   : SampleDepth::Float;
    // Widened before multiplying: 50000 x 50000 is 2.5 billion, beyond a 32-bit int. At 32 bytes a
    // pixel, 6000 x 4000 asks for 768,000,000 bytes, about 732 MiB. The check can raise, so it has
    // to come before the lock is released.
    const std::uint64_t pixels = std::uint64_t(in.width) * std::uint64_t(in.height);
    // Four planes, and the writer's samples.
    CheckMemory(pixels * (4 * 4 + 16), "writing an image of shape " + ShapeText(image.array));

    // Raise and the warning need the interpreter lock, so the outcome is kept here until the block
    // has ended.
    bool ok = false;
    std::string message, notes;
    {
        py::gil_scoped_release unlocked;
        const CallInFlight inFlight;
        // A grey picture holds the same samples in its three planes, as a
        // grey file loads.
        FloatPlane red, green, blue, alpha;
        BadSample ignored; // NaN and infinity are written as the writers write them
        ToPlane(in, 0, Rule::Scale, red, ignored);
        if (source.grey()) {
            green.CopyFrom(red);
            blue.CopyFrom(red);
        } else {
            ToPlane(in, 1, Rule::Scale, green, ignored);
            ToPlane(in, 2, Rule::Scale, blue, ignored);
        }
        if (source.hasAlpha())
            ToPlane(in, in.channels - 1, Rule::Raw, alpha, ignored);
        // As the programs save: integer formats get the planes clamped first.
        const SampleDepth depth = format == "bmp" ? SampleDepth::UInt8 : OutputDepth(format, source.depth);
        // A float sample of 1.2 is 306 in its plane: it becomes 255 for an integer format and
        // stays 306 for a float one. Alpha is left out because it is in its own units, where
        // 16-bit values go far above 255.
        if (!floatMap && (depth == SampleDepth::UInt8 || depth == SampleDepth::UInt16))
            for (FloatPlane* plane : {&red, &green, &blue})
                plane->Clamp(0.0f, 255.0f);
        // Only WritePicture receives the metadata and options; the checks above have already
        // refused them for BMP files and float maps.
        const Result<void> written =
            floatMap          ? batch::WritePfm(path, red, green, blue, true)
            : format == "bmp" ? WriteBmp(path, red, green, blue)
                              : WritePicture(path, format, red, green, blue, alpha, source, metadata, options);
        ok = written.ok();
        if (ok)
            notes = written.notes;
        else if (!floatMap && format == "bmp" && written.error().file.empty())
            message = BmpStatusMessage(written.error().status);
        else
            message = written.error().Message();
    }
    if (!ok)
        Raise(PyExc_OSError, message);
    // The file is written; what the user should still hear (a folder that
    // could not be synced, say) is a warning, said at the caller's line.
    if (!notes.empty())
        py::module_::import("warnings").attr("warn")(path.string() + ": " + notes, py::arg("stacklevel") = 2);
}

} // namespace sorvane::python
