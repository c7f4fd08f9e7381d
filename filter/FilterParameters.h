#pragma once

// The filter parameters, their defaults and the ranges a user may enter: the
// one table the engine, the panel, the Preferences dialog, the batch tool,
// the Python module, the settings, the presets and the help texts take them
// from. A new float parameter is a FloatParameter here, a member of
// FilterParameters and a line of kFloatFields; the engine uses it, and the
// Python package's signature, docstring and stubs name it (tests compare
// them, and the README's option table, with kFloatFields).

#include <cstdint>

namespace sorvane {

// Most threads a filter run may ask for; SORVANE_THREADS and --threads above
// it are refused.
inline constexpr std::int32_t kMaxFilterThreads = 256;

// A float parameter: everything a front end needs to offer, check, store and
// explain it. The bounds are floats (0.1 and 0.01 are the floats nearest to
// them), inclusive, with the texts that messages and help show.
struct FloatParameter {
    const char* name;         // the FilterParameters member
    const char* settingsName; // value name in the settings' "Filter" section and in presets
    const char* option;       // batch tool option
    float defaultValue;
    float low;
    float high;
    const char* defaultText;
    const char* lowText;
    const char* highText;
    const char* label;   // the panel's row, with its Alt letter
    double step;         // the panel field's arrow step
    int decimals;        // digits after the point in the panel's field
    const char* keyword; // Python keyword
    const char* help;    // batch help and README, before its range
};

// The letters of the labels are none of the menu bar's (F, E, V, S, H): Alt
// and a menu's letter opens the menu wherever the focus is. A field steps by
// a hundredth of its range, or by 1 where the slider is logarithmic.
// clang-format off
inline constexpr FloatParameter kTimeStep{
    .name = "timeStep", .settingsName = "TimeStep", .option = "--time-step",
    .defaultValue = 2.0f, .low = 0.1f, .high = 10.0f, .defaultText = "2", .lowText = "0.1", .highText = "10",
    .label = "&Time step", .step = double(10.0f - 0.1f) / 100.0, .decimals = 3, .keyword = "time_step",
    .help = "Time step of each iteration"};
inline constexpr FloatParameter kIsotropy{
    .name = "isotropy", .settingsName = "Isotropy", .option = "--isotropy",
    .defaultValue = 2.0f, .low = 1.0f, .high = 10000.0f, .defaultText = "2", .lowText = "1", .highText = "10000",
    .label = "&Isotropy", .step = 1.0, .decimals = 3, .keyword = "isotropy",
    .help = "Bound above which nothing diffuses across an edge"};
inline constexpr FloatParameter kSensitivity{
    .name = "sensitivity", .settingsName = "Sensitivity", .option = "--sensitivity",
    .defaultValue = 0.9f, .low = 0.01f, .high = 1.0f, .defaultText = "0.9", .lowText = "0.01", .highText = "1",
    .label = "Se&nsitivity", .step = double(1.0f - 0.01f) / 100.0, .decimals = 3, .keyword = "sensitivity",
    .help = "Diffusivity factor along edges"};
inline constexpr FloatParameter kThreshold{
    .name = "threshold", .settingsName = "Threshold", .option = "--threshold",
    .defaultValue = 30.0f, .low = 1.0f, .high = 255.0f, .defaultText = "30", .lowText = "1", .highText = "255",
    .label = "Thresh&old", .step = double(255.0f - 1.0f) / 100.0, .decimals = 3, .keyword = "threshold",
    .help = "Grey-level distance from the loaded picture at which space control stops the filter"};
// clang-format on

inline constexpr bool kDefaultSpaceControl = true;
inline constexpr std::int32_t kDefaultMonochrome = 0;

// Iterations per Filter command: the dialog's range. The batch tool also
// takes 0 (load and save only) and up to kMaxBatchIterations.
inline constexpr std::int32_t kDefaultIterations = 1;
inline constexpr std::int32_t kIterationsLow = 1;
inline constexpr std::int32_t kIterationsHigh = 1000;
inline constexpr std::int32_t kMaxBatchIterations = 1000000;

inline constexpr float kDefaultTimeStep = kTimeStep.defaultValue;
inline constexpr float kDefaultSensitivity = kSensitivity.defaultValue;
inline constexpr float kDefaultIsotropy = kIsotropy.defaultValue;
inline constexpr float kDefaultThreshold = kThreshold.defaultValue;

// What one filter run is asked to do, as the engine takes it: a plain value,
// copied freely, with no storage of its own.
struct FilterParameters {
    float timeStep = kDefaultTimeStep;
    float sensitivity = kDefaultSensitivity;
    float isotropy = kDefaultIsotropy;
    float threshold = kDefaultThreshold;
    bool spaceControl = kDefaultSpaceControl;
};

// The float parameters in the order every front end shows, checks and
// documents them (the Preferences dialog's order): the one list that panel
// rows, batch options, Python keywords, settings and presets are made from.
struct FloatField {
    const FloatParameter* parameter;
    float FilterParameters::*member;
};
inline constexpr FloatField kFloatFields[] = {
    {&kTimeStep, &FilterParameters::timeStep},
    {&kIsotropy, &FilterParameters::isotropy},
    {&kSensitivity, &FilterParameters::sensitivity},
    {&kThreshold, &FilterParameters::threshold},
};
inline constexpr int kFloatFieldCount = int(sizeof kFloatFields / sizeof kFloatFields[0]);

} // namespace sorvane
