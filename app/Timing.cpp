// Start-up and open timings for the benchmarks.

#include "Timing.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <unistd.h>

namespace sorvane::timing {

namespace {

// Measures how long the first window and an opened picture take to appear, and prints both to
// stderr. One shared state carries the sequence: OpenStarted sets the clock, PictureReady marks
// the picture as handed over, and the next FrameDrawn prints the time and clears the pending open.
// Frames drawn before that mark do not end the measurement. The state has no lock, so the calls
// belong on one thread.
struct State {
    bool enabled = false;
    bool quit = false;
    bool windowReported = false;
    bool openPending = false;
    bool pictureReady = false;
    std::chrono::steady_clock::time_point openStart;
};

State& Get()
{
    // The environment is read once, at the first call; an empty variable counts as unset.
    static State state = [] {
        State s;
        if (const char* v = std::getenv("SORVANE_TIMING"); v != nullptr && *v != '\0') {
            s.enabled = true;
            s.quit = std::strcmp(v, "quit") == 0;
        }
        return s;
    }();
    return state;
}

// Milliseconds since the kernel started this process (10 ms steps: the
// start time is kept in clock ticks).
double SinceProcessStart()
{
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may itself contain spaces or parentheses, so the fields are counted from
    // the last one.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1.0;
    // Fields after the command name: state is field 3, starttime field 22.
    std::size_t at = close + 2;
    for (int field = 3; field < 22 && at != std::string::npos; ++field)
        at = text.find(' ', at) == std::string::npos ? std::string::npos : text.find(' ', at) + 1;
    if (at == std::string::npos)
        return -1.0;
    // The start time counts from boot with suspended time included, hence CLOCK_BOOTTIME. At 100
    // ticks a second, 12345 ticks are 123450 ms.
    const double startTicks = std::strtod(text.c_str() + at, nullptr);
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const double nowMs = double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
    return nowMs - startTicks * 1000.0 / double(::sysconf(_SC_CLK_TCK));
}

} // namespace

bool Enabled()
{
    return Get().enabled;
}

void OpenStarted()
{
    State& s = Get();
    if (!s.enabled)
        return;
    s.openPending = true;
    // A mark left by an earlier open would end this measurement too soon.
    s.pictureReady = false;
    s.openStart = std::chrono::steady_clock::now();
}

void PictureReady()
{
    State& s = Get();
    if (s.enabled && s.openPending)
        s.pictureReady = true;
}

void FrameDrawn()
{
    State& s = Get();
    if (!s.enabled)
        return;
    if (!s.windowReported) {
        s.windowReported = true;
        std::fprintf(stderr, "sorvane: window drawn %.0f ms after the process started\n", SinceProcessStart());
    }
    if (s.openPending && s.pictureReady) {
        s.openPending = false;
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s.openStart).count();
        std::fprintf(stderr, "sorvane: picture drawn %.0f ms after the open command\n", ms);
        // Queued, so the quit runs from the event loop after this call has returned.
        if (s.quit)
            QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
    }
}

} // namespace sorvane::timing
