// read() and write(): picture files as numpy arrays, with their options and
// metadata.
#pragma once

#include <pybind11/pybind11.h>

namespace sorvane::python {

namespace py = pybind11;

py::object Read(py::handle pathArg, py::handle metadataArg);
void Write(py::handle pathArg, py::handle imageArg, py::handle channelAxisArg, py::handle qualityArg,
           py::handle compressionArg, py::handle metadataArg);

} // namespace sorvane::python
