// The module's calls without the interpreter lock: the engine kept from one
// call to the next, and the calls in flight that the exit hook stops.
#pragma once

#include "filter/FilterEngine.h"

#include <pybind11/pybind11.h>

#include <tbb/task_arena.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace sorvane::python {

namespace py = pybind11;

// An engine and the arena of the conversions, kept from one call to the
// next: a call then finds the filter's scratch (two planes' worth) already
// faulted in and the worker threads started, as the batch tool's later
// iterations do. One is kept; calls at the same time make engines of their
// own.
struct Worker {
    explicit Worker(int threads) : engine(threads) {}

    FilterEngine engine;
    std::optional<tbb::task_arena> arena;
    int arenaThreads = 0;
    std::int32_t width = 0, height = 0; // the picture the scratch is sized for
};

class IdleWorker {
public:
    std::unique_ptr<Worker> Take()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return std::move(idle_);
    }

    void Give(std::unique_ptr<Worker> worker)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!idle_)
            idle_ = std::move(worker);
        lock.unlock();
        // Another call's engine is kept already: this one goes (outside the lock).
    }

    std::size_t ScratchBytes()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return idle_ ? idle_->engine.ScratchBytes() : 0;
    }

private:
    std::mutex mutex_;
    std::unique_ptr<Worker> idle_;
};

IdleWorker& Idle();

// The calls running without the interpreter lock, so that the exit hook
// (_shutdown, registered by the package with atexit) can stop them and wait:
// the static objects that exit() destroys afterwards (the threads' scheduler,
// the plane cache) must not go while a daemon thread still filters.
struct InFlight {
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;
    std::atomic<bool> exiting{false};
    std::thread::id exitThread; // runs the exit hook, and any atexit function after it: never stopped
};

InFlight& Calls();
bool Exiting();

// Held by a call for its part without the interpreter lock; made and
// destroyed inside that part.
class CallInFlight {
public:
    CallInFlight()
    {
        InFlight& calls = Calls();
        std::unique_lock<std::mutex> lock(calls.mutex);
        while (Exiting()) // a call begun after the exit hook in another thread: never run
            calls.idle.wait(lock);
        ++calls.running;
    }
    CallInFlight(const CallInFlight&) = delete;
    CallInFlight& operator=(const CallInFlight&) = delete;
    ~CallInFlight()
    {
        InFlight& calls = Calls();
        std::unique_lock<std::mutex> lock(calls.mutex);
        --calls.running;
        calls.idle.notify_all();
        // The interpreter is going: taking its lock again would end this
        // thread by a forced unwind through the lock's destructor
        // (std::terminate). The thread waits for the process to end instead;
        // the call's Python objects are never touched again.
        while (Exiting())
            calls.idle.wait(lock);
    }
};

void Shutdown();
void Release();
py::object EnvironmentThreads();
void CheckMemory(std::uint64_t bytes, const std::string& what);

} // namespace sorvane::python
