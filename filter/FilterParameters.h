#pragma once

// The filter parameters, their defaults and the ranges a user may enter: the
// one record the engine, the Preferences dialog, the batch tool, the
// settings and the help texts take them from.

#include <cstdint>

namespace sorvane {

// Most threads a filter run may ask for; SORVANE_THREADS and --threads above
// it are refused.
inline constexpr std::int32_t kMaxFilterThreads = 256;

// A float parameter. The bounds are floats (0.1 and 0.01 are the floats
// nearest to them), inclusive, with the texts that messages and help show.
struct FloatParameter {
    const char* settingsName; // value name in the settings' "Filter" section
    const char* option;       // batch tool option
    float defaultValue;
    float low;
    float high;
    const char* defaultText;
    const char* lowText;
    const char* highText;
};

inline constexpr FloatParameter kTimeStep{"TimeStep", "--time-step", 2.0f, 0.1f, 10.0f, "2", "0.1", "10"};
inline constexpr FloatParameter kIsotropy{"Isotropy", "--isotropy", 2.0f, 1.0f, 10000.0f, "2", "1", "10000"};
inline constexpr FloatParameter kSensitivity{"Sensitivity", "--sensitivity", 0.9f, 0.01f, 1.0f, "0.9", "0.01", "1"};
inline constexpr FloatParameter kThreshold{"Threshold", "--threshold", 30.0f, 1.0f, 255.0f, "30", "1", "255"};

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

} // namespace sorvane
