#include "python/Calls.h"

#include "python/Arguments.h"
#include "python/ArrayPlanes.h"

#include "filter/ThreadPolicy.h"
#include "io/SizeGuard.h"
#include "state/ArgumentChecks.h"

#include <cstdlib>

namespace sorvane::python {

// Never destroyed: the engine's threads must not be stopped while the
// interpreter exits.
IdleWorker& Idle()
{
    static IdleWorker* const idle = new IdleWorker;
    return *idle;
}

InFlight& Calls()
{
    static InFlight* const calls = new InFlight; // never destroyed, as Idle()
    return *calls;
}

// True in the threads the exit hook stops.
bool Exiting()
{
    const InFlight& calls = Calls();
    return calls.exiting.load() && std::this_thread::get_id() != calls.exitThread;
}

// Stops the calls in flight after their current plane and waits for them.
void Shutdown()
{
    py::gil_scoped_release unlocked; // a call's progress callback may need it to finish
    InFlight& calls = Calls();
    std::unique_lock<std::mutex> lock(calls.mutex);
    calls.exitThread = std::this_thread::get_id();
    calls.exiting = true;
    calls.idle.wait(lock, [&] { return calls.running == 0; });
}

// Frees the kept engine (its scratch and threads) and the cached planes.
void Release()
{
    py::gil_scoped_release unlocked;
    Idle().Take().reset();
    ReleaseCachedPlanes();
}

// SORVANE_THREADS as the batch tool reads it: None when unset or empty.
py::object EnvironmentThreads()
{
    const char* text = std::getenv("SORVANE_THREADS");
    if (text == nullptr || *text == '\0')
        return py::none();
    std::int32_t threads = 0;
    if (const std::string error = ParseIntegerOption("SORVANE_THREADS", text, 0, kMaxFilterThreads, threads);
        !error.empty())
        Raise(PyExc_ValueError, error);
    return py::int_(threads);
}

void CheckMemory(std::uint64_t bytes, const std::string& what)
{
    // As the picture readers judge it: a request beyond what the system can
    // still give would only be granted on paper and end in the kernel's
    // out-of-memory killer.
    const std::uint64_t available = AvailableMemory() + CachedPlaneBytes() + Idle().ScratchBytes();
    if (available != 0 && bytes > available)
        Raise(PyExc_MemoryError, what + " needs " + std::to_string(bytes >> 20) + " MiB, only " +
                                     std::to_string(available >> 20) + " MiB are available");
}

} // namespace sorvane::python
