// The presets as the window manages them: yours, in the first folder, can be
// saved, renamed and deleted; the ones that ship with the program are read only.
#include "PresetLibrary.h"
#include "core/AsciiText.h"

#include <algorithm>
#include <cctype>
#include <system_error>

namespace sorvane {

namespace fs = std::filesystem;

namespace {

// Finds presets by name across an ordered list of folders and makes its own changes only in the
// first, the user's. Look-ups go through List, which asks for the entries anew each time, so no
// result is kept between calls. Save and Import check the name and write into the user's folder,
// while Rename and Delete refuse an entry marked as shipped. A preset's name is also its file name
// without the extension, which is why names are checked before a path is built from them.
// Operations report failure as a message and success as an empty string.
std::string Quoted(const std::string& text)
{
    return "'" + text + "'";
}

// Compares the files themselves, not the spelling of their paths, so links and differences of case
// resolve correctly. An error, such as a missing file, counts as "not the same".
bool IsSameFile(const fs::path& a, const fs::path& b)
{
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

} // namespace

PresetLibrary::PresetLibrary(std::vector<fs::path> folders) : folders_(std::move(folders))
{
    // Keeps folders_[0] valid for every method. An empty path there means there is no user folder:
    // List then marks everything as shipped and Save refuses.
    if (folders_.empty())
        folders_.emplace_back();
}

std::vector<LibraryEntry> PresetLibrary::List() const
{
    std::vector<LibraryEntry> entries;
    const fs::path own = folders_[0].lexically_normal();
    // Both paths are normalised as text, so "a/./b" matches "a/b" without a look at the disk.
    for (const PresetEntry& entry : ListPresets(folders_))
        entries.push_back({entry.name, entry.file, own.empty() || entry.file.parent_path().lexically_normal() != own});
    return entries;
}

std::optional<LibraryEntry> PresetLibrary::Find(const std::string& name) const
{
    const std::string key = AsciiLower(name);
    // The first match wins. The list is a temporary that lives until the loop ends, so its entry
    // can be moved out.
    for (LibraryEntry& entry : List())
        if (AsciiLower(entry.name) == key)
            return std::move(entry);
    return std::nullopt;
}

std::optional<LibraryEntry> PresetLibrary::FindOwn(const std::string& name) const
{
    // The user's folder alone, so that a shipped preset it hides does not count.
    PresetLibrary own({folders_[0]});
    // A second library over one folder reuses Find, with the same rule for case.
    std::optional<LibraryEntry> entry = own.Find(name);
    if (entry)
        entry->shipped = false;
    return entry;
}

// The test for an empty name has to stay first, since the later ones read the first and last
// characters.
std::string PresetLibrary::CheckName(const std::string& name)
{
    if (name.empty())
        return "a preset needs a name";
    if (name.find('/') != std::string::npos)
        return "a preset's name cannot hold '/' (it names a file)";
    if (name[0] == '.')
        return "a preset's name cannot start with '.' (the file would be hidden)";
    // Where char is signed, the bytes of non-ASCII UTF-8 text are negative; without the cast they
    // would count as control characters.
    if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
        return "a preset's name cannot hold control characters";
    if (name.front() == ' ' || name.back() == ' ')
        return "a preset's name cannot start or end with a space";
    if (name.size() >= 4 && AsciiLower(name.substr(name.size() - 4)) == kPresetExtension)
        return std::string("give the name without ") + kPresetExtension;
    // The file's name, .ini included, within the 255 bytes file systems allow.
    if (name.size() > 200)
        return "a preset's name is at most 200 bytes long";
    return {};
}

fs::path PresetLibrary::OwnFile(const std::string& name) const
{
    // The extension is appended, not replaced, so "v1.2" becomes "v1.2.ini" and keeps its ".2".
    return folders_[0] / (name + kPresetExtension);
}

std::string PresetLibrary::Refused(const std::string& name, const char* what)
{
    return Quoted(name) + " ships with the program and cannot be " + what +
           "; apply it and save it under a name of your own to keep a changed copy";
}

std::string PresetLibrary::Read(const std::string& name, Preset& preset) const
{
    const std::optional<LibraryEntry> entry = Find(name);
    if (!entry)
        return "no preset named " + Quoted(name);
    PresetError error;
    if (!ReadPreset(entry->file, preset, error))
        return error.Message();
    // The name takes the spelling of the entry found, not the one asked for.
    preset.name = entry->name;
    return {};
}

std::string PresetLibrary::Save(const std::string& name, Preset preset) const
{
    if (std::string bad = CheckName(name); !bad.empty())
        return bad;
    if (folders_[0].empty())
        return "there is no folder for your presets (neither XDG_CONFIG_HOME nor HOME is set)";
    std::error_code ec;
    // A folder that exists already is not an error here.
    fs::create_directories(folders_[0], ec);
    if (ec)
        return folders_[0].string() + ": " + ec.message();
    // One of the same name in another case is replaced too: names compare
    // without case, so two such files would hide each other.
    const std::optional<LibraryEntry> old = FindOwn(name);
    const fs::path file = OwnFile(name);
    preset.name = name;
    // The older file was looked up before this write, as a later look-up could return the new one,
    // and it is removed only after the write has succeeded.
    if (std::string error = WritePreset(file, preset); !error.empty())
        return error;
    // For "Soft.ini" replaced by "soft.ini" the old file must go, unless the file system ignores
    // case: both names are then one file, and removing it would delete what was just written.
    if (old && old->file.filename() != file.filename() && !IsSameFile(old->file, file))
        fs::remove(old->file, ec);
    return {};
}

std::string PresetLibrary::Rename(const std::string& from, const std::string& to) const
{
    const std::optional<LibraryEntry> entry = Find(from);
    if (!entry)
        return "no preset named " + Quoted(from);
    if (entry->shipped)
        return Refused(entry->name, "renamed");
    if (std::string bad = CheckName(to); !bad.empty())
        return bad;
    if (to == entry->name)
        return {};
    const fs::path target = OwnFile(to);
    // This finds a preset whose name differs only in case. The test on the target path below also
    // catches anything else standing there, even a dangling link, since symlink_status does not
    // follow links.
    const std::optional<LibraryEntry> other = FindOwn(to);
    std::error_code ec;
    // Only the preset itself may stand under the new name (a change of case
    // on a file system that ignores case).
    if ((other && !IsSameFile(other->file, entry->file)) ||
        (fs::exists(fs::symlink_status(target, ec)) && !IsSameFile(target, entry->file)))
        return "a preset named " + Quoted(to) + " exists already";
    // On POSIX systems a rename silently replaces an existing target, so the checks above must
    // come first.
    fs::rename(entry->file, target, ec);
    if (ec)
        return entry->file.string() + ": cannot rename: " + ec.message();
    return {};
}

std::string PresetLibrary::Delete(const std::string& name) const
{
    const std::optional<LibraryEntry> entry = Find(name);
    if (!entry)
        return "no preset named " + Quoted(name);
    if (entry->shipped)
        return Refused(entry->name, "deleted");
    std::error_code ec;
    // remove returns false without an error when the file no longer exists, hence the separate
    // wording.
    if (!fs::remove(entry->file, ec) || ec)
        return entry->file.string() + ": cannot delete: " + (ec ? ec.message() : std::string("it is gone"));
    return {};
}

std::string PresetLibrary::ImportName(const fs::path& file, std::string& name)
{
    // Only the last extension is dropped: "My.look.ini" gives "My.look". The name is set even when
    // it is then refused.
    name = file.stem().string();
    if (std::string bad = CheckName(name); !bad.empty())
        return file.string() + ": " + bad;
    return {};
}

std::string PresetLibrary::Import(const fs::path& file, std::string& name) const
{
    if (std::string bad = ImportName(file, name); !bad.empty())
        return bad;
    Preset preset;
    PresetError error;
    // The file is parsed in full before Save is reached, so a bad one leaves the user's folder
    // untouched.
    if (!ReadPreset(file, preset, error))
        return error.Message();
    if (const std::optional<LibraryEntry> own = FindOwn(name); own && IsSameFile(own->file, file))
        return file.string() + " is one of your presets already";
    return Save(name, std::move(preset));
}

std::string PresetLibrary::Export(const std::string& name, const fs::path& file) const
{
    Preset preset;
    if (std::string error = Read(name, preset); !error.empty())
        return error;
    // Keeps an export from writing over its source, a shipped preset's file included. A target
    // that does not exist yet compares as different and passes.
    if (const std::optional<LibraryEntry> entry = Find(name); entry && IsSameFile(entry->file, file))
        return file.string() + " is the preset's own file";
    return WritePreset(file, preset);
}

} // namespace sorvane
