// A file's work on the worker thread without a window: completion, failure,
// a thread that cannot start, the busy signs and a close asked for meanwhile.

#include "FileJobs.h"
#include "JobRunner.h"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace sorvane {
namespace {

// Drives FileJobs through hooks that write to a log instead of to a window. The tests compare the
// whole log, so they check the order of the calls and that no extra ones occur, not just that each
// happened. Run is called on the test's thread and returns after the work has ended, which lets
// the work refer to the test's locals.
class FileJobsTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The jobs wait in an event loop; one application for the whole program.
        if (QCoreApplication::instance() == nullptr) {
            // QCoreApplication keeps references to argc and argv, so they must live as long as it
            // does; hence the statics.
            static int argc = 1;
            static char name[] = "app_logic_tests";
            static char* argv[] = {name, nullptr};
            // Not deleted, because later suites in the same program may find it through
            // instance().
            new QCoreApplication(argc, argv);
        }
    }
    // The hook is reached through a static function and is not tied to one runner, so one left set
    // could affect later tests.
    void TearDown() override { JobRunner::StartHookForTesting() = nullptr; }

    // The hooks capture the fixture, so a FileJobs holding them must not outlive it; the tests
    // keep theirs as locals.
    FileJobs::Hooks Hooks()
    {
        FileJobs::Hooks hooks;
        hooks.showBusy = [this](const QString& what) {
            log.push_back("busy " + what.toStdString());
            // Set after the log entry, as the signal that a waiting worker polls.
            busyShown = true;
        };
        hooks.hideBusy = [this] { log.push_back("hide"); };
        hooks.commandsChanged = [this] {
            // Records the runner's state at the moment of the call, so the log shows whether that
            // state had already changed when the commands were refreshed.
            log.push_back(runner.idle()                             ? "commands idle"
                          : runner.job() == JobRunner::Job::Loading ? "commands loading"
                                                                    : "commands saving");
        };
        hooks.showError = [this](const std::string& message) { log.push_back("error " + message); };
        hooks.close = [this] { log.push_back("close"); };
        return hooks;
    }

    JobRunner runner;
    std::vector<std::string> log;
    // Atomic because the interface thread sets it while the worker reads it. The log needs no lock
    // as long as the work itself does not touch it.
    std::atomic<bool> busyShown{false};
};

TEST_F(FileJobsTest, WorkRunsOnTheWorkerAndItsMessagesFollowTheEnd)
{
    struct Case {
        FileJobs::Kind kind;
        const char* during;
    };
    for (const Case& c :
         {Case{FileJobs::Kind::Loading, "commands loading"}, Case{FileJobs::Kind::Saving, "commands saving"}}) {
        SCOPED_TRACE(c.during);
        log.clear();
        FileJobs jobs(runner, Hooks());
        const std::thread::id interface = std::this_thread::get_id();
        // Starts as the interface thread's id, so the check below fails both if the work ran on
        // that thread and if it never ran.
        std::thread::id worker = interface;
        jobs.Run(c.kind, QStringLiteral("x"), [&] {
            worker = std::this_thread::get_id();
            jobs.Defer("first");
            jobs.Defer("second");
        });
        EXPECT_NE(worker, interface);
        EXPECT_TRUE(runner.idle());
        // Messages deferred on the worker come after the runner is idle, in the order given. There
        // is no busy entry, since so short a job ends before the signs appear.
        EXPECT_EQ(log, (std::vector<std::string>{c.during, "commands idle", "error first", "error second"}));

        // Messages of one job are not shown again after the next.
        log.clear();
        jobs.Run(c.kind, QStringLiteral("x"), [] {});
        EXPECT_EQ(log, (std::vector<std::string>{c.during, "commands idle"}));
    }
}

TEST_F(FileJobsTest, AFailureOfTheWorkReachesTheCallerAfterTheWindowIsIdleAgain)
{
    FileJobs jobs(runner, Hooks());
    bool caught = false;
    try {
        jobs.Run(FileJobs::Kind::Saving, QStringLiteral("x"), [&jobs] {
            // Deferred before the throw, to show that the exception does not lose messages already
            // collected.
            jobs.Defer("disk full");
            throw std::runtime_error("thrown");
        });
    } catch (const std::runtime_error& error) {
        caught = std::string(error.what()) == "thrown";
    }
    EXPECT_TRUE(caught);
    EXPECT_TRUE(runner.idle());
    // The exception goes to the caller and is not shown as well: there is no "error thrown" entry.
    EXPECT_EQ(log, (std::vector<std::string>{"commands saving", "commands idle", "error disk full"}));
}

TEST_F(FileJobsTest, AThreadThatCannotStartIsReportedWithNothingDone)
{
    struct Case {
        FileJobs::Kind kind;
        const char* start;
    };
    for (const Case& c : {Case{FileJobs::Kind::Loading, "error Cannot start loading the file: "},
                          Case{FileJobs::Kind::Saving, "error Cannot start saving the file: "}}) {
        SCOPED_TRACE(c.start);
        log.clear();
        FileJobs jobs(runner, Hooks());
        // The same kind of exception std::thread throws when the system has no resources for
        // another thread.
        JobRunner::StartHookForTesting() = [] { throw std::system_error(EAGAIN, std::generic_category()); };
        bool ran = false;
        jobs.Run(c.kind, QStringLiteral("x"), [&ran] { ran = true; });
        JobRunner::StartHookForTesting() = nullptr;
        EXPECT_FALSE(ran);
        EXPECT_TRUE(runner.idle());
        // Ends the test here if the log is empty, because the next lines read log[0].
        ASSERT_EQ(log.size(), 1u) << "no command state changes, no busy signs";
        // Only the beginning is compared, as the system's own error text may follow it.
        EXPECT_EQ(log[0].rfind(c.start, 0), 0u) << log[0];
        EXPECT_NE(log[0].find("Nothing was changed"), std::string::npos) << log[0];

        // The runner is usable again.
        log.clear();
        jobs.Run(c.kind, QStringLiteral("x"), [&ran] { ran = true; });
        EXPECT_TRUE(ran);
    }
}

TEST_F(FileJobsTest, ALongJobShowsItIsBusyAndACloseAskedMeanwhileFollowsItsEnd)
{
    // The zero timer set up next can fire only once an event loop runs, so the close request
    // arrives from within Run.
    FileJobs jobs(runner, Hooks());
    // The close is asked for from the interface thread while the job goes.
    QTimer::singleShot(0, [&jobs] { jobs.CloseWhenDone(); });
    jobs.Run(FileJobs::Kind::Loading, QStringLiteral("Loading a.png..."), [this, &jobs] {
        // Deferred first but expected last in the log, after the close.
        jobs.Defer("late");
        // Waits for the busy signs, which come after a while.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The time limit turns missing busy signs into a failed log comparison instead of a test
        // that hangs.
        while (!busyShown && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    // The busy signs go before the commands are refreshed, and the close comes only once the
    // runner is idle.
    EXPECT_EQ(log, (std::vector<std::string>{"commands loading", "busy Loading a.png...", "hide", "commands idle",
                                             "close", "error late"}));

    // The close was asked for once.
    log.clear();
    jobs.Run(FileJobs::Kind::Loading, QStringLiteral("x"), [] {});
    EXPECT_EQ(log, (std::vector<std::string>{"commands loading", "commands idle"}));
}

} // namespace
} // namespace sorvane
