// The checks of numbers the user gives the filter, shared by the batch
// tool's options and the Python module's arguments: one rule and one
// message for each, whichever front end reads them.
#pragma once

#include "filter/FilterParameters.h"

#include <cstdint>
#include <string>

namespace sorvane {

// A float option: the whole text must be a number. It is read as a double,
// rounded to float and compared as float with inclusive float bounds, so a
// bound written as text passes exactly when the rounded value equals it.
struct FloatRange {
    const char* option;
    float low;
    float high;
    const char* lowText;
    const char* highText;
};
constexpr FloatRange RangeOf(const FloatParameter& p)
{
    return {p.option, p.low, p.high, p.lowText, p.highText};
}

// Each returns an empty string and sets `value`, or returns the error text
// ("--time-step must be a number between 0.1 and 10, got 'x'") and leaves
// `value` alone. Integers are whole decimal numbers (leading blanks allowed,
// nothing after: "010" is ten, "0x10" is refused).
std::string ParseFloatOption(const FloatRange& range, const std::string& text, float& value);
std::string ParseIntegerOption(const char* option, const std::string& text, std::int32_t low, std::int32_t high,
                               std::int32_t& value);

// The batch option's help: "<help>, <low> to <high> (default <value>)".
std::string OptionHelp(const FloatParameter& parameter);

// A float as its shortest text that reads back as the same float ("0.1", "10").
std::string ShortestText(float value);

} // namespace sorvane
