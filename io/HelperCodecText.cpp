// What a helper's codecs print on its stderr, passed on to the program's line by line.

#include "io/HelperInternals.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace sorvane::formats::helper {

// The helper's stderr, shared by the thread that passes it on and the
// requests that drain it.
struct CodecText {
    std::mutex lock;
    int fd = -1;
    std::string pending;
    bool terminal = false;
    std::string program;
};

namespace {

// Writes the whole lines read so far (and, at the end, what is left), each
// on a line of its own: on a terminal the line first clears a progress bar
// drawn in place, which redraws itself after. Called with `text.lock` held.
void EmitLines(CodecText& text, bool atEnd)
{
    std::size_t end;
    while ((end = text.pending.find('\n')) != std::string::npos || (atEnd && !text.pending.empty())) {
        if (end == std::string::npos)
            end = text.pending.size();
        std::string line = (text.terminal ? "\r\033[K" : "") + text.program + ": " + text.pending.substr(0, end) + "\n";
        text.pending.erase(0, std::min(end + 1, text.pending.size()));
        // One write per line, so that lines from several helpers never mix.
        for (std::size_t at = 0; at < line.size();) {
            const ssize_t w = ::write(STDERR_FILENO, line.data() + at, line.size() - at);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                break;
            at += std::size_t(w);
        }
    }
}

} // namespace

// Reads what is in the pipe now (never waiting: the descriptor does not
// block) and writes its whole lines; at the end of the pipe the rest too,
// and the descriptor is closed. False once the pipe has ended.
bool DrainCodecText(CodecText& text)
{
    const std::lock_guard<std::mutex> hold(text.lock);
    if (text.fd < 0)
        return false;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(text.fd, buffer, sizeof buffer);
        if (n > 0) {
            text.pending.append(buffer, std::size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            EmitLines(text, false);
            return true;
        }
        EmitLines(text, true);
        ::close(text.fd);
        text.fd = -1;
        return false;
    }
}

namespace {

// Passes what the codecs print on the helper's stderr (libpng's warnings,
// say) on to the program's as it comes; ends with the helper's end of the
// pipe. The requests drain it too, after every answer.
void ForwardCodecText(std::shared_ptr<CodecText> text)
{
    for (;;) {
        int fd;
        {
            const std::lock_guard<std::mutex> hold(text->lock);
            fd = text->fd;
        }
        if (fd < 0)
            return;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR)
            return;
        if (!DrainCodecText(*text))
            return;
    }
}

} // namespace

// Passes on what a helper prints on the pipe read at `fd` (taken over).
std::shared_ptr<CodecText> Relay(int fd)
{
    std::shared_ptr<CodecText> relay;
    try {
        relay = std::make_shared<CodecText>();
        relay->fd = fd;
        relay->terminal = ::isatty(STDERR_FILENO) == 1;
        relay->program = program_invocation_short_name;
        std::thread(ForwardCodecText, relay).detach();
    } catch (const std::exception&) {
        // No thread (or no memory for the relay): the helper's text
        // is dropped, its pictures are not.
        relay.reset();
        ::close(fd);
    }
    return relay;
}

} // namespace sorvane::formats::helper
