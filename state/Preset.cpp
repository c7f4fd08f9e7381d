/*
 * Turns preset text into a Preset of optional settings and back, and finds preset files in a list
 * of folders. ReadPreset loads the bytes and hands them to ParsePreset, which sends each value to
 * a small reader that returns an empty string or the reason it refused; ParsePreset adds file and
 * line to that reason. PresetText writes what ParsePreset accepts, and WritePreset stores it. A
 * setting a preset leaves out stays unset, and ApplyPreset then keeps the caller's value. The
 * folder functions build the search paths that ListPresets and FindPreset take, where an earlier
 * folder outranks a later one.
 */
#include "state/Preset.h"
#include "core/AsciiText.h"

#include "io/OutputFile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cfloat>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace sorvane {

namespace {

std::string Trimmed(const std::string& text)
{
    // The carriage return is here because getline strips only the newline, so a file with CRLF
    // line ends would otherwise keep one at the end of each value.
    const char* blanks = " \t\r";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return {};
    // A non-blank character is known to exist by now, so the second search cannot fail. For "  a b
    // " first is 2 and the last non-blank is 4, which gives 3 characters.
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string Quoted(const std::string& text)
{
    return "'" + text + "'";
}

// to_chars without a precision gives the shortest text that reads back as the same float, so
// saving and loading a preset does not shift its values. It writes no terminating null, hence the
// length taken from written.ptr.
std::string FloatText(float v)
{
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, v);
    return std::string(text, written.ptr);
}

// The whole text a number, rounded to float and inside the parameter's
// float bounds, as the batch tool and the settings check it.
// The index in kFloatFields of the value a [Filter] key names, or -1.
int FieldIndex(const std::string& key)
{
    // The comparison is exact, case included: a key that differs only in case is reported as
    // unknown.
    for (int at = 0; at < kFloatFieldCount; ++at)
        if (key == kFloatFields[at].parameter->settingsName)
            return at;
    return -1;
}

// A preset file lists the floats in the order of FilterParameters' members
// (TimeStep, Sensitivity, Isotropy, Threshold), as presets always have.
const std::array<int, kFloatFieldCount>& FileOrder()
{
    // Built once, on the first call, and shared afterwards.
    static const std::array<int, kFloatFieldCount> order = [] {
        std::array<int, kFloatFieldCount> indices{};
        std::iota(indices.begin(), indices.end(), 0);
        const FilterParameters record;
        // The address of each member inside one sample record stands for its place in the
        // declaration. Reordering the members of FilterParameters therefore reorders the lines
        // PresetText writes and the keys FloatKeys lists, with no change here.
        const auto place = [&record](int at) { return &(record.*kFloatFields[at].member); };
        std::sort(indices.begin(), indices.end(),
                  [&](int a, int b) { return std::less<const float*>()(place(a), place(b)); });
        return indices;
    }();
    return order;
}

// "TimeStep, Sensitivity, Isotropy, Threshold, ", the keys a message lists.
std::string FloatKeys()
{
    std::string keys;
    // Each name keeps its trailing comma because the caller goes on with further keys.
    for (int at : FileOrder())
        keys += std::string(kFloatFields[at].parameter->settingsName) + ", ";
    return keys;
}

std::string ReadFloat(const FloatParameter& p, const std::string& text, std::optional<float>& value)
{
    char* end = nullptr;
    const double parsed = text.empty() ? 0.0 : std::strtod(text.c_str(), &end);
    // The end pointer must reach the end of the text, so "1.5x" is refused. The magnitude test is
    // written negated so that NaN fails along with infinity, and it runs before the cast because a
    // double beyond FLT_MAX has no float to convert to.
    if (text.empty() || end != text.c_str() + text.size() || !(std::fabs(parsed) <= double(FLT_MAX)))
        return std::string(p.settingsName) + " must be a number, got " + Quoted(text);
    // Rounding comes before the range test. With a bound of 0.1f, the double read from "0.1" lies
    // just below it and would be refused; rounded to float it equals the bound and passes.
    const float f = static_cast<float>(parsed);
    if (!(f >= p.low && f <= p.high))
        return std::string(p.settingsName) + " must be between " + p.lowText + " and " + p.highText + ", got " +
               Quoted(text);
    value = f;
    return {};
}

std::string ReadInteger(const char* key, const std::string& text, std::int32_t low, std::int32_t high,
                        std::optional<std::int32_t>& value)
{
    // Parsed wider than the result, so a number such as 3000000000 gets the range message. One too
    // long even for long long comes back as result_out_of_range with the pointer past its digits,
    // and so also reaches the second test, not the first.
    long long parsed = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (text.empty() || ptr != text.data() + text.size() || ec == std::errc::invalid_argument)
        return std::string(key) + " must be an integer, got " + Quoted(text);
    if (ec == std::errc::result_out_of_range || parsed < low || parsed > high)
        return std::string(key) + " must be between " + std::to_string(low) + " and " + std::to_string(high) +
               ", got " + Quoted(text);
    // low and high are 32-bit themselves, so the value fits once it has passed the range test.
    value = std::int32_t(parsed);
    return {};
}

// 0/1 as the settings write them; also true/false, on/off, yes/no.
std::string ReadSwitch(const char* key, const std::string& text, std::optional<bool>& value)
{
    const std::string t = AsciiLower(text);
    if (t == "1" || t == "true" || t == "on" || t == "yes")
        value = true;
    else if (t == "0" || t == "false" || t == "off" || t == "no")
        value = false;
    else
        return std::string(key) + " must be 0 or 1 (or true/false, on/off), got " + Quoted(text);
    return {};
}

bool SameNameIgnoringCase(const std::string& a, const std::string& b)
{
    return AsciiLower(a) == AsciiLower(b);
}

} // namespace

std::string PresetError::Message() const
{
    return file.string() + (line > 0 ? ":" + std::to_string(line) : std::string()) + ": " + reason;
}

// All values go into a local Preset that is moved out only at the end, so a failure at any line
// leaves the caller's preset as it was. error is written only on failure.
bool ParsePreset(const std::string& text, const std::filesystem::path& file, Preset& preset, PresetError& error)
{
    Preset read;
    read.name = file.stem().string();
    std::string section;
    // The section is part of the key, and a section may be opened again later: a key repeated
    // there still counts as given twice.
    std::map<std::string, int> seen; // "section/key" -> line
    std::optional<MaskKind> maskKind;
    std::optional<MaskRange> maskRange;
    int maskLine = 0;
    // A byte-order mark, as some editors write one, is not part of the first line.
    const bool bom = text.rfind("\xEF\xBB\xBF", 0) == 0;
    std::istringstream lines(bom ? text.substr(3) : text);
    std::string raw;
    int number = 0;
    const auto fail = [&](int line, std::string reason) {
        error = {file, line, std::move(reason)};
        return false;
    };
    while (std::getline(lines, raw)) {
        ++number;
        const std::string line = Trimmed(raw);
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        if (line[0] == '[') {
            // This also catches a lone "[", so the line has at least two characters when the
            // brackets are cut off below.
            if (line.back() != ']')
                return fail(number, "a section is written [Name], got " + Quoted(line));
            section = Trimmed(line.substr(1, line.size() - 2));
            if (section != "Filter" && section != "Mask")
                return fail(number, "unknown section [" + section + "] (a preset has [Filter] and [Mask])");
            continue;
        }
        // Only the first equals sign splits the line; later ones belong to the value. An empty
        // value is left for the key's own reader to refuse.
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos)
            return fail(number, "expected KEY=VALUE, a [Section], or a comment, got " + Quoted(line));
        const std::string key = Trimmed(line.substr(0, equals));
        const std::string value = Trimmed(line.substr(equals + 1));
        if (section.empty())
            return fail(number, "the key " + Quoted(key) + " comes before any section ([Filter] or [Mask])");
        // emplace keeps the existing entry when the key is already there, so at->second is still
        // the line of the first one.
        if (auto [at, added] = seen.emplace(section + "/" + key, number); !added)
            return fail(number, "the key " + Quoted(key) + " is given twice (first on line " +
                                    std::to_string(at->second) + ")");
        std::string why;
        if (section == "Filter") {
            const int at = FieldIndex(key);
            if (at >= 0)
                why = ReadFloat(*kFloatFields[at].parameter, value, read.floats[at]);
            else if (key == "SpaceControl")
                why = ReadSwitch("SpaceControl", value, read.spaceControl);
            else if (key == "Monochrome")
                why = ReadSwitch("Monochrome", value, read.monochrome);
            else if (key == "Iterations")
                why = ReadInteger("Iterations", value, kIterationsLow, kIterationsHigh, read.iterations);
            else
                why = "unknown key " + Quoted(key) + " in [Filter] (" + FloatKeys() +
                      "SpaceControl, Iterations, Monochrome)";
        } else {
            if (key == "Kind") {
                const std::string kind = AsciiLower(value);
                maskLine = number;
                if (kind == "none")
                    maskKind = MaskKind::None;
                else if (kind == "luminance")
                    maskKind = MaskKind::Luminance;
                else if (kind == "saturation")
                    maskKind = MaskKind::Saturation;
                else
                    why = "Kind must be none, luminance or saturation, got " + Quoted(value);
            } else if (key == "Range") {
                MaskRange range;
                if (std::string bad = ParseMaskRange(value, range); !bad.empty())
                    why = "Range " + bad;
                else
                    maskRange = range;
                if (maskLine == 0)
                    maskLine = number;
            } else {
                why = "unknown key " + Quoted(key) + " in [Mask] (Kind, Range)";
            }
        }
        if (!why.empty())
            return fail(number, why);
    }
    // Checked after the last line because Kind and Range may come in either order. A [Mask]
    // section without keys leaves the mask unset, whereas Kind=none sets a mask of kind None,
    // which ApplyPreset uses to replace the caller's rule.
    if (maskKind || maskRange) {
        if (!maskKind)
            return fail(maskLine, "[Mask] has a Range but no Kind (none, luminance or saturation)");
        if (*maskKind != MaskKind::None && !maskRange)
            return fail(maskLine, std::string("a ") + MaskKindName(*maskKind) + " mask needs a Range LOW:HIGH[:SOFT]");
        if (*maskKind == MaskKind::None && maskRange)
            return fail(maskLine, "Kind=none takes no Range");
        read.mask = MaskRule{*maskKind, maskRange.value_or(MaskRange())};
    }
    preset = std::move(read);
    return true;
}

std::optional<float>& Preset::Float(const FloatParameter& parameter)
{
    // Matched by address, not by content: a copy of a parameter record is not recognised and ends
    // in the exception.
    for (int at = 0; at < kFloatFieldCount; ++at)
        if (kFloatFields[at].parameter == &parameter)
            return floats[at];
    throw std::invalid_argument("not a filter parameter");
}

const std::optional<float>& Preset::Float(const FloatParameter& parameter) const
{
    // The other overload only looks the field up and changes nothing, and the reference goes back
    // out as const.
    return const_cast<Preset&>(*this).Float(parameter);
}

bool ReadPreset(const std::filesystem::path& file, Preset& preset, PresetError& error)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        error = {file, 0, std::string("cannot read: ") + std::generic_category().message(errno)};
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        error = {file, 0, "cannot read"};
        return false;
    }
    const std::string content = text.str();
    // Exactly 1048576 bytes still pass. An empty file does too, and parses as a preset that has a
    // name and sets nothing.
    if (content.size() > (std::size_t(1) << 20)) {
        error = {file, 0, "too large for a preset (more than 1 MiB)"};
        return false;
    }
    return ParsePreset(content, file, preset, error);
}

std::string PresetText(const Preset& p)
{
    // The name stands in a comment line for human readers; ParsePreset skips it and takes the name
    // from the file's stem.
    std::string text = "# Sorvane Filter preset \"" + p.name + "\"\n[Filter]\n";
    const auto put = [&](const char* key, const std::string& value) { text += std::string(key) + "=" + value + "\n"; };
    for (int at : FileOrder())
        if (p.floats[at])
            put(kFloatFields[at].parameter->settingsName, FloatText(*p.floats[at]));
    if (p.spaceControl)
        put("SpaceControl", *p.spaceControl ? "1" : "0");
    if (p.iterations)
        put("Iterations", std::to_string(*p.iterations));
    if (p.monochrome)
        put("Monochrome", *p.monochrome ? "1" : "0");
    if (p.mask) {
        text += "\n[Mask]\n";
        put("Kind", MaskKindName(p.mask->kind));
        // Range is left out for None because ParsePreset refuses the two together.
        if (p.mask->kind != MaskKind::None)
            put("Range", MaskRangeText(p.mask->range));
    }
    return text;
}

std::string WritePreset(const std::filesystem::path& file, const Preset& preset, std::string* notes)
{
    const std::string text = PresetText(preset);
    Result<void> written = WriteOutputBytes(file, text.data(), text.size());
    // Copied before the result is tested, so the caller gets the notes of a failed write as well.
    if (notes)
        *notes = written.notes;
    if (!written)
        return written.error().Message();
    return {};
}

void ApplyPreset(const Preset& p, FilterParameters& parameters, std::int32_t& iterations, bool& monochrome,
                 MaskRule& mask)
{
    for (int at = 0; at < kFloatFieldCount; ++at)
        if (p.floats[at])
            parameters.*kFloatFields[at].member = *p.floats[at];
    if (p.spaceControl)
        parameters.spaceControl = *p.spaceControl;
    if (p.iterations)
        iterations = *p.iterations;
    if (p.monochrome)
        monochrome = *p.monochrome;
    // The rule is replaced whole, kind and range together, never merged with the caller's.
    if (p.mask)
        mask = *p.mask;
}

std::filesystem::path UserPresetFolder(const char* xdgConfigHome, const char* home)
{
    // A relative value is passed over in favour of home. With neither usable the result is an
    // empty path, which ListPresets skips.
    if (xdgConfigHome != nullptr && xdgConfigHome[0] == '/')
        return std::filesystem::path(xdgConfigHome) / "Zentrova" / "presets";
    if (home != nullptr && home[0] != '\0')
        return std::filesystem::path(home) / ".config" / "Zentrova" / "presets";
    return {};
}

std::filesystem::path ShippedPresetFolder(const std::filesystem::path& programFolder)
{
    // The share folder sits beside the program's folder: /opt/x/bin gives
    // /opt/x/share/sorvane/presets.
    return programFolder.parent_path() / "share" / "sorvane" / "presets";
}

std::vector<PresetEntry> ListPresets(const std::vector<std::filesystem::path>& folders)
{
    std::vector<PresetEntry> entries;
    for (const std::filesystem::path& folder : folders) {
        std::error_code ec;
        // The error_code forms keep a missing or unreadable folder from throwing; it just adds
        // nothing, or ends its own listing early.
        if (folder.empty() || !std::filesystem::is_directory(folder, ec))
            continue;
        std::vector<PresetEntry> here;
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::filesystem::path& path = it->path();
            std::error_code typeError;
            if (path.extension() != kPresetExtension || !it->is_regular_file(typeError))
                continue;
            const std::string name = path.stem().string();
            // Only earlier folders are searched, since this folder's finds wait in `here` until it
            // is done. A name in an earlier folder hides the same name in a later one, while two
            // files in one folder whose names differ only in case are both listed.
            const bool hidden = std::any_of(entries.begin(), entries.end(),
                                            [&](const PresetEntry& e) { return SameNameIgnoringCase(e.name, name); });
            if (!hidden)
                here.push_back({name, path});
        }
        entries.insert(entries.end(), here.begin(), here.end());
    }
    std::sort(entries.begin(), entries.end(),
              [](const PresetEntry& a, const PresetEntry& b) { return AsciiLower(a.name) < AsciiLower(b.name); });
    return entries;
}

std::filesystem::path FindPreset(const std::string& nameOrFile, const std::vector<std::filesystem::path>& folders,
                                 std::string& error)
{
    const std::filesystem::path asPath(nameOrFile);
    // A slash makes the text a path and nothing else. A bare name with the preset extension is
    // tried as a file relative to the current folder first, and if there is none the search goes
    // on by name.
    if (nameOrFile.find('/') != std::string::npos || asPath.extension() == kPresetExtension) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(asPath, ec))
            return asPath;
        if (nameOrFile.find('/') != std::string::npos) {
            error = nameOrFile + ": no such preset file";
            return {};
        }
    }
    for (const PresetEntry& entry : ListPresets(folders))
        if (SameNameIgnoringCase(entry.name, nameOrFile))
            return entry.file;
    std::string where;
    // Skips the empty paths ListPresets skips, so that the message names only real search places.
    for (const std::filesystem::path& folder : folders)
        if (!folder.empty())
            where += (where.empty() ? "" : ", ") + folder.string();
    error = "no preset named " + Quoted(nameOrFile) + " (looked in " + (where.empty() ? "no folder" : where) +
            "; --list-presets lists them)";
    return {};
}

} // namespace sorvane
