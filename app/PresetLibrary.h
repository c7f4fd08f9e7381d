// The presets as the window manages them: yours, in the first folder, can be
// saved, renamed and deleted; the ones that ship with the program are read only.
#pragma once

#include "state/Preset.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sorvane {

struct LibraryEntry {
    std::string name;
    std::filesystem::path file;
    bool shipped = false; // not in the user's folder: never changed here
};

class PresetLibrary {
public:
    // `folders[0]` is the user's own (it need not exist yet), the rest are
    // read only, as the batch tool looks them up.
    explicit PresetLibrary(std::vector<std::filesystem::path> folders);

    const std::vector<std::filesystem::path>& folders() const { return folders_; }
    std::vector<LibraryEntry> List() const;
    // The preset of that name (compared without case) that a look-up finds.
    std::optional<LibraryEntry> Find(const std::string& name) const;
    // One of the user's own of that name, whether or not it hides a shipped one.
    std::optional<LibraryEntry> FindOwn(const std::string& name) const;

    // Empty, or why `name` cannot be a preset's name (it is a file's name).
    static std::string CheckName(const std::string& name);

    // Each returns empty, or the message; on failure nothing has changed.
    std::string Read(const std::string& name, Preset& preset) const;
    // Writes `preset` as the user's `name`, replacing one of the same name.
    std::string Save(const std::string& name, Preset preset) const;
    std::string Rename(const std::string& from, const std::string& to) const;
    std::string Delete(const std::string& name) const;
    // Reads the file (refused with its line and reason when bad) and keeps it
    // among the user's presets under its own name; `name` gets that name.
    std::string Import(const std::filesystem::path& file, std::string& name) const;
    // The name a file would be imported as, and the error when it cannot be.
    static std::string ImportName(const std::filesystem::path& file, std::string& name);
    std::string Export(const std::string& name, const std::filesystem::path& file) const;
    // Why a shipped preset cannot be `what` ("renamed", "deleted").
    static std::string Refused(const std::string& name, const char* what);

private:
    std::filesystem::path OwnFile(const std::string& name) const;

    std::vector<std::filesystem::path> folders_;
};

} // namespace sorvane
