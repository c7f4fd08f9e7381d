#pragma once

#include "SorvaneVersion.h"
#include "filter/FilterParameters.h"
#include "state/ArgumentChecks.h"
#include "state/Mask.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sorvane::batch {

inline constexpr const char* kToolName = "sorvane-batch";
inline constexpr const char* kVersionText = kProductVersionText;

// Exit statuses of the tool.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1; // a file could not be read or written, or the run went unstable
inline constexpr int kExitUsage = 2;  // bad command line
inline constexpr int kExitOutOfMemory = 3;

inline constexpr std::int32_t kMaxIterations = kMaxBatchIterations;
// More threads than this would only multiply the scratch memory.
inline constexpr std::int32_t kMaxThreads = kMaxFilterThreads;

// The filter's parameters (FilterParameters) and what else a run is asked to do.
struct BatchOptions : FilterParameters {
    std::filesystem::path input;
    std::filesystem::path output;
    std::int32_t iterations = kDefaultIterations;
    bool monochrome = false;
    // Where the result shows: a grey picture of the input's size (empty:
    // none) times a parametric rule measured on the picture.
    std::filesystem::path mask;
    MaskRule maskRule;
    std::filesystem::path floatOutput; // empty: no float map
    std::int32_t jpegQuality = 95;     // a JPEG output's quality, 1 to 100
    bool progress = false;
    std::int32_t threads = 0; // 0: the filter's default
    // One of many pictures (--output-dir): freed planes are kept for the
    // next picture of the same size rather than given back to the system.
    bool morePictures = false;
};

// Many pictures into one folder: `--output-dir DIR INPUT...`.
struct ManyOptions {
    std::vector<std::filesystem::path> inputs; // files, and folders meaning the pictures in them
    std::filesystem::path outputDir;
    std::string suffix = "_diffused";
    std::string format;          // extension to write, without the dot; empty: each input's own
    bool overwrite = false;      // else an existing output is skipped
    std::int32_t jobs = 1;       // pictures filtered at once
    std::int32_t shardIndex = 0; // handle part shardIndex of shardCount
    std::int32_t shardCount = 1;
};
inline constexpr std::int32_t kMaxJobs = 256;
inline constexpr std::int32_t kMaxShards = 1000000;

// What main() does after parsing: run the filter on one picture or many,
// print a file's status, or stop with `exitCode` (help, version, or a usage
// error).
struct CommandLine {
    enum class Action { Run, RunMany, Info, Exit };
    Action action = Action::Exit;
    BatchOptions options; // for RunMany: the filter's settings, input and output unused
    ManyOptions many;
    std::filesystem::path infoFile;
    int exitCode = kExitOk;
    std::string out; // for stdout
    std::string err; // for stderr
};

// args[0] is the program name. threadsEnv is SORVANE_THREADS (or null);
// stderrIsTerminal decides the default of --progress. `presetFolders`: where
// --preset NAME and --list-presets look, first folder first; null: the
// user's (XDG_CONFIG_HOME or HOME) and then the shipped ones (DefaultPresetFolders).
CommandLine ParseCommandLine(const std::vector<std::string>& args, const char* threadsEnv, bool stderrIsTerminal,
                             const std::vector<std::filesystem::path>* presetFolders = nullptr);

// The user's preset folder, then the presets shipped beside the program.
std::vector<std::filesystem::path> DefaultPresetFolders();

// The option checks, shared with the Python module (state/ArgumentChecks.h).
using sorvane::FloatRange;
using sorvane::OptionHelp;
using sorvane::ParseFloatOption;
using sorvane::ParseIntegerOption;
using sorvane::RangeOf;
inline constexpr FloatRange kTimeStepRange = RangeOf(kTimeStep);
inline constexpr FloatRange kIsotropyRange = RangeOf(kIsotropy);
inline constexpr FloatRange kSensitivityRange = RangeOf(kSensitivity);
inline constexpr FloatRange kThresholdRange = RangeOf(kThreshold);

} // namespace sorvane::batch
