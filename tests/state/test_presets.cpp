// Preset files: what they name and nothing else, every bad file refused with
// its line and reason, and where they are found.
#include "state/Preset.h"

#include "TestFiles.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace sorvane {
namespace {

using testing::TempDir;

// Missing parent folders are created first, so a test can name a file in a folder that does not
// exist yet. Binary mode keeps \r\n and the byte-order mark exactly as given. The stream is a
// temporary that closes at the end of the statement, so the whole text is on disk before anything
// reads it.
void WriteText(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST(PresetTest, RoundTripsWhatItNamesAndAppliesNothingElse)
{
    TempDir dir;
    Preset full;
    full.name = "Every value";
    // 0.1 is also the lowest TimeStep the reader accepts, as 1000 is the highest Iterations, so
    // these two values check that the limits themselves pass.
    full.Float(kTimeStep) = 0.1f; // a float nearest to its text
    full.Float(kSensitivity) = 0.35f;
    full.Float(kIsotropy) = 10000.0f;
    full.Float(kThreshold) = 1.0f;
    // Named but off, which is not the same as left out: `partial` leaves it out, and applying that
    // must keep the caller's value.
    full.spaceControl = false;
    full.iterations = 1000;
    full.monochrome = true;
    full.mask = MaskRule{MaskKind::Saturation, {0.1, 0.7, 0.05}};
    Preset partial;
    partial.name = "Only two";
    partial.Float(kThreshold) = 55.5f;
    // A default mask that is set still counts as named: applied below, it replaces the caller's
    // luminance mask.
    partial.mask = MaskRule{};
    for (const Preset* p : {&full, &partial}) {
        SCOPED_TRACE(p->name);
        // The file is named after the preset because reading takes the name from the file name:
        // "good.ini" further down gives "good".
        const auto file = dir / (p->name + ".ini");
        // An empty string means the write succeeded; otherwise the text returned shows up in the
        // failure.
        ASSERT_EQ(WritePreset(file, *p), "");
        Preset back;
        PresetError error;
        ASSERT_TRUE(ReadPreset(file, back, error)) << error.Message();
        EXPECT_EQ(back, *p);
    }
    // Applied over values that differ from every default: only what it names changes.
    FilterParameters parameters{3.0f, 0.5f, 7.0f, 20.0f, true};
    std::int32_t iterations = 9;
    bool monochrome = true;
    MaskRule mask{MaskKind::Luminance, {0.2, 0.4, 0.0}};
    // Of the five parameters only the threshold moves, from 20 to 55.5; the mask goes back to its
    // default, and the iterations and the monochrome switch stay as they were.
    ApplyPreset(partial, parameters, iterations, monochrome, mask);
    EXPECT_EQ(parameters.timeStep, 3.0f);
    EXPECT_EQ(parameters.sensitivity, 0.5f);
    EXPECT_EQ(parameters.isotropy, 7.0f);
    EXPECT_EQ(parameters.threshold, 55.5f);
    EXPECT_TRUE(parameters.spaceControl);
    EXPECT_EQ(iterations, 9);
    EXPECT_TRUE(monochrome);
    EXPECT_EQ(mask, MaskRule{});
}

TEST(PresetTest, BadFilesAreRefusedWithTheFileTheLineAndTheReason)
{
    TempDir dir;
    struct Case {
        const char* what;
        const char* text;
        const char* message; // after "<file>:"
    };
    const Case cases[] = {
        {"no equals sign", "[Filter]\nTimeStep 2\n",
         "2: expected KEY=VALUE, a [Section], or a comment, got 'TimeStep 2'"},
        {"open section", "# c\n[Filter\n", "2: a section is written [Name], got '[Filter'"},
        {"unknown section", "[Colour]\nHue=1\n", "1: unknown section [Colour] (a preset has [Filter] and [Mask])"},
        {"key before a section", "TimeStep=2\n", "1: the key 'TimeStep' comes before any section ([Filter] or [Mask])"},
        {"unknown key", "[Filter]\n\nTimestep=2\n",
         "3: unknown key 'Timestep' in [Filter] (TimeStep, Sensitivity, Isotropy, Threshold, SpaceControl, "
         "Iterations, Monochrome)"},
        {"unknown mask key", "[Mask]\nKind=none\nSoft=1\n", "3: unknown key 'Soft' in [Mask] (Kind, Range)"},
        {"key twice", "[Filter]\nThreshold=3\nThreshold=4\n",
         "3: the key 'Threshold' is given twice (first on line 2)"},
        {"float out of range", "[Filter]\nTimeStep=10.5\n", "2: TimeStep must be between 0.1 and 10, got '10.5'"},
        {"float below range", "[Filter]\nSensitivity=0\n", "2: Sensitivity must be between 0.01 and 1, got '0'"},
        {"not a number", "[Filter]\nIsotropy=big\n", "2: Isotropy must be a number, got 'big'"},
        {"NaN", "[Filter]\nThreshold=nan\n", "2: Threshold must be a number, got 'nan'"},
        {"integer out of range", "[Filter]\nIterations=0\n", "2: Iterations must be between 1 and 1000, got '0'"},
        {"integer too large", "[Filter]\nIterations=99999999999999999999\n",
         "2: Iterations must be between 1 and 1000, got '99999999999999999999'"},
        {"integer of wrong type", "[Filter]\nIterations=2.5\n", "2: Iterations must be an integer, got '2.5'"},
        {"switch of wrong type", "[Filter]\nSpaceControl=2\n",
         "2: SpaceControl must be 0 or 1 (or true/false, on/off), got '2'"},
        {"empty value", "[Filter]\nMonochrome=\n", "2: Monochrome must be 0 or 1 (or true/false, on/off), got ''"},
        {"unknown mask kind", "[Mask]\nKind=hue\n", "2: Kind must be none, luminance or saturation, got 'hue'"},
        {"bad range", "[Mask]\nKind=luminance\nRange=0.8:0.2\n",
         "3: Range must be LOW:HIGH or LOW:HIGH:SOFT, each a number from 0 to 1 and LOW no more than HIGH, got "
         "'0.8:0.2'"},
        {"range without kind", "[Mask]\nRange=0:1\n",
         "2: [Mask] has a Range but no Kind (none, luminance or saturation)"},
        {"kind without range", "[Mask]\nKind=saturation\n", "2: a saturation mask needs a Range LOW:HIGH[:SOFT]"},
        {"none with a range", "[Mask]\nKind=none\nRange=0:1\n", "2: Kind=none takes no Range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case overwrites the same file, since opening the stream for writing truncates it.
        const auto file = dir / "bad.ini";
        WriteText(file, c.text);
        Preset preset;
        // A value no case contains, to show that a refused file changes nothing. It matters most
        // for "key twice", where a valid Threshold=3 comes before the line that fails.
        preset.Float(kThreshold) = 12.0f;
        PresetError error;
        EXPECT_FALSE(ReadPreset(file, preset, error));
        EXPECT_EQ(error.Message(), file.string() + ":" + c.message);
        EXPECT_EQ(preset.Float(kThreshold), 12.0f); // left alone
    }
    Preset preset;
    PresetError error;
    // A file that cannot be opened has no line to name, so the reason follows the file name
    // directly.
    EXPECT_FALSE(ReadPreset(dir / "missing.ini", preset, error));
    EXPECT_EQ(error.Message(), (dir / "missing.ini").string() + ": cannot read: No such file or directory");
    // Comments, blanks, spaces around the '=', a byte-order mark and a CRLF file are fine.
    WriteText(dir / "good.ini", "\xEF\xBB\xBF; made by hand\r\n\r\n[Filter]\r\n  Threshold = 40 \r\n# end\r\n");
    // The number parses only if the spaces around it and the carriage return are dropped, and the
    // first line counts as a comment only if the byte-order mark before its ';' is skipped.
    ASSERT_TRUE(ReadPreset(dir / "good.ini", preset, error)) << error.Message();
    EXPECT_EQ(preset.Float(kThreshold), 40.0f);
    EXPECT_EQ(preset.name, "good");
}

TEST(PresetTest, FoldersYoursBeforeTheShippedOnes)
{
    // The first argument counts only when it is an absolute path; a relative or null one falls
    // back to .config under the second. With neither there is no user folder, and the path is
    // empty.
    EXPECT_EQ(UserPresetFolder("/x/cfg", "/home/u"), std::filesystem::path("/x/cfg/Zentrova/presets"));
    EXPECT_EQ(UserPresetFolder("relative", "/home/u"), std::filesystem::path("/home/u/.config/Zentrova/presets"));
    EXPECT_EQ(UserPresetFolder(nullptr, "/home/u"), std::filesystem::path("/home/u/.config/Zentrova/presets"));
    EXPECT_EQ(UserPresetFolder(nullptr, nullptr), std::filesystem::path());
    // The shipped folder is found relative to the given one: its last part, "bin", gives way to
    // "share/sorvane/presets".
    EXPECT_EQ(ShippedPresetFolder("/usr/bin"), std::filesystem::path("/usr/share/sorvane/presets"));

    TempDir dir;
    const auto user = dir / "user", shipped = dir / "shipped";
    WriteText(user / "light noise.ini", "[Filter]\nIterations=7\n");
    WriteText(shipped / "Light noise.ini", "[Filter]\nIterations=2\n");
    WriteText(shipped / "Clean scan.ini", "[Filter]\nIterations=3\n");
    WriteText(shipped / "notes.txt", "not a preset");
    // The order is the precedence: names that differ only in case are one preset, and the earlier
    // folder's file wins. A folder that does not exist is passed over.
    const std::vector<std::filesystem::path> folders{user, dir / "absent", shipped};
    const std::vector<PresetEntry> list = ListPresets(folders);
    // Four files give two entries: notes.txt is not a preset, and the user's "light noise" hides
    // the shipped one. "Clean scan" comes first although its folder is last, so the list is
    // ordered by name, not by folder.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "Clean scan");
    EXPECT_EQ(list[1].file, user / "light noise.ini");
    std::string error;
    EXPECT_EQ(FindPreset("LIGHT NOISE", folders, error), user / "light noise.ini");
    // A path reaches the very file it names, even one that a preset in an earlier folder hides
    // from lookup by name.
    EXPECT_EQ(FindPreset((shipped / "Light noise.ini").string(), folders, error), shipped / "Light noise.ini");
    EXPECT_EQ(FindPreset("Soften skin", folders, error), std::filesystem::path());
    EXPECT_EQ(error, "no preset named 'Soften skin' (looked in " + user.string() + ", " + (dir / "absent").string() +
                         ", " + shipped.string() + "; --list-presets lists them)");
    // Something written as a path is not looked up by name, so the error gives the path alone and
    // lists no folders.
    EXPECT_EQ(FindPreset("./none.ini", folders, error), std::filesystem::path());
    EXPECT_EQ(error, "./none.ini: no such preset file");
}

#ifdef SORVANE_SHIPPED_PRESETS
// Every preset that ships reads back, from the build tree.
TEST(PresetTest, TheShippedPresetsAreFoundAndRead)
{
    const std::vector<PresetEntry> list = ListPresets({SORVANE_SHIPPED_PRESETS});
    std::vector<std::string> names;
    // The checks in this loop do not stop the test, so one bad preset does not hide faults in the
    // others.
    for (const PresetEntry& entry : list) {
        names.push_back(entry.name);
        Preset preset;
        PresetError error;
        EXPECT_TRUE(ReadPreset(entry.file, preset, error)) << error.Message();
        // A shipped preset must give at least these three values; the other keys are optional.
        EXPECT_TRUE(preset.iterations && preset.Float(kTimeStep) && preset.Float(kThreshold)) << entry.name;
    }
    // The names are compared in full and in list order, so adding, renaming or removing a shipped
    // preset means changing this line too.
    EXPECT_EQ(names, (std::vector<std::string>{"Clean scan", "Light noise", "Soften skin", "Strong noise"}));
}
#endif

} // namespace
} // namespace sorvane
