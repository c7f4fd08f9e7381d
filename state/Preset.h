// Presets: named sets of the filter's values, one small INI file each, in the
// settings' own style ([Filter] TimeStep=2 ...), so that they can be copied
// between machines and kept under version control.
#pragma once

#include "filter/FilterParameters.h"
#include "state/Mask.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sorvane {

// What a preset names; a value it leaves out is never changed by it.
struct Preset {
    std::string name; // the file's name without ".ini"
    // One for each of kFloatFields, in its order (Float() finds the one).
    std::array<std::optional<float>, kFloatFieldCount> floats;
    std::optional<bool> spaceControl;
    std::optional<std::int32_t> iterations;
    std::optional<bool> monochrome;
    std::optional<MaskRule> mask; // a parametric rule, or MaskKind::None for "no mask"
    bool operator==(const Preset&) const = default;

    std::optional<float>& Float(const FloatParameter& parameter);
    const std::optional<float>& Float(const FloatParameter& parameter) const;
};

inline constexpr const char* kPresetExtension = ".ini";

// "<file>:<line>: <reason>" (line 0: the file as a whole).
struct PresetError {
    std::filesystem::path file;
    int line = 0;
    std::string reason;
    std::string Message() const;
};

// Reads a preset from its text. Refuses, with the line and the reason: a line
// that is neither a section, KEY=VALUE, a comment (# or ;) nor blank; an
// unknown section or key; a key given twice; a value of the wrong type or out
// of the range the filter settings allow. Returns false and sets `error`.
bool ParsePreset(const std::string& text, const std::filesystem::path& file, Preset& preset, PresetError& error);
// Reads the file (its name gives the preset's name).
bool ReadPreset(const std::filesystem::path& file, Preset& preset, PresetError& error);
// The text ParsePreset reads back to the same preset: only what it names.
std::string PresetText(const Preset& preset);
// Writes the file complete or not at all; empty or the message. Where
// `notes` is given, it gets the writer's warnings ("<file>: ...").
std::string WritePreset(const std::filesystem::path& file, const Preset& preset, std::string* notes = nullptr);

// Sets what the preset names, leaves the rest.
void ApplyPreset(const Preset& preset, FilterParameters& parameters, std::int32_t& iterations, bool& monochrome,
                 MaskRule& mask);

// $XDG_CONFIG_HOME/Zentrova/presets, else $HOME/.config/Zentrova/presets
// (the settings' folder); empty when neither is set. An XDG_CONFIG_HOME that
// is not an absolute path is ignored, as the XDG rules say.
std::filesystem::path UserPresetFolder(const char* xdgConfigHome, const char* home);
// The presets that ship with the program, beside its data: share/sorvane/presets
// next to the folder of the program (bin/.. when installed, the build tree's
// top when built). `programFolder` is the folder the executable is in.
std::filesystem::path ShippedPresetFolder(const std::filesystem::path& programFolder);

struct PresetEntry {
    std::string name;
    std::filesystem::path file;
};
// The presets of the folders, a name found in an earlier folder hiding the
// same name (compared without case) in a later one; sorted by name.
std::vector<PresetEntry> ListPresets(const std::vector<std::filesystem::path>& folders);
// `nameOrFile`: a path to an existing file (it holds a '/' or ends in .ini),
// else a preset's name looked up in the folders without case. Returns the
// file, or an empty path and sets `error`.
std::filesystem::path FindPreset(const std::string& nameOrFile, const std::vector<std::filesystem::path>& folders,
                                 std::string& error);

} // namespace sorvane
