// A load or a save on the worker thread while the window goes on working.
#pragma once

#include "JobRunner.h"

#include <QString>

#include <functional>
#include <string>
#include <vector>

namespace sorvane {

// Runs a file's work on the window's worker thread and waits for it in an
// event loop of its own, so that the window stays responsive (its commands
// greyed as their states say). What the window shows meanwhile is left to
// the hooks; messages the work gives on its thread wait until it has ended.
class FileJobs {
public:
    enum class Kind { Loading, Saving };
    struct Hooks {
        // The work has gone on long enough to show that the window is busy with `what`.
        std::function<void(const QString& what)> showBusy;
        // It has ended, after showBusy.
        std::function<void()> hideBusy;
        // It has started or ended: the commands' states change.
        std::function<void()> commandsChanged;
        std::function<void(const std::string& message)> showError;
        // A close asked for meanwhile; called once the work has ended.
        std::function<void()> close;
    };

    FileJobs(JobRunner& jobs, Hooks hooks) : jobs_(jobs), hooks_(std::move(hooks)) {}

    // Runs `work` on the worker thread and returns when it has ended. The
    // messages deferred meanwhile are shown afterwards, here; an exception
    // of `work` passes on to the caller. A thread that cannot be started is
    // reported, with nothing done.
    void Run(Kind kind, const QString& what, const std::function<void()>& work);
    // From the worker thread: a message to show once the work has ended.
    void Defer(const std::string& message) { deferred_.push_back(message); }
    // The window closes once the work has ended.
    void CloseWhenDone() { closeAfterWork_ = true; }

    // How long a job goes before the window shows that it is busy.
    static constexpr int kBusyDelayMs = 250;

private:
    JobRunner& jobs_;
    Hooks hooks_;
    bool closeAfterWork_ = false;
    std::vector<std::string> deferred_;
};

} // namespace sorvane
