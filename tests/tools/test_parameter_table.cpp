// The table of the float parameters (filter/FilterParameters.h) against what
// is made from it by hand: its own texts, the batch tool's help and the
// README's option table.
#include "tools/BatchOptions.h"

#include "filter/FilterParameters.h"
#include "state/ArgumentChecks.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace sorvane {
namespace {

float TextValue(const char* text)
{
    return static_cast<float>(std::strtod(text, nullptr));
}

TEST(ParameterTable, EveryEntryIsConsistent)
{
    std::set<std::string> names, keys, options, keywords, letters;
    for (const FloatField& field : kFloatFields) {
        const FloatParameter& p = *field.parameter;
        SCOPED_TRACE(p.name);
        // The texts the messages and help show are the values the checks use.
        EXPECT_EQ(TextValue(p.defaultText), p.defaultValue);
        EXPECT_EQ(TextValue(p.lowText), p.low);
        EXPECT_EQ(TextValue(p.highText), p.high);
        EXPECT_EQ(ShortestText(p.defaultValue), p.defaultText);
        EXPECT_EQ(ShortestText(p.low), p.lowText);
        EXPECT_EQ(ShortestText(p.high), p.highText);
        EXPECT_TRUE(p.low < p.high && p.low <= p.defaultValue && p.defaultValue <= p.high);
        EXPECT_GT(p.step, 0.0);
        EXPECT_LE(p.step, double(p.high) - double(p.low));
        EXPECT_GE(p.decimals, 0);
        // The member the entry writes is the one it is named after.
        FilterParameters record;
        record.*field.member = -1.0f;
        const FilterParameters defaults;
        EXPECT_EQ(record.*field.member, -1.0f);
        EXPECT_EQ(defaults.*field.member, p.defaultValue);
        // The option is the keyword with dashes, "--time-step" and time_step.
        std::string fromKeyword = std::string("--") + p.keyword;
        for (char& c : fromKeyword)
            c = c == '_' ? '-' : c;
        EXPECT_EQ(fromKeyword, p.option);
        // One Alt letter in the label, none of another row's.
        const std::string label = p.label;
        const std::size_t amp = label.find('&');
        ASSERT_NE(amp, std::string::npos);
        EXPECT_EQ(label.find('&', amp + 1), std::string::npos);
        EXPECT_TRUE(letters.insert(std::string(1, char(std::tolower(label[amp + 1])))).second) << label;
        EXPECT_TRUE(names.insert(p.name).second);
        EXPECT_TRUE(keys.insert(p.settingsName).second);
        EXPECT_TRUE(options.insert(p.option).second);
        EXPECT_TRUE(keywords.insert(p.keyword).second);
    }
    // No two entries write the same member.
    FilterParameters record;
    for (int i = 0; i < kFloatFieldCount; ++i)
        record.*kFloatFields[i].member = float(i + 100);
    for (int i = 0; i < kFloatFieldCount; ++i)
        EXPECT_EQ(record.*kFloatFields[i].member, float(i + 100)) << kFloatFields[i].parameter->name;
}

TEST(ParameterTable, BatchHelpListsEachOptionInTableOrder)
{
    const batch::CommandLine help = batch::ParseCommandLine({"sorvane-batch", "--help"}, nullptr, false);
    ASSERT_EQ(help.exitCode, 0);
    std::size_t after = 0;
    for (const FloatField& field : kFloatFields) {
        const FloatParameter& p = *field.parameter;
        const std::size_t option = help.out.find(std::string(p.option) + " F", after);
        ASSERT_NE(option, std::string::npos) << p.option;
        const std::size_t text = help.out.find(OptionHelp(p), option);
        EXPECT_NE(text, std::string::npos) << p.option;
        after = option + 1;
    }
}

TEST(ParameterTable, ReadmeOptionTableStatesEachOption)
{
    std::ifstream in(SORVANE_README);
    ASSERT_TRUE(in) << SORVANE_README;
    std::ostringstream text;
    text << in.rdbuf();
    // The rows of float options: | `--name F` | default | low to high |
    const std::regex row(R"(\n\| `(--[a-z-]+) F` \| ([^|]*) \| ([^|]*) \|)");
    std::vector<std::string> rows;
    const std::string readme = text.str();
    for (auto it = std::sregex_iterator(readme.begin(), readme.end(), row); it != std::sregex_iterator(); ++it)
        rows.push_back((*it)[1].str() + " | " + (*it)[2].str() + " | " + (*it)[3].str());
    std::vector<std::string> expected;
    for (const FloatField& field : kFloatFields) {
        const FloatParameter& p = *field.parameter;
        expected.push_back(std::string(p.option) + " | " + p.defaultText + " | " + p.lowText + " to " + p.highText);
    }
    EXPECT_EQ(rows, expected);
}

} // namespace
} // namespace sorvane
