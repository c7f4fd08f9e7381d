// The named temporaries and the thread that removes them on SIGINT, SIGTERM and SIGHUP.

#include "io/OutputFile.h"
#include "io/OutputFileParts.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <system_error>
#include <thread>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

namespace sorvane {

namespace {

// --- Named temporaries removed on SIGINT, SIGTERM and SIGHUP.
//
// One thread waits for the three signals (sigwait) and removes the
// registered temporaries, then ends the process as the signal would. The
// registry is a table under a mutex: a temporary is created and registered,
// or renamed and unregistered, with the mutex held, and the waiting thread
// takes it before removing anything and never gives it back. So no name
// escapes, whichever thread the signal was sent to.

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kSlots = 32;

struct TempSlot {
    bool used = false;
    int dirfd = -1;
    char name[NAME_MAX + 1] = {};
};

std::mutex g_registryMutex;
TempSlot g_slots[kSlots];

// The waiting thread and the signals it waits for (those not ignored at start).
std::mutex g_setupMutex;
bool g_watching = false;
sigset_t g_watched;
pthread_t g_watcher;

void WatchSignals()
{
    for (;;) {
        int sig = 0;
        if (::sigwait(&g_watched, &sig) != 0)
            continue;
        // Never unlocked: no temporary is created or renamed from here on.
        g_registryMutex.lock();
        for (TempSlot& slot : g_slots)
            if (slot.used)
                ::unlinkat(slot.dirfd, slot.name, 0);
        // The signal's default action, as if it had never been caught.
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        ::sigaction(sig, &action, nullptr);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, sig);
        ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        ::raise(sig);
        ::_exit(128 + sig);
    }
}

// A thread that does not block the signals (one started before the process
// blocked them, when the library is used without StartSignalWatcher in
// main) hands them on to the watcher.
extern "C" void ForwardToWatcher(int sig)
{
    const int saved = errno;
    ::pthread_kill(g_watcher, sig);
    errno = saved;
}

void ResetInChild()
{
    // The watcher does not exist in a child: its signals act by default again.
    g_watching = false;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int s : kSignals)
        if (sigismember(&g_watched, s))
            ::sigaction(s, &action, nullptr);
}

// `keepBlocked`: the calling thread keeps the signals blocked (main, before
// any other thread starts, so that every thread inherits that).
void StartWatcherLocked(bool keepBlocked)
{
    if (g_watching) {
        if (keepBlocked)
            ::pthread_sigmask(SIG_BLOCK, &g_watched, nullptr);
        return;
    }
    sigemptyset(&g_watched);
    for (int s : kSignals) {
        struct sigaction previous {};
        ::sigaction(s, nullptr, &previous);
        // An ignored signal stays ignored: it cannot end the process.
        if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_IGN)
            continue;
        sigaddset(&g_watched, s);
    }
    sigset_t old;
    ::pthread_sigmask(SIG_BLOCK, &g_watched, &old);
    // The watcher inherits the blocked signals; std::system_error if it cannot start.
    try {
        std::thread watcher(WatchSignals);
        g_watcher = watcher.native_handle();
        watcher.detach();
    } catch (...) {
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        throw;
    }
    if (!keepBlocked)
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    g_watching = true;
    static std::once_flag atFork;
    std::call_once(atFork, [] { ::pthread_atfork(nullptr, nullptr, ResetInChild); });
    struct sigaction action {};
    action.sa_handler = ForwardToWatcher;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int s : kSignals)
        if (sigismember(&g_watched, s))
            ::sigaction(s, &action, nullptr);
}

} // namespace

namespace output {

// Without StartSignalWatcher in main, the first temporary starts the watcher.
// Should that fail, temporaries are still removed on every error path.
void EnsureWatcher()
{
    // A test run limited to one thread (the emulated one, where qemu stops at
    // the first thread a program starts) goes without.
    if (const char* max = std::getenv("SORVANE_TEST_MAX_THREADS"); max != nullptr && std::strcmp(max, "1") == 0)
        return;
    const std::lock_guard<std::mutex> lock(g_setupMutex);
    try {
        StartWatcherLocked(false);
    } catch (const std::system_error&) {
    }
}

RegistryHeld::RegistryHeld()
{
    g_registryMutex.lock();
}
RegistryHeld::~RegistryHeld()
{
    g_registryMutex.unlock();
}

// With the registry held.
int RegisterTemporary(int dirfd, const std::string& name)
{
    for (int i = 0; i < kSlots; ++i) {
        if (!g_slots[i].used) {
            g_slots[i].used = true;
            g_slots[i].dirfd = dirfd;
            std::memcpy(g_slots[i].name, name.c_str(), name.size() + 1);
            return i;
        }
    }
    return -1; // table full: the error paths still remove it
}

// With the registry held.
void UnregisterTemporary(int slot)
{
    if (slot >= 0)
        g_slots[slot].used = false;
}

// A short hidden name, independent of the destination's so that it always fits.
std::string TemporaryName()
{
    static std::atomic<unsigned> counter{0};
    unsigned char bytes[10];
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != ssize_t(sizeof bytes)) {
        const unsigned long long mix = std::uint64_t(::getpid()) * 0x9E3779B97F4A7C15ull ^
                                       std::uint64_t(std::time(nullptr)) ^ (std::uint64_t(counter++) << 40);
        for (std::size_t i = 0; i < sizeof bytes; ++i)
            bytes[i] = std::uint8_t(mix >> (6 * i));
    }
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = ".sorvane-";
    for (unsigned char b : bytes)
        name += kAlphabet[b % 36];
    return name + ".tmp";
}

} // namespace output

void StartSignalWatcher()
{
    const std::lock_guard<std::mutex> lock(g_setupMutex);
    StartWatcherLocked(true);
}

} // namespace sorvane
