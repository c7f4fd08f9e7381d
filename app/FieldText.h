// Reading and writing the numbers of dialog edit fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorvane {

// Reads the leading number of an edit field the way "%lf" does: white space
// skipped, then the longest prefix of the form [sign] digits [. digits]
// [e [sign] digits] (at least one digit before the exponent) converted in
// double precision; the rest of the text is ignored. Empty when no number
// starts the text. Too large a number reads as an infinity, too small as 0.
std::optional<double> ScanDouble(std::string_view text);

// Reads the leading integer of an edit field the way "%d" does: white space
// skipped, an optional sign and decimal digits; the rest is ignored. Empty
// when no integer starts the text. Values beyond the 32-bit range saturate.
std::optional<std::int32_t> ScanInt(std::string_view text);

// The text an edit field shows for a float: "%.*g" with precision 6 in the
// C locale (2 for 2.0, 0.9 for 0.9f, 0.123457 for 0.123456789f).
std::string FormatFloat(float value);

} // namespace sorvane
