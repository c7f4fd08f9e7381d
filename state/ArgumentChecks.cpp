/*
 * Reads numbers from option text, checks them against their bounds and words the error or help
 * text. Both parsers follow one path: a strict reader takes the whole text or refuses it, the
 * range is tested on a local value, and the caller's variable is written only on success. A
 * malformed number and one out of range give the same message.
 */
#include "state/ArgumentChecks.h"

#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace sorvane {

namespace {

std::string Quoted(const std::string& text)
{
    return "'" + text + "'";
}

bool Blank(const std::string& text)
{
    return text.find_first_not_of(" \t\n\v\f\r") == std::string::npos;
}

// As strtoll with base 10 reads it, the whole text: strtoll's base 0 would
// read "010" as 8 and "0x10" as 16.
bool ReadDecimalInteger(const std::string& text, long long& value)
{
    if (Blank(text))
        return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // refuse a good number.
    errno = 0;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || errno == ERANGE)
        return false;
    value = parsed;
    return true;
}

// As a double rounded to float. Beyond the float range, and NaN, is
// refused: converting such a double to float is undefined.
bool ReadFloat(const std::string& text, float& value)
{
    if (Blank(text))
        return false;
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || !(std::fabs(parsed) <= double(FLT_MAX)))
        return false;
    value = static_cast<float>(parsed);
    return true;
}

} // namespace

std::string ParseFloatOption(const FloatRange& range, const std::string& text, float& value)
{
    float read = 0.0f;
    // Compared after rounding to float: 0.1 as a double lies just below 0.1f and would fail a
    // lower bound of 0.1f.
    if (!ReadFloat(text, read) || read < range.low || read > range.high)
        return std::string(range.option) + " must be a number between " + range.lowText + " and " + range.highText +
               ", got " + Quoted(text);
    value = read;
    return {};
}

std::string ParseIntegerOption(const char* option, const std::string& text, std::int32_t low, std::int32_t high,
                               std::int32_t& value)
{
    long long read = 0;
    // Compared as long long, before narrowing: 4294967297 is refused here instead of wrapping to
    // 1.
    if (!ReadDecimalInteger(text, read) || read < low || read > high)
        return std::string(option) + " must be an integer between " + std::to_string(low) + " and " +
               std::to_string(high) + ", got " + Quoted(text);
    value = std::int32_t(read);
    return {};
}

std::string ShortestText(float value)
{
    char text[32];
    // to_chars writes no terminating null, so the string is built up to written.ptr.
    const auto written = std::to_chars(text, text + sizeof text, value);
    return std::string(text, written.ptr);
}

std::string OptionHelp(const FloatParameter& p)
{
    return std::string(p.help) + ", " + p.lowText + " to " + p.highText + " (default " + p.defaultText + ")";
}

} // namespace sorvane
