// Reading and writing the Preferences dialog's edit fields.

#include "FieldText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace sorvane {
namespace {

// One row of the ScanDouble table. An empty expected means that no number could be read, which the
// callers can tell from a number that is zero: "0x10" gives 0.0, "abc" gives nothing.
struct DoubleCase {
    const char* text;
    std::optional<double> expected;
};

TEST(ScanDouble, ReadsTheLeadingNumberLikePercentLf)
{
    const DoubleCase cases[] = {
        {"3", 3.0},          {"3abc", 3.0},         {"   3", 3.0},         {"\t\n 3", 3.0},
        {"-2.5x", -2.5},     {"+.5", 0.5},          {"5.", 5.0},           {"1e4", 1e4},
        {"1E+2", 100.0},     {"2.5e-1z", 0.25},     {"1e", 1.0}, // an exponent without digits is not part of the number
        {"1e+", 1.0},        {"0.1", 0.1},          {"0x10", 0.0}, // no hexadecimal: "0" is read, the rest ignored
        {"007", 7.0},        {"1,5", 1.0},                         // no decimal comma, whatever the locale
        {"", std::nullopt},  {"   ", std::nullopt}, {"abc", std::nullopt}, {".", std::nullopt},
        {"-", std::nullopt}, {"+e5", std::nullopt}, {"inf", std::nullopt}, {"nan", std::nullopt},
    };
    for (const DoubleCase& c : cases) {
        // The rows share one assertion, so the trace is what names the failing input.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ScanDouble(c.text), c.expected);
    }
}

TEST(ScanDouble, OutOfRangeNumbersBecomeInfinityOrZero)
{
    // Overflow still yields a value. An empty optional compares unequal to every double, so these
    // lines also prove that a result is present.
    EXPECT_EQ(ScanDouble("1e999"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(ScanDouble("-1e999"), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(ScanDouble("1e-999"), 0.0);
}

TEST(ScanDouble, RoundsCorrectlyInDouble)
{
    // The nearest double, not a digit-by-digit accumulation.
    EXPECT_EQ(ScanDouble("0.123456789"), 0.123456789);
    // Floats near 0.1 lie about 7.5e-9 apart, so 0.0999999999, only 1e-10 below 0.1, must narrow
    // to the same float as 0.1f.
    EXPECT_EQ(static_cast<float>(*ScanDouble("0.0999999999")), 0.1f);
}

struct IntCase {
    const char* text;
    std::optional<std::int32_t> expected;
};

TEST(ScanInt, ReadsTheLeadingIntegerLikePercentD)
{
    // Reading stops at the first character that cannot continue an integer, so "2.7" gives 2 and
    // ".5" gives nothing. A sign needs a digit right after it, and values beyond 32 bits are
    // clamped to the nearer limit instead of wrapping.
    const IntCase cases[] = {
        {"1", 1},
        {"2.7", 2},
        {"  42abc", 42},
        {"+5", 5},
        {"-3", -3},
        {"0", 0},
        {"1001", 1001},
        {"2147483647", 2147483647},
        {"-2147483648", std::numeric_limits<std::int32_t>::min()},
        {"99999999999", std::numeric_limits<std::int32_t>::max()},
        {"-99999999999", std::numeric_limits<std::int32_t>::min()},
        {"x", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"+ 1", std::nullopt},
        {".5", std::nullopt},
    };
    for (const IntCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ScanInt(c.text), c.expected);
    }
}

TEST(FormatFloat, WritesPercentG6)
{
    // Six significant digits, trailing zeros dropped. The exponent form starts at 1e6 and below
    // 1e-4: 123456 stays plain, 1234567 becomes 1.23457e+06, and 0.00001 becomes 1e-05.
    const struct {
        float value;
        const char* text;
    } cases[] = {
        {2.0f, "2"},           {0.9f, "0.9"},
        {30.0f, "30"},         {0.123456789f, "0.123457"},
        {0.1f, "0.1"},         {0.01f, "0.01"},
        {10000.0f, "10000"},   {255.0f, "255"},
        {123456.0f, "123456"}, {1234567.0f, "1.23457e+06"},
        {0.0001f, "0.0001"},   {0.00001f, "1e-05"},
        {-2.5f, "-2.5"},       {0.0f, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(FormatFloat(c.value), c.text);
    }
}

TEST(FormatFloat, ShownTextReadsBackAsTheNearestFloatToIt)
{
    // A value stored as 0.123456789 shows as 0.123457; confirming stores that.
    const std::string shown = FormatFloat(0.123456789f);
    // The round trip is lossy by design of the six digits: 0.123457f is a different float from
    // 0.123456789f.
    EXPECT_EQ(static_cast<float>(*ScanDouble(shown)), 0.123457f);
}

} // namespace
} // namespace sorvane
