// The one thread policy of both programs: the count asked for, else
// SORVANE_THREADS, else the machine; and the share of several pictures.

#include "filter/FilterEngine.h"
#include "filter/ThreadPolicy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace sorvane {
namespace {

// Sets SORVANE_THREADS for one test and puts the earlier value back.
class ThreadsVariable {
public:
    explicit ThreadsVariable(const char* value)
    {
        if (const char* old = std::getenv("SORVANE_THREADS"))
            saved_ = old;
        if (value)
            setenv("SORVANE_THREADS", value, 1);
        else
            unsetenv("SORVANE_THREADS");
    }
    ~ThreadsVariable()
    {
        if (saved_)
            setenv("SORVANE_THREADS", saved_->c_str(), 1);
        else
            unsetenv("SORVANE_THREADS");
    }

private:
    std::optional<std::string> saved_;
};

TEST(ThreadPolicy, SettingTextIsACountUpTo256OrNothing)
{
    const struct {
        const char* text;
        std::optional<std::int32_t> count;
    } cases[] = {
        {nullptr, std::nullopt}, {"", std::nullopt},  {"0", 0},           {"3", 3},
        {"256", 256},            {"257", std::nullopt}, {"-1", std::nullopt}, {"2x", std::nullopt},
        {"x", std::nullopt},     {"4 ", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? std::string("\"") + c.text + "\"" : std::string("unset"));
        EXPECT_EQ(ThreadsSetting(c.text), c.count);
    }
}

// The count asked for wins over the variable; 0 anywhere means all cores;
// a variable that is not a count is ignored.
TEST(ThreadPolicy, AskedBeatsVariableBeatsMachine)
{
    const int cores = MachineThreads();
    ASSERT_GE(cores, 1);
    const struct {
        std::optional<std::int32_t> asked;
        const char* variable;
        int threads;
    } cases[] = {
        {std::nullopt, nullptr, cores}, {std::nullopt, "5", 5}, {std::nullopt, "0", cores},
        {std::nullopt, "junk", cores},  {3, "5", 3},            {0, "5", cores},
        {7, nullptr, 7},                {256, "1", 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("asked " + (c.asked ? std::to_string(*c.asked) : std::string("nothing")) + ", variable " +
                     (c.variable ? c.variable : "unset"));
        ThreadsVariable variable(c.variable);
        EXPECT_EQ(ThreadsForRun(c.asked), c.threads);
    }
}

// One thread only: the emulated aarch64 run cannot start any.
TEST(ThreadPolicy, EngineTakesItsCountFromThePolicy)
{
    ThreadsVariable variable("1");
    FilterEngine fromVariable;
    EXPECT_EQ(fromVariable.Threads(), 1);
}

TEST(ThreadPolicy, PicturesAtOnceShareTheThreads)
{
    const struct {
        int threads, jobs, each;
    } cases[] = {{8, 1, 8}, {8, 2, 4}, {8, 3, 2}, {2, 4, 1}, {1, 1, 1}, {5, 0, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.threads) + " threads, " + std::to_string(c.jobs) + " jobs");
        EXPECT_EQ(ThreadsPerJob(c.threads, c.jobs), c.each);
    }
}

} // namespace
} // namespace sorvane
