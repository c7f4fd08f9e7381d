// The one thread policy of both programs: the count asked for, else
// SORVANE_THREADS, else the machine; and the share of several pictures.

#include "filter/FilterEngine.h"
#include "filter/ThreadPolicy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "TestThreads.h"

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
        {nullptr, std::nullopt},
        {"", std::nullopt},
        {"0", 0},
        {"3", 3},
        {"256", 256},
        {"257", std::nullopt},
        {"-1", std::nullopt},
        {"2x", std::nullopt},
        {"x", std::nullopt},
        {"4 ", std::nullopt},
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
        {std::nullopt, nullptr, cores},
        {std::nullopt, "5", 5},
        {std::nullopt, "0", cores},
        {std::nullopt, "junk", cores},
        {3, "5", 3},
        {0, "5", cores},
        {7, nullptr, 7},
        {256, "1", 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("asked " + (c.asked ? std::to_string(*c.asked) : std::string("nothing")) + ", variable " +
                     (c.variable ? c.variable : "unset"));
        ThreadsVariable variable(c.variable);
        EXPECT_EQ(ThreadsForRun(c.asked), c.threads);
    }
}

// A program's own option (the batch tool's --threads, set for the process)
// comes after the count a run asks for and before the variable.
TEST(ThreadPolicy, ProcessCountComesBetweenAskedAndVariable)
{
    const int cores = MachineThreads();
    const struct {
        std::optional<std::int32_t> asked, process;
        const char* variable;
        int threads;
    } cases[] = {
        {std::nullopt, 4, "5", 4},
        {3, 4, "5", 3},
        {std::nullopt, 0, "5", cores},
        {std::nullopt, std::nullopt, "5", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("asked " + (c.asked ? std::to_string(*c.asked) : std::string("nothing")) + ", process " +
                     (c.process ? std::to_string(*c.process) : std::string("nothing")));
        ThreadsVariable variable(c.variable);
        SetProcessThreads(c.process);
        EXPECT_EQ(ThreadsForRun(c.asked), c.threads);
        SetProcessThreads(std::nullopt);
    }
}

// Each item once, whatever the pieces; one thread keeps it all on the
// calling thread in one call.
TEST(ThreadPolicy, ParallelPassesCoverEachItemOnce)
{
    for (int count : testing::AllowedThreadCounts({1, 3})) {
        const std::string threads = std::to_string(count);
        ThreadsVariable variable(threads.c_str());
        for (std::size_t grain : {std::size_t(1), std::size_t(7), std::size_t(5000)}) {
            SCOPED_TRACE(std::string(threads) + " threads, grain " + std::to_string(grain));
            std::vector<std::atomic<int>> seen(1000);
            std::atomic<int> calls{0};
            RunParallel(3, 1000, grain, [&](std::size_t first, std::size_t end) {
                ++calls;
                for (std::size_t i = first; i < end; ++i)
                    ++seen[i];
            });
            for (std::size_t i = 0; i < seen.size(); ++i)
                ASSERT_EQ(seen[i].load(), i < 3 ? 0 : 1) << "item " << i;
            if (std::string(threads) == "1" || grain == 5000) {
                EXPECT_EQ(calls.load(), 1);
            }
        }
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
