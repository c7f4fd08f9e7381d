#pragma once

// The format helper processes themselves: starting one, waiting for its
// answer within a time limit, passing on what its codecs print, and the pool
// of idle helpers that requests take one from (io/FormatHelper.cpp builds the
// module's requests on these).

#include "io/FormatModule.h"
#include "io/HelperProtocol.h"

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sorvane::formats::helper {

struct CodecText;

struct Helper {
    pid_t pid = -1; // a child of ours; -1 for one an earlier program left waiting
    int sock = -1;
    // One an earlier program left waiting (io/HelperSession.h): its process
    // id, and a descriptor of the process to kill it and see it end by.
    pid_t sessionPid = -1;
    int pidfd = -1;
    int signalled = -1; // where it names the signal that ends it
    // What its codecs print, passed on by a thread of ours; drained after
    // every answer, so that a line printed while a request ran is out before
    // the program reports on that request (or exits).
    std::shared_ptr<CodecText> text;
    // The helper's strip buffer, mapped once and reused for every read.
    const unsigned char* strips = nullptr;
    std::size_t stripBytes = 0;

    Helper() = default;
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;
    // Killed and reaped: a helper given up on (an error, an exception on
    // the way) may be stuck, and must not hold the program up.
    ~Helper();
};

// What became of a request.
struct Exchange {
    bool ok = false;
    std::string body;
    std::vector<int> fds;
    std::string failure;      // "failed (signal 6)", "took longer than 20 s", ...
    bool accepted = false;    // the helper had the request before it failed
    bool outOfMemory = false; // the helper said so, or the system killed it for memory

    Exchange() = default;
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    ~Exchange();
};

// A frame the helper sends in the middle of a request (a strip); an empty
// answer goes on waiting, any other says what was wrong and ends the helper.
// Given the frame's body.
using FrameHandler = std::function<std::string(Helper&, const std::string&, std::vector<int>&)>;

// No request waits longer, whatever size the helper announces
// (SORVANE_FORMAT_TIME_LIMIT aside): an hour, far beyond the largest picture
// the program takes at a second per megapixel.
inline constexpr double kLongestWaitSeconds = 3600.0;

// Makes the pool that requests take helpers from (before the first
// request, and again after a start that failed): helpers run `helperPath`
// with the module at `modulePath`.
void StartPool(const std::filesystem::path& helperPath, const std::filesystem::path& modulePath);
// Process ids of the helpers now idle.
std::vector<int> IdlePids();
// Takes the pages of the idle helpers' strip buffers out of this process
// (the buffers stay mapped, and fault in again at the next read).
void DropIdleStripPages() noexcept;
// Process ids of the helpers an earlier program left waiting that this
// process has used, ever (for tests).
std::vector<int> SessionPidsForTest();

// Sends a request to a helper from the pool and awaits the reply within
// `limit` seconds (which `onSize` may raise, up to kLongestWaitSeconds, once
// the helper announces the picture's size); `worker` names it in failures ("the decoder failed
// (signal 6)"). A helper that answered goes back to the pool.
void Request(wire::Kind kind, const std::string& body, const std::vector<int>& fds, double limit,
             const std::function<double(double)>& onSize, const char* worker, Exchange& out,
             const FrameHandler& onStrip = {});
// The same for a request message, sent as the frame of its kind.
template <typename Message>
void Request(const Message& request, const std::vector<int>& fds, double limit,
             const std::function<double(double)>& onSize, const char* worker, Exchange& out,
             const FrameHandler& onStrip = {})
{
    Request(Message::kKind, wire::Encoded(request), fds, limit, onSize, worker, out, onStrip);
}

// Lets the idle helpers go as this process's end would (their sockets
// closed, nobody killed), so that one may wait for a later program.
void LetIdleGoForTest();

// Puts a helper already connected at `sock` (no process of its own) in the
// pool: the fuzzer's stand-in for one. StartPool first.
void AdoptForTest(int sock);

} // namespace sorvane::formats::helper
