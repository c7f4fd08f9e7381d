// The one worker thread for loads, saves and filter runs.

#include "JobRunner.h"

#include <new>
#include <system_error>
#include <utility>

namespace sorvane {

JobRunner::~JobRunner()
{
    // A std::thread destroyed while still joinable terminates the program, so the join comes
    // first.
    Finish();
}

std::function<void()>& JobRunner::StartHookForTesting()
{
    static std::function<void()> hook;
    return hook;
}

bool JobRunner::Start(Job job, std::function<void()> body, std::string& error)
{
    try {
        if (const auto& hook = StartHookForTesting())
            hook();
        // Assigning over a joinable thread terminates too, even when its body has returned: Finish
        // must come between two successful starts.
        thread_ = std::thread(std::move(body));
    } catch (const std::system_error& e) {
        error = e.code().message();
        return false;
    } catch (const std::bad_alloc&) {
        error = "Out of memory";
        return false;
    }
    job_ = job;
    return true;
}

void JobRunner::Finish()
{
    // Not joinable before a start or after a join, so a repeated Finish just sets Idle again.
    if (thread_.joinable())
        thread_.join();
    job_ = Job::Idle;
}

} // namespace sorvane
