// The memory-bound passes over a picture's planes (faulting them in, copying
// them for the format helper) take their threads from the one thread policy.

#include "io/SpreadOverThreads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TestThreads.h"

namespace sorvane {
namespace {

// Sets SORVANE_THREADS for one scope and puts the earlier value back.
class ThreadsVariable {
public:
    explicit ThreadsVariable(const char* value)
    {
        if (const char* old = std::getenv("SORVANE_THREADS"))
            saved_ = old;
        ::setenv("SORVANE_THREADS", value, 1);
    }
    ~ThreadsVariable()
    {
        if (saved_)
            ::setenv("SORVANE_THREADS", saved_->c_str(), 1);
        else
            ::unsetenv("SORVANE_THREADS");
    }

private:
    std::optional<std::string> saved_;
};

TEST(SpreadOverThreads, PartsFollowTheThreadPolicy)
{
    const struct {
        const char* variable;
        std::optional<std::int32_t> process; // the batch tool's --threads
        unsigned parts;
    } cases[] = {
        {"1", std::nullopt, 1},
        {"2", std::nullopt, 2},
        {"3", std::nullopt, 3},
        {"20", std::nullopt, 8},
        {"5", 2, 2},
        {"1", 6, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("SORVANE_THREADS=") + c.variable + ", --threads " +
                     (c.process ? std::to_string(*c.process) : std::string("not given")));
        ThreadsVariable variable(c.variable);
        SetProcessThreads(c.process);
        EXPECT_EQ(SpreadThreads(kSpreadMinBytes), c.parts);
        EXPECT_EQ(SpreadThreads(kSpreadMinBytes - 1), 1u) << "a small pass stays on the calling thread";
        SetProcessThreads(std::nullopt);
    }
}

// Every part runs once, on no more threads than the run has; with one, on
// the calling thread alone. (One thread only where the tests may start no
// other: the emulated aarch64 run.)
TEST(SpreadOverThreads, RunsOnNoMoreThreadsThanTheRunHas)
{
    const int most = testing::MostTestThreads(3);
    for (int threads = 1; threads <= most; ++threads) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        ThreadsVariable variable(std::to_string(threads).c_str());
        std::mutex mutex;
        std::set<std::thread::id> ran;
        std::vector<int> done(8, 0);
        SpreadOverThreads(8, [&](unsigned part, unsigned parts) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5)); // long enough for others to join in
            std::lock_guard lock(mutex);
            EXPECT_EQ(parts, 8u);
            ran.insert(std::this_thread::get_id());
            ++done[part];
        });
        EXPECT_EQ(done, std::vector<int>(8, 1));
        EXPECT_LE(ran.size(), std::size_t(threads));
        if (threads == 1) {
            EXPECT_EQ(ran, std::set<std::thread::id>{std::this_thread::get_id()});
        }
    }
}

} // namespace
} // namespace sorvane
