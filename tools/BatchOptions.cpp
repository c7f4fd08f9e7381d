#include "tools/BatchOptions.h"

#include "io/PictureFile.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <climits>
#include <cstdlib>
#include <sstream>
#include <tuple>

namespace sorvane::batch {

namespace {

bool HasText(const std::string& text)
{
    // strtod and strtoll skip leading blanks; a value that is only blanks is none.
    return text.find_first_not_of(" \t\n\v\f\r") != std::string::npos;
}

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

} // namespace

std::string ParseFloatOption(const FloatRange& range, const std::string& text, float& value)
{
    const std::string bounds = std::string(range.option) + " must be a number between " + range.lowText + " and " +
                               range.highText + ", got " + Quoted(text);
    if (!HasText(text))
        return bounds;
    char* end = nullptr;
    errno = 0;
    const double parsed = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0')
        return bounds;
    // Converting a double beyond the float range is undefined: such a value
    // is out of range anyway. NaN fails here as well.
    if (!(std::fabs(parsed) <= double(FLT_MAX)))
        return bounds;
    const float rounded = static_cast<float>(parsed);
    if (!(rounded >= range.low && rounded <= range.high))
        return bounds;
    value = rounded;
    return {};
}

std::string ParseIntegerOption(const char* option, const std::string& text, std::int32_t low, std::int32_t high,
                               std::int32_t& value)
{
    const std::string bounds = std::string(option) + " must be an integer between " + std::to_string(low) + " and " +
                               std::to_string(high) + ", got " + Quoted(text);
    if (!HasText(text))
        return bounds;
    char* end = nullptr;
    errno = 0;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || errno == ERANGE)
        return bounds;
    if (parsed < low || parsed > high)
        return bounds;
    value = std::int32_t(parsed);
    return {};
}

CommandLine ParseCommandLine(const std::vector<std::string>& args, const char* threadsEnv, bool stderrIsTerminal)
{
    CommandLine result;
    CLI::App app{"Runs the Sorvane anisotropic diffusion filter on pictures without a window.",
                 kToolName};
    app.set_version_flag("--version", kVersionText, "Print the program's version and exit");
    app.get_formatter()->column_width(34);

    std::vector<std::string> positional;
    std::string info;
    std::string iterations = std::to_string(kDefaultIterations), timeStep = kTimeStep.defaultText,
                sensitivity = kSensitivity.defaultText, isotropy = kIsotropy.defaultText,
                threshold = kThreshold.defaultText;
    std::string spaceControl = kDefaultSpaceControl ? "on" : "off", threads;
    std::string floatOutput;
    bool monochrome = false;
    // "<what>, <low> to <high> (default <value>)"
    auto help = [](const char* what, const FloatParameter& p) {
        return std::string(what) + ", " + p.lowText + " to " + p.highText + " (default " + p.defaultText + ")";
    };

    app.add_option("INPUT OUTPUT", positional,
                   "INPUT: picture to read (24-bit BMP, PNG, JPEG, TIFF, OpenEXR, WebP and more); OUTPUT: "
                   "picture to write, in the format its extension names (else the input's), replaced only when "
                   "complete. With --output-dir: every argument is an INPUT, a file or a folder of pictures")
        ->type_name("");
    std::string outputDir, suffix = "_diffused", format, jobs = "1", shard;
    bool overwrite = false;
    CLI::Option* outputDirOption = app.add_option("--output-dir", outputDir,
                   "Filter many pictures: write DIR/<name><suffix>.<ext> for every INPUT (a folder means the "
                   "pictures in it)")
        ->type_name("DIR");
    CLI::Option* suffixOption = app.add_option("--suffix", suffix, "With --output-dir: added to each output's name (default _diffused)")
        ->type_name("TEXT");
    CLI::Option* formatOption = app.add_option("--format", format, "With --output-dir: extension of the format to write (default: each input's own)")
        ->type_name("EXT");
    CLI::Option* overwriteOption = app.add_flag("--overwrite", overwrite, "With --output-dir: replace existing outputs (default: skip them)");
    CLI::Option* jobsOption = app.add_option("--jobs", jobs,
                   "With --output-dir: pictures filtered at once, 1 to 256, the threads shared out (default 1)")
        ->type_name("N");
    CLI::Option* shardOption = app.add_option("--shard", shard,
                   "With --output-dir: handle only part K (0 to N-1) of N of the sorted list of input pictures")
        ->type_name("K/N");
    app.add_option("--iterations", iterations,
                   "Filter iterations, 0 to " + std::to_string(kMaxBatchIterations) +
                       "; 0 only loads and saves (default " + std::to_string(kDefaultIterations) + ")")
        ->type_name("N");
    app.add_option(kTimeStep.option, timeStep, help("Time step of each iteration", kTimeStep))->type_name("F");
    app.add_option(kSensitivity.option, sensitivity, help("Diffusivity factor along edges", kSensitivity))
        ->type_name("F");
    app.add_option(kIsotropy.option, isotropy, help("Bound above which nothing diffuses across an edge", kIsotropy))
        ->type_name("F");
    app.add_option(kThreshold.option, threshold,
                   help("Grey-level distance from the loaded picture at which space control stops the filter",
                        kThreshold))
        ->type_name("F");
    app.add_option("--space-control", spaceControl, std::string("Apply space control: on or off (default ") + (kDefaultSpaceControl ? "on" : "off") + ")")
        ->type_name("on|off");
    app.add_flag("--monochrome", monochrome, "Turn the picture grey and filter one plane (default off)");
    CLI::Option* floatOutputOption = app.add_option("--float-output", floatOutput,
                   "Also write the unclamped result as a Portable Float Map (PF, little-endian, bottom row first)")
        ->type_name("PATH");
    bool progressOn = false, progressOff = false;
    app.add_flag(
        "--progress", progressOn,
        "Print a line per iteration on stderr, with --output-dir a progress bar (default on when stderr is a "
        "terminal)");
    app.add_flag("--no-progress", progressOff, "Print no progress lines");
    CLI::Option* threadsOption = app.add_option("--threads", threads,
                   "Threads for the filter, 0 to 256; 0 uses all cores (default: SORVANE_THREADS, else 0)")
        ->type_name("N");
    CLI::Option* infoOption = app.add_option("--info", info, "Print '<status> <message>' for FILE ('0 Ok WxH' on success; other formats than BMP add "
                   "format, channels and depth) and exit")
        ->type_name("FILE");
    app.footer("Exit status: 0 success, 1 a file could not be read or written, 2 bad command line, "
               "3 out of memory.");

    std::vector<const char*> argv;
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    std::ostringstream out, err;
    try {
        app.parse(int(argv.size()), argv.data());
    } catch (const CLI::Success& e) {
        // --help or --version
        result.exitCode = app.exit(e, out, err);
        result.out = out.str();
        result.err = err.str();
        return result;
    } catch (const CLI::ParseError& e) {
        result.exitCode = kExitUsage;
        result.err = std::string(kToolName) + ": " + e.what() + "\nRun with --help for more information.\n";
        return result;
    }

    auto usage = [&](const std::string& message) {
        result.action = CommandLine::Action::Exit;
        result.exitCode = kExitUsage;
        result.err = std::string(kToolName) + ": " + message + "\n";
        return result;
    };

    // Counted on the options themselves: CLI::App::count looks the name up in
    // a noexcept function that allocates, where a failed allocation terminates.
    const bool many = outputDirOption->count() > 0;
    if (!info.empty() || infoOption->count() > 0) {
        if (!positional.empty() || many)
            return usage("--info takes a single FILE and no INPUT or OUTPUT");
        if (info.empty())
            return usage("--info needs a FILE");
        result.action = CommandLine::Action::Info;
        result.infoFile = info;
        return result;
    }
    if (!many) {
        for (const CLI::Option* option : {suffixOption, formatOption, overwriteOption, jobsOption, shardOption})
            if (option->count() > 0)
                return usage(option->get_name() + " needs --output-dir DIR");
        if (positional.size() < 2)
            return usage("INPUT and OUTPUT are required\nUsage: sorvane-batch INPUT OUTPUT [options], or "
                         "sorvane-batch [options] --output-dir DIR INPUT...; run with --help for more information.");
        if (positional.size() > 2)
            return usage("The following argument was not expected: " + positional[2] +
                         "\nRun with --help for more information.");
    } else {
        if (outputDir.empty())
            return usage("--output-dir needs a DIR");
        if (positional.empty())
            return usage("--output-dir needs at least one INPUT");
        if (floatOutputOption->count() > 0)
            return usage("--float-output writes one map and cannot be used with --output-dir");
        ManyOptions& m = result.many;
        m.inputs.assign(positional.begin(), positional.end());
        m.outputDir = outputDir;
        m.suffix = suffix;
        if (suffix.find('/') != std::string::npos)
            return usage("--suffix must not contain '/', got " + Quoted(suffix));
        if (!format.empty() && format[0] == '.')
            format.erase(0, 1);
        for (char& c : format)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        if (formatOption->count() > 0) {
            const auto writable = WritableExtensions();
            if (std::find(writable.begin(), writable.end(), format) == writable.end())
                return usage("--format must be the extension of a format that can be written (bmp, png, jpg, tif, "
                             "exr, webp, ...), got " + Quoted(format));
        }
        m.format = format;
        m.overwrite = overwrite;
        if (std::string error = ParseIntegerOption("--jobs", jobs, 1, kMaxJobs, m.jobs); !error.empty())
            return usage(error);
        if (shardOption->count() > 0) {
            const std::string bounds = "--shard must be K/N with N from 1 to " + std::to_string(kMaxShards) +
                                       " and K from 0 to N-1, got " + Quoted(shard);
            const std::size_t slash = shard.find('/');
            if (slash == std::string::npos)
                return usage(bounds);
            std::int32_t k = 0, n = 0;
            if (!ParseIntegerOption("--shard", shard.substr(slash + 1), 1, kMaxShards, n).empty() ||
                !ParseIntegerOption("--shard", shard.substr(0, slash), 0, n - 1, k).empty())
                return usage(bounds);
            m.shardIndex = k;
            m.shardCount = n;
        }
    }

    BatchOptions& o = result.options;
    if (!many) {
        o.input = positional[0];
        o.output = positional[1];
    }
    // Checked in the order of the Preferences dialog; the first bad value is reported.
    for (const auto& [range, text, value] :
         {std::tuple{&kTimeStepRange, &timeStep, &o.timeStep}, std::tuple{&kIsotropyRange, &isotropy, &o.isotropy},
          std::tuple{&kSensitivityRange, &sensitivity, &o.sensitivity},
          std::tuple{&kThresholdRange, &threshold, &o.threshold}}) {
        const std::string error = ParseFloatOption(*range, *text, *value);
        if (!error.empty())
            return usage(error);
    }
    if (std::string error = ParseIntegerOption("--iterations", iterations, 0, kMaxIterations, o.iterations);
        !error.empty())
        return usage(error);
    if (spaceControl == "on")
        o.spaceControl = true;
    else if (spaceControl == "off")
        o.spaceControl = false;
    else
        return usage("--space-control must be on or off, got " + Quoted(spaceControl));
    o.monochrome = monochrome;
    o.floatOutput = floatOutput;
    if (floatOutputOption->count() > 0 && floatOutput.empty())
        return usage("--float-output needs a PATH");
    if (progressOn && progressOff)
        return usage("--progress and --no-progress exclude each other");
    o.progress = progressOn || (!progressOff && stderrIsTerminal);
    if (threadsOption->count() > 0) {
        if (std::string error = ParseIntegerOption("--threads", threads, 0, kMaxThreads, o.threads); !error.empty())
            return usage(error);
    } else if (threadsEnv != nullptr && *threadsEnv != '\0') {
        if (std::string error = ParseIntegerOption("SORVANE_THREADS", threadsEnv, 0, kMaxThreads, o.threads);
            !error.empty())
            return usage(error);
    }
    result.action = many ? CommandLine::Action::RunMany : CommandLine::Action::Run;
    return result;
}

} // namespace sorvane::batch
