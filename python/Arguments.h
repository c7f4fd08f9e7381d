// The arguments of the Python module's functions, checked as the batch tool
// checks its options (its ranges and messages, under the Python argument
// names): numbers, images and paths.
#pragma once

#include "python/ArrayPlanes.h"

#include "filter/FilterParameters.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace sorvane::python {

namespace py = pybind11;

// Raises `type` (PyExc_TypeError, ...) with `message` in Python.
[[noreturn]] void Raise(PyObject* type, const std::string& message);
std::string TypeName(py::handle value);
py::module_ Numpy();
bool IsBool(py::handle value);

// A parameter of the record, checked by the batch tool's rule (the value as
// text, read as a double, rounded to float, inclusive float bounds) with its
// message under the Python name.
float FloatArgument(py::handle value, const FloatParameter& parameter, const char* name);
std::int32_t IntegerArgument(py::handle value, const char* name, std::int32_t low, std::int32_t high);

// An image argument: its samples' layout, and what is needed to name a
// sample by its index in the caller's array.
struct Image {
    py::array array;   // the caller's, or a converted copy (other byte order, float16)
    bool half = false; // the caller's samples were float16
    ArrayLayout layout;
    int rowAxis = 0, columnAxis = 1, channelAxis = -1; // channelAxis -1: 2-D grey
};

std::string ShapeText(const py::array& array);
// Where an array of `image`'s shape keeps its samples: strides from `array`.
ArrayLayout LayoutOf(const py::array& array, const Image& image, SampleType type);
// Checks an image argument: a 2-D grey array, or a 3-D one with 1 to 4
// channels (grey, grey and alpha, RGB, RGBA) along channel_axis, of
// uint8, uint16 or floating-point samples.
Image ImageArgument(py::handle value, py::handle channelAxis);

// A path argument: str, bytes or os.PathLike.
std::filesystem::path PathArgument(py::handle value);

} // namespace sorvane::python
