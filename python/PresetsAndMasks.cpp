#include "python/PresetsAndMasks.h"

#include "filter/FilterParameters.h"
#include "state/Preset.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

namespace sorvane::python {

// The mask argument: a floating-point array of the image's height and width,
// every value from 0 to 1 (NaN refused: the blend would pass it into the
// result). As a plane of the image's rows and columns, rounded to float.
FloatPlane MaskArgument(py::handle maskArg, const Image& image)
{
    const py::module_ np = Numpy();
    const py::ssize_t h = image.layout.height, w = image.layout.width;
    const std::string wanted = "(" + std::to_string(h) + ", " + std::to_string(w) + ")";
    py::array array;
    try {
        array = np.attr("asarray")(maskArg);
    } catch (const py::error_already_set&) {
        Raise(PyExc_TypeError, "mask must be None or a floating-point array of shape " + wanted);
    }
    if (array.dtype().kind() != 'f')
        Raise(PyExc_TypeError,
              "mask must be a floating-point array (values 0 to 1), got dtype " + std::string(py::str(array.dtype())));
    if (array.ndim() != 2 || array.shape(0) != h || array.shape(1) != w)
        Raise(PyExc_ValueError,
              "mask must have the image's height and width, shape " + wanted + ", got " + ShapeText(array));
    const py::object outside = np.attr("logical_not")(
        np.attr("logical_and")(np.attr("greater_equal")(array, 0), np.attr("less_equal")(array, 1)));
    if (py::bool_(outside.attr("any")())) {
        const py::tuple at = np.attr("unravel_index")(np.attr("argmax")(outside), array.attr("shape"));
        const py::object value = array[at];
        Raise(PyExc_ValueError, "mask must hold values from 0 to 1: mask[" + std::string(py::str(at[0])) + ", " +
                                    std::string(py::str(at[1])) + "] is " + std::string(py::repr(py::float_(value))));
    }
    const auto samples =
        py::array_t<float, py::array::c_style>(np.attr("ascontiguousarray")(array, py::arg("dtype") = "float32"));
    FloatPlane mask;
    mask.Resize(std::int32_t(w), std::int32_t(h));
    std::copy_n(samples.data(), mask.count(), mask.data.get());
    return mask;
}

// A parametric rule from the package: (kind, low, high, soft), kind
// "luminance" or "saturation", as a preset gives it.
MaskRule MaskRuleArgument(py::handle ruleArg)
{
    MaskRule rule;
    const py::tuple t = py::reinterpret_borrow<py::tuple>(ruleArg);
    const std::string kind = py::str(t[0]);
    rule.kind = kind == "luminance"    ? MaskKind::Luminance
                : kind == "saturation" ? MaskKind::Saturation
                                       : MaskKind::None;
    rule.range = MaskRange{t[1].cast<double>(), t[2].cast<double>(), t[3].cast<double>()};
    return rule;
}

// The user's folder ($XDG_CONFIG_HOME/Zentrova/presets, else under $HOME),
// then the package's: yours hide a shipped preset of the same name.
std::vector<std::filesystem::path> FolderArguments(py::handle foldersArg)
{
    std::vector<std::filesystem::path> folders{UserPresetFolder(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"))};
    for (py::handle folder : foldersArg)
        folders.push_back(PathArgument(folder));
    return folders;
}

// [(name, file)] of the folders, as sorvane-batch --list-presets lists them.
py::list ListPresetsOf(py::handle foldersArg)
{
    py::list list;
    for (const PresetEntry& entry : ListPresets(FolderArguments(foldersArg)))
        list.append(py::make_tuple(entry.name, entry.file.string()));
    return list;
}

// A preset found by name in the folders, or read from its file: what it
// names under the Python keywords ("monochrome" and "mask_rule", (kind, low,
// high, soft) or None for Kind=none, where it names them), and "file".
py::dict ReadPresetOf(py::handle nameArg, py::handle foldersArg)
{
    if (!py::isinstance<py::str>(nameArg) && !py::isinstance<py::bytes>(nameArg) && !py::hasattr(nameArg, "__fspath__"))
        Raise(PyExc_TypeError,
              "preset must be None, a preset's name or a path to a preset file, got " + TypeName(nameArg));
    const std::string nameOrFile = PathArgument(nameArg).string();
    std::string notFound;
    const std::filesystem::path file = FindPreset(nameOrFile, FolderArguments(foldersArg), notFound);
    if (file.empty()) {
        const std::string option = "--list-presets lists them";
        if (const std::size_t at = notFound.find(option); at != std::string::npos)
            notFound.replace(at, option.size(), "sorvane.presets() lists them");
        Raise(PyExc_ValueError, "preset: " + notFound);
    }
    Preset preset;
    PresetError bad;
    if (!ReadPreset(file, preset, bad))
        Raise(PyExc_ValueError, "preset: " + bad.Message());
    py::dict values;
    values["file"] = file.string();
    for (const FloatField& field : kFloatFields)
        if (const std::optional<float>& value = preset.Float(*field.parameter))
            values[field.parameter->keyword] = double(*value);
    if (preset.spaceControl)
        values["space_control"] = *preset.spaceControl;
    if (preset.iterations)
        values["iterations"] = *preset.iterations;
    if (preset.monochrome)
        values["monochrome"] = *preset.monochrome;
    if (preset.mask) {
        if (preset.mask->kind == MaskKind::None)
            values["mask_rule"] = py::none();
        else
            values["mask_rule"] = py::make_tuple(MaskKindName(preset.mask->kind), preset.mask->range.low,
                                                 preset.mask->range.high, preset.mask->range.soft);
    }
    return values;
}

} // namespace sorvane::python
