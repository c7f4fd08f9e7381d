// The mask arguments of diffuse(), and the presets the package reads.
#pragma once

#include "python/Arguments.h"

#include "state/Mask.h"

#include <pybind11/pybind11.h>

#include <filesystem>
#include <vector>

namespace sorvane::python {

namespace py = pybind11;

FloatPlane MaskArgument(py::handle maskArg, const Image& image);
MaskRule MaskRuleArgument(py::handle ruleArg);
std::vector<std::filesystem::path> FolderArguments(py::handle foldersArg);
py::list ListPresetsOf(py::handle foldersArg);
py::dict ReadPresetOf(py::handle nameArg, py::handle foldersArg);

} // namespace sorvane::python
