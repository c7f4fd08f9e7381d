// The one worker thread for loads, saves and filter runs.
#pragma once

// The desktop program's one way to run work on a thread of its own (a load,
// a save, a filter run). What the window is busy with changes only once the
// thread has really started: a thread the system cannot give leaves the
// window idle and usable, with the reason to show.

#include <functional>
#include <string>
#include <thread>

namespace sorvane {

class JobRunner {
public:
    enum class Job { Idle, Loading, Saving, Filtering };

    JobRunner() = default;
    ~JobRunner(); // waits for a job still running
    JobRunner(const JobRunner&) = delete;
    JobRunner& operator=(const JobRunner&) = delete;

    // Starts `body` on a new thread and then records `job`. False when no
    // thread could be started: the job stays Idle and `error` says why.
    // Only from the interface thread, and only while Idle.
    bool Start(Job job, std::function<void()> body, std::string& error);
    // Waits for the thread; Idle afterwards.
    void Finish();

    Job job() const { return job_; }
    bool idle() const { return job_ == Job::Idle; }

    // Tests: when set, run where the thread would be created, so that it can
    // throw what a failed creation throws (std::system_error).
    static std::function<void()>& StartHookForTesting();

private:
    std::thread thread_;
    Job job_ = Job::Idle;
};

} // namespace sorvane
