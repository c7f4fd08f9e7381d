/*
 * Turns the batch tool's command line, together with the thread environment value and an optional
 * preset, into one CommandLine: run one picture, run many, report on one file, or exit with text
 * and a status. ParseCommandLine declares the options to CLI11, scans the raw words for an option
 * that would be swallowed as a value, then parses. The validators made by the helpers run inside
 * that parse; they rewrite accepted values and leave the wording of a refusal in a shared string,
 * which the error handler prefers to CLI11's own text. What CLI11 cannot express comes after the
 * parse: the number of inputs, preset values under explicit options, and the thread fallback.
 */
#include "tools/BatchOptions.h"

#include "io/PictureFile.h"
#include "state/Preset.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <sstream>

namespace sorvane::batch {

namespace {

std::string Quoted(const std::string& text)
{
    return "'" + text + "'";
}

// A library check reported in the tool's own words. The words go to
// `failure` as well, so the one place that prints parse errors can show them
// without CLI11's "option: " prefix. The help keeps its plain type names.
CLI::Validator Worded(CLI::Validator check, std::function<std::string(const std::string&)> words, std::string* failure)
{
    // The closure owns its check and its words, but holds `failure` as a bare pointer, so the
    // string must outlive every parse that runs this validator.
    return CLI::Validator(
        [check = std::move(check), words = std::move(words), failure](std::string& input) -> std::string {
            // The check runs on a copy because a CLI11 validator may rewrite its argument. On
            // success the rewritten text is handed back, which lets a normalising check work
            // through this wrapper; on refusal `input` is still as typed.
            std::string value = input;
            if (check(value).empty()) {
                input = std::move(value);
                return {};
            }
            // `words` gets the value as the check first received it, not a half-normalised one, so
            // a message can quote what the user wrote.
            std::string text = words(input);
            if (failure != nullptr)
                *failure = text;
            // A non-empty return is what makes CLI11 refuse the value, so `words` must not return
            // an empty string.
            return text;
        },
        "");
}

// The shared checks as CLI11 validators: the value written back plainly
// (the integer in decimal, the float as the shortest text of the float the
// filter will use), the error in the tool's words, also to `failure`.
CLI::Validator IntegerInRange(const char* option, std::int32_t low, std::int32_t high, std::string* failure)
{
    // `option` is captured as a pointer, not as text, so callers must pass a string that lives as
    // long as the validator; string literals do.
    return CLI::Validator(
        [option, low, high, failure](std::string& input) -> std::string {
            std::int32_t value = 0;
            std::string error = ParseIntegerOption(option, input, low, high, value);
            if (!error.empty()) {
                if (failure != nullptr)
                    *failure = error;
                return error;
            }
            // The rewritten text reaches the bound variable only when the validator is attached
            // with transform(). CLI11 discards changes made by one attached with check().
            input = std::to_string(value);
            return {};
        },
        "");
}

CLI::Validator FloatInRange(const FloatRange& range, std::string* failure)
{
    // The range is captured by value, so the temporary that RangeOf returns at the call may end
    // before the parse starts.
    return CLI::Validator(
        [range, failure](std::string& input) -> std::string {
            float value = 0.0f;
            std::string error = ParseFloatOption(range, input, value);
            if (!error.empty()) {
                if (failure != nullptr)
                    *failure = error;
                return error;
            }
            input = ShortestText(value);
            return {};
        },
        "");
}

// A value that must not be empty: "<option> needs a <what>".
CLI::Validator NotEmpty(const std::string& option, const char* what, std::string* failure)
{
    // The word "empty" only signals refusal and is replaced by the prepared text. For `--mask=`
    // with nothing after the sign the user reads "--mask needs a FILE".
    return Worded(
        CLI::Validator([](std::string& input) { return input.empty() ? "empty" : std::string(); }, ""),
        [text = option + " needs a " + what](const std::string&) { return text; }, failure);
}

// CLI11 takes the word after an option as its value even when it is another
// option, so `--float-output --no-progress out.bmp` would write a file named
// "--no-progress". A word that looks like an option (a dash, then anything
// but a digit or a point) is never a value: such a value needs OPTION=VALUE.
std::string ValueThatLooksLikeAnOption(CLI::App& app, const std::vector<std::string>& args)
{
    // The long names of options that take a value. Looked up here rather than
    // with CLI::App::get_option_no_throw, which allocates inside a noexcept
    // function, where a failed allocation terminates.
    std::vector<std::string> taking;
    // A flag expects no value, so its minimum is 0 and it is left out. The positional has no long
    // name and adds nothing. CLI11 stores long names without their dashes, hence the prefix.
    for (const CLI::Option* option : app.get_options())
        if (option->get_expected_min() > 0)
            for (const std::string& name : option->get_lnames())
                taking.push_back("--" + name);
    // Starts past the program's name and stops one word early, so args[i + 1] exists. An option
    // standing last without its value is left for CLI11 to report.
    for (std::size_t i = 1; i + 1 < args.size(); ++i) {
        // After a bare "--" CLI11 takes the remaining words as positionals, so a file name
        // starting with a dash is allowed there.
        if (args[i] == "--")
            break;
        // Only the exact name matches. "--suffix=-x" is a single different word, so it passes,
        // which is why the message below can recommend that form.
        if (std::find(taking.begin(), taking.end(), args[i]) == taking.end())
            continue;
        const std::string& next = args[i + 1];
        // "-5" and "-.5" count as numbers and go on to the range checks, which can say what is
        // wrong with them. A lone "-" counts as an option. An empty word does not, and is left to
        // the option's own validator.
        const bool looksLikeAnOption =
            next.size() >= 1 && next[0] == '-' &&
            (next.size() == 1 || !(std::isdigit(static_cast<unsigned char>(next[1])) || next[1] == '.'));
        if (looksLikeAnOption)
            return args[i] + " needs a value, got the option " + Quoted(next) +
                   "; a value that starts with '-' is "
                   "written " +
                   args[i] + "=VALUE";
        // Steps over the value just accepted, so it is not looked at as an option in its turn.
        ++i;
    }
    return {};
}

} // namespace

// The order is part of the result: the user's folder comes before the shipped one, and
// --list-presets promises to print the user's own first. Either may be absent, so the list can be
// empty.
std::vector<std::filesystem::path> DefaultPresetFolders()
{
    std::vector<std::filesystem::path> folders;
    if (std::filesystem::path user = UserPresetFolder(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
        !user.empty())
        folders.push_back(std::move(user));
    // With an error_code a link that cannot be read leaves out the shipped folder instead of
    // throwing. The link names the real executable, so the folder is found even when the tool was
    // started through a symbolic link.
    std::error_code ec;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec)
        folders.push_back(ShippedPresetFolder(program.parent_path()));
    return folders;
}

// args[0] must be the program's name, as in argv. A null `presetFolders` means the default
// folders, and a null or empty `threadsEnv` means the variable is not set.
CommandLine ParseCommandLine(const std::vector<std::string>& args, const char* threadsEnv, bool stderrIsTerminal,
                             const std::vector<std::filesystem::path>* presetFolders)
{
    CommandLine result;
    // CLI11 writes parsed values straight into `result` through these references. After a usage
    // error some fields may therefore already be filled, and only the action, exit code and error
    // text count.
    BatchOptions& o = result.options;
    ManyOptions& m = result.many;
    CLI::App app{"Runs the Sorvane anisotropic diffusion filter on pictures without a window.", kToolName};
    app.set_version_flag("--version", kVersionText, "Print the program's version and exit");
    app.get_formatter()->column_width(34);
    // The tool's words for the check that failed, set by the checks themselves.
    std::string failure;

    std::vector<std::string> positional;
    // `spaceControl` starts as the default's own word, so the comparison with "on" after the parse
    // gives the default when the option is absent.
    std::string info, spaceControl = kDefaultSpaceControl ? "on" : "off", outputDir, floatOutput;
    bool monochrome = false, progressOn = false, progressOff = false;

    CLI::Option* positionalOption =
        app.add_option("INPUT OUTPUT", positional,
                       "INPUT: picture to read (24-bit BMP, PNG, JPEG, TIFF, OpenEXR, WebP and more); OUTPUT: "
                       "picture to write, in the format its extension names (else the input's), replaced only when "
                       "complete. With --output-dir: every argument is an INPUT, a file or a folder of pictures")
            ->type_name("");
    CLI::Option* outputDirOption =
        app.add_option("--output-dir", outputDir,
                       "Filter many pictures: write DIR/<name><suffix>.<ext> for every INPUT (a folder means the "
                       "pictures in it)")
            ->type_name("DIR")
            ->check(NotEmpty("--output-dir", "DIR", &failure));
    // Options of --output-dir alone; each names the option it needs.
    std::vector<CLI::Option*> manyOnly;
    // The order of this list decides which option is named when several are given without
    // --output-dir: the first one found with a count above zero.
    manyOnly.push_back(
        app.add_option("--suffix", m.suffix, "With --output-dir: added to each output's name (default _diffused)")
            ->type_name("TEXT")
            ->check(Worded(
                CLI::Validator([](std::string& s) { return s.find('/') == std::string::npos ? "" : "/"; }, ""),
                [](const std::string& text) { return "--suffix must not contain '/', got " + Quoted(text); },
                &failure)));
    // The set of writable formats comes from the picture-format module, so it
    // is asked for only when --format is given.
    auto writable = std::make_shared<std::vector<std::string>>();
    // The list is shared by pointer because CLI::IsMember looks into it when a value is checked,
    // not when it is built. This step must therefore stay on the left of `&`: it fills the list
    // and turns ".PNG" into "png" before the membership test reads either.
    const CLI::Validator normaliseFormat(
        [writable](std::string& input) {
            if (!input.empty() && input[0] == '.')
                input.erase(0, 1);
            for (char& c : input)
                c = char(std::tolower(static_cast<unsigned char>(c)));
            // An empty list means the formats have not been asked for yet.
            if (writable->empty())
                *writable = WritableExtensions();
            return std::string();
        },
        "");
    manyOnly.push_back(app.add_option("--format", m.format,
                                      "With --output-dir: extension of the format to write (default: each input's own)")
                           ->type_name("EXT")
                           ->transform(Worded(
                               normaliseFormat & CLI::IsMember(writable),
                               [](const std::string& text) {
                                   // The text arrives here as typed, because Worded kept the
                                   // normalised copy to itself. The same clean-up is repeated so
                                   // that ".XYZ" is reported as 'xyz'.
                                   std::string shown = text;
                                   if (!shown.empty() && shown[0] == '.')
                                       shown.erase(0, 1);
                                   for (char& c : shown)
                                       c = char(std::tolower(static_cast<unsigned char>(c)));
                                   return "--format must be the extension of a format that can be written (bmp, png, "
                                          "jpg, tif, exr, webp, ...), got " +
                                          Quoted(shown);
                               },
                               &failure)));
    manyOnly.push_back(
        app.add_flag("--overwrite", m.overwrite, "With --output-dir: replace existing outputs (default: skip them)"));
    manyOnly.push_back(
        app.add_option("--jobs", m.jobs,
                       "With --output-dir: pictures filtered at once, 1 to 256, the threads shared out (default 1)")
            ->type_name("N")
            ->transform(IntegerInRange("--jobs", 1, kMaxJobs, &failure)));
    std::string shard;
    // Captured by reference in the validator below, so it must stay in scope until the parse is
    // over.
    const std::string shardBounds =
        "--shard must be K/N with N from 1 to " + std::to_string(kMaxShards) + " and K from 0 to N-1";
    manyOnly.push_back(
        app.add_option("--shard", shard,
                       "With --output-dir: handle only part K (0 to N-1) of N of the sorted list of input pictures")
            ->type_name("K/N")
            ->check(Worded(
                CLI::Validator(
                    [&m](std::string& input) -> std::string {
                        const std::size_t slash = input.find('/');
                        std::int32_t k = 0, n = 0;
                        // N is read before K because it sets K's upper bound. For "3/4", n becomes
                        // 4 and K may be 0 to 3, so "4/4" is refused. The short circuit keeps n -
                        // 1 from being used when N itself was refused.
                        if (slash == std::string::npos ||
                            !ParseIntegerOption("N", input.substr(slash + 1), 1, kMaxShards, n).empty() ||
                            !ParseIntegerOption("K", input.substr(0, slash), 0, n - 1, k).empty())
                            return "not K/N";
                        // The numbers are stored here, as a side effect of the check, and only
                        // once both are valid. The bound string `shard` is not read again.
                        m.shardIndex = k;
                        m.shardCount = n;
                        return {};
                    },
                    ""),
                [&shardBounds](const std::string& text) { return shardBounds + ", got " + Quoted(text); }, &failure)));
    for (CLI::Option* option : manyOnly)
        option->needs(outputDirOption);

    CLI::Option* iterationsOption =
        app.add_option("--iterations", o.iterations,
                       "Filter iterations, 0 to " + std::to_string(kMaxBatchIterations) +
                           "; 0 only loads and saves (default " + std::to_string(kDefaultIterations) + ")")
            ->type_name("N")
            ->transform(IntegerInRange("--iterations", 0, kMaxIterations, &failure));
    // In the order of the Preferences dialog, which is also the order they are
    // checked in: the first bad value is the one reported.
    std::array<CLI::Option*, kFloatFieldCount> floatOptions{};
    // floatOptions[i] belongs to kFloatFields[i]. The preset step at the end relies on this shared
    // index to tell which members were given on the command line.
    for (int i = 0; i < kFloatFieldCount; ++i) {
        const FloatParameter& parameter = *kFloatFields[i].parameter;
        floatOptions[i] = app.add_option(parameter.option, o.*kFloatFields[i].member, OptionHelp(parameter))
                              ->type_name("F")
                              ->transform(FloatInRange(RangeOf(parameter), &failure));
    }
    // The match is exact, so "ON" is refused and the later comparison with "on" needs no third
    // case.
    CLI::Option* spaceControlOption =
        app.add_option("--space-control", spaceControl,
                       std::string("Apply space control: on or off (default ") + (kDefaultSpaceControl ? "on" : "off") +
                           ")")
            ->type_name("on|off")
            ->check(Worded(
                CLI::IsMember({"on", "off"}),
                [](const std::string& text) { return "--space-control must be on or off, got " + Quoted(text); },
                &failure));
    CLI::Option* monochromeOption =
        app.add_flag("--monochrome", monochrome, "Turn the picture grey and filter one plane (default off)");
    std::string mask, maskLuminance, maskSaturation, preset;
    bool listPresets = false;
    app.add_option("--mask", mask,
                   "Show the result only where the grey picture FILE (8- or 16-bit PNG or TIFF of the input's "
                   "size) is white, the picture as loaded where it is black, a mix between")
        ->type_name("FILE")
        ->check(NotEmpty("--mask", "FILE", &failure));
    // A parametric rule, LOW:HIGH[:SOFT] on the 0..1 scale of its measure.
    const auto rangeCheck = [&failure](const char* option) {
        // ParseMaskRange returns an empty text on success. It runs once as the check and again in
        // the words to get its error back; both throw the range away, and the kept one is parsed
        // after the parse succeeds.
        return Worded(
            CLI::Validator(
                [](std::string& input) {
                    MaskRange range;
                    return ParseMaskRange(input, range);
                },
                ""),
            [option](const std::string& text) {
                MaskRange range;
                return std::string(option) + " " + ParseMaskRange(text, range);
            },
            &failure);
    };
    CLI::Option* maskLuminanceOption =
        app.add_option("--mask-luminance", maskLuminance,
                       "Filter where the luminance (0 black to 1 white) lies from LOW to HIGH, fading out over SOFT "
                       "beyond them (default 0); times --mask when both are given")
            ->type_name("LOW:HIGH[:SOFT]")
            ->check(rangeCheck("--mask-luminance"));
    CLI::Option* maskSaturationOption = app.add_option("--mask-saturation", maskSaturation,
                                                       "As --mask-luminance, by saturation (0 grey to 1 pure colour)")
                                            ->type_name("LOW:HIGH[:SOFT]")
                                            ->check(rangeCheck("--mask-saturation"));
    // There is one maskRule with one kind, so only one of the two measures can be stored.
    maskLuminanceOption->excludes(maskSaturationOption);
    CLI::Option* presetOption =
        app.add_option("--preset", preset,
                       "Take the filter's values, iterations, monochrome and mask rule from a preset: a name "
                       "(--list-presets) or an .ini file; options given on the command line override it, wherever "
                       "they stand")
            ->type_name("NAME|FILE")
            ->check(NotEmpty("--preset", "NAME or FILE", &failure));
    CLI::Option* listPresetsOption =
        app.add_flag("--list-presets", listPresets, "Print the presets' names and files, yours first, and exit");
    app.add_option("--jpeg-quality", o.jpegQuality, "Quality of a JPEG output, 1 to 100 (default 95)")
        ->type_name("N")
        ->transform(IntegerInRange("--jpeg-quality", 1, 100, &failure));
    CLI::Option* floatOutputOption =
        app.add_option("--float-output", floatOutput,
                       "Also write the unclamped result as a Portable Float Map (PF, little-endian, bottom row first)")
            ->type_name("PATH")
            ->check(NotEmpty("--float-output", "PATH", &failure));
    floatOutputOption->excludes(outputDirOption);
    CLI::Option* progressOption = app.add_flag(
        "--progress", progressOn,
        "Print a line per iteration on stderr, with --output-dir a progress bar (default on when stderr is a "
        "terminal)");
    CLI::Option* noProgressOption = app.add_flag("--no-progress", progressOff, "Print no progress lines");
    progressOption->excludes(noProgressOption);
    const CLI::Validator threadsCheck = IntegerInRange("--threads", 0, kMaxThreads, &failure);
    CLI::Option* threadsOption =
        app.add_option("--threads", o.threads,
                       "Threads for the filter, 0 to 256; 0 uses all cores (default: SORVANE_THREADS, else 0)")
            ->type_name("N")
            ->transform(threadsCheck);
    CLI::Option* infoOption =
        app.add_option("--info", info,
                       "Print '<status> <message>' for FILE ('0 Ok WxH' on success; other formats than BMP add "
                       "format, channels and depth) and exit")
            ->type_name("FILE")
            ->check(NotEmpty("--info", "FILE", &failure));
    infoOption->excludes(positionalOption)->excludes(outputDirOption);
    app.footer("Exit status: 0 success, 1 a file could not be read or written or the filter went unstable, "
               "2 bad command line, 3 out of memory.");

    // Returns a copy of `result`, so each caller can write `return usage(...)` and leave at once.
    auto usage = [&](const std::string& message) {
        result.action = CommandLine::Action::Exit;
        result.exitCode = kExitUsage;
        result.err = std::string(kToolName) + ": " + message + "\n";
        return result;
    };
    // This must come before app.parse, which would silently take the option as a value and could
    // then succeed.
    if (std::string error = ValueThatLooksLikeAnOption(app, args); !error.empty())
        return usage(error);

    // The pointers refer into `args`, which outlives the parse. The count is passed along, so no
    // closing null is needed.
    std::vector<const char*> argv;
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    std::ostringstream out, err;
    // CLI::Success derives from CLI::ParseError, so its handler has to stay first; otherwise
    // --help would end as a usage error.
    try {
        app.parse(int(argv.size()), argv.data());
    } catch (const CLI::Success& e) {
        // --help or --version
        result.exitCode = app.exit(e, out, err);
        result.out = out.str();
        result.err = err.str();
        return result;
    } catch (const CLI::ParseError& e) {
        // Every parse error is worded here, in the tool's words where it has them.
        if (!failure.empty())
            return usage(failure);
        // For `--jobs 2 a.bmp b.bmp` the loop finds --jobs with a count of 1 and reports "--jobs
        // needs --output-dir DIR".
        if (dynamic_cast<const CLI::RequiresError*>(&e) != nullptr) {
            for (const CLI::Option* option : manyOnly)
                if (option->count() > 0)
                    return usage(option->get_name() + " needs --output-dir DIR");
        }
        if (dynamic_cast<const CLI::ExcludesError*>(&e) != nullptr) {
            if (infoOption->count() > 0)
                return usage("--info takes a single FILE and no INPUT or OUTPUT");
            if (floatOutputOption->count() > 0)
                return usage("--float-output writes one map and cannot be used with --output-dir");
            if (maskLuminanceOption->count() > 0 && maskSaturationOption->count() > 0)
                return usage("--mask-luminance and --mask-saturation exclude each other (one parametric mask)");
            // The progress pair is the one exclusion declared above that has no test of its own
            // here. A new excludes() needs its own branch before this line, or it would be
            // reported as this pair.
            return usage("--progress and --no-progress exclude each other");
        }
        return usage(std::string(e.what()) + "\nRun with --help for more information.");
    }

    // Counted on the options themselves: CLI::App::count looks the name up in
    // a noexcept function that allocates, where a failed allocation terminates.
    const bool many = outputDirOption->count() > 0;
    // Returns before the number of inputs is checked, since --info stands without INPUT and
    // OUTPUT.
    if (infoOption->count() > 0) {
        result.action = CommandLine::Action::Info;
        result.infoFile = info;
        return result;
    }
    std::vector<std::filesystem::path> defaultFolders;
    // Folders are looked up only when a preset option needs them, and a list passed by the caller
    // is used instead. From here on `presetFolders` is not null whenever either preset option was
    // given.
    if (presetFolders == nullptr && (listPresetsOption->count() > 0 || presetOption->count() > 0)) {
        defaultFolders = DefaultPresetFolders();
        presetFolders = &defaultFolders;
    }
    if (listPresetsOption->count() > 0) {
        for (const PresetEntry& entry : ListPresets(*presetFolders))
            result.out += entry.name + "\t" + entry.file.string() + "\n";
        result.action = CommandLine::Action::Exit;
        result.exitCode = kExitOk;
        return result;
    }
    // How many INPUTs there are depends on --output-dir, which CLI11's fixed
    // counts cannot say.
    if (!many) {
        if (positional.size() < 2)
            return usage("INPUT and OUTPUT are required\nUsage: sorvane-batch INPUT OUTPUT [options], or "
                         "sorvane-batch [options] --output-dir DIR INPUT...; run with --help for more information.");
        if (positional.size() > 2)
            return usage("The following argument was not expected: " + positional[2] +
                         "\nRun with --help for more information.");
        o.input = positional[0];
        o.output = positional[1];
    } else {
        if (positional.empty())
            return usage("--output-dir needs at least one INPUT");
        m.inputs.assign(positional.begin(), positional.end());
        m.outputDir = outputDir;
    }

    o.spaceControl = spaceControl == "on";
    o.monochrome = monochrome;
    o.mask = mask;
    if (maskLuminanceOption->count() > 0) {
        o.maskRule.kind = MaskKind::Luminance;
        // The returned text can be ignored: the option's validator has already accepted this same
        // string.
        ParseMaskRange(maskLuminance, o.maskRule.range);
    } else if (maskSaturationOption->count() > 0) {
        o.maskRule.kind = MaskKind::Saturation;
        ParseMaskRange(maskSaturation, o.maskRule.range);
    }
    // A preset fills in what the command line leaves out: an option given
    // anywhere on it wins.
    if (presetOption->count() > 0) {
        std::string notFound;
        const std::filesystem::path file = FindPreset(preset, *presetFolders, notFound);
        if (file.empty())
            return usage("--preset: " + notFound);
        Preset p;
        PresetError bad;
        if (!ReadPreset(file, p, bad))
            return usage("--preset: " + bad.Message());
        // The preset is applied to copies seeded with the current values, and only members whose
        // option is absent are copied back. With `--iterations 5` and a preset that says 20, the
        // local becomes 20 while o.iterations stays 5.
        FilterParameters fromPreset = o;
        std::int32_t iterations = o.iterations;
        bool grey = o.monochrome;
        MaskRule rule = o.maskRule;
        ApplyPreset(p, fromPreset, iterations, grey, rule);
        const auto given = [](const CLI::Option* option) { return option->count() > 0; };
        for (int i = 0; i < kFloatFieldCount; ++i)
            if (!given(floatOptions[i]))
                o.*kFloatFields[i].member = fromPreset.*kFloatFields[i].member;
        if (!given(spaceControlOption))
            o.spaceControl = fromPreset.spaceControl;
        if (!given(iterationsOption))
            o.iterations = iterations;
        if (!given(monochromeOption))
            o.monochrome = grey;
        // The rule is taken as a whole. Either mask option on the command line replaces the
        // preset's kind and range together, so the two are never mixed.
        if (!given(maskLuminanceOption) && !given(maskSaturationOption))
            o.maskRule = rule;
    }
    o.floatOutput = floatOutput;
    // An explicit --progress wins even when stderr is not a terminal, and --no-progress silences a
    // terminal. The parse has already refused both together.
    o.progress = progressOn || (!progressOff && stderrIsTerminal);
    // The variable is read only when --threads is absent, under the same bounds, and a bad value
    // is a usage error under the variable's name. The earlier returns for --info and
    // --list-presets mean that a bad value does not disturb them.
    if (threadsOption->count() == 0 && threadsEnv != nullptr && *threadsEnv != '\0') {
        if (std::string error = ParseIntegerOption("SORVANE_THREADS", threadsEnv, 0, kMaxThreads, o.threads);
            !error.empty())
            return usage(error);
    }
    result.action = many ? CommandLine::Action::RunMany : CommandLine::Action::Run;
    return result;
}

} // namespace sorvane::batch
