// The module's table as the program sees it when the module runs in helper
// processes: each call a request to a helper (io/HelperProcess.h), the
// decoded strips spread over the program's planes, the planes lent to the
// encoder through shared memory.
#include "io/FormatHelper.h"

#include "io/HelperProcess.h"
#include "io/HelperMessages.h"
#include "io/SizeGuard.h"
#include "io/SpreadOverThreads.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace sorvane::formats {

namespace {

using namespace wire;
using helper::Exchange;
using helper::Helper;
using helper::Request;

std::vector<FormatEntry> g_formats;

double FileMegabytes(const std::filesystem::path& path)
{
    std::error_code ec;
    const std::uintmax_t bytes = std::filesystem::file_size(path, ec);
    return ec ? 0.0 : double(bytes) / 1e6;
}

// A failure while recognising a file is reported by the read that follows
// (LoadPicture asks for both in turn), on the same thread. Kept by thread in
// a table, not in a thread_local: registering a thread_local's destructor
// can fail for want of memory, and the C library then aborts the process.
struct PendingFailure {
    std::thread::id thread;
    std::filesystem::path path;
    std::string reason;
};
std::mutex g_pendingMutex;
std::vector<PendingFailure> g_pending;

void SetPending(const std::filesystem::path& path, const std::string& reason)
{
    const std::lock_guard lock(g_pendingMutex);
    const std::thread::id self = std::this_thread::get_id();
    std::erase_if(g_pending, [&](const PendingFailure& p) { return p.thread == self; });
    if (!path.empty())
        g_pending.push_back({self, path, reason});
}

// This thread's failure for `path`, taken out of the table; false when none.
bool TakePending(const std::filesystem::path& path, std::string& reason)
{
    const std::lock_guard lock(g_pendingMutex);
    const std::thread::id self = std::this_thread::get_id();
    for (auto it = g_pending.begin(); it != g_pending.end(); ++it) {
        if (it->thread == self) {
            const bool match = it->path == path;
            if (match)
                reason = std::move(it->reason);
            g_pending.erase(it);
            return match;
        }
    }
    return false;
}

void ConnectNothing(const Host&)
{
}

std::vector<FormatEntry> ListFormats()
{
    return g_formats;
}

std::string Recognise(const std::filesystem::path& path, const std::string& preferred)
{
    SetPending({}, {});
    Exchange answer;
    Request(RecogniseMsg{path.string(), preferred}, {}, TimeLimitSeconds(FileMegabytes(path)), {}, "decoder", answer);
    // Never taken for a file no reader claims (the BMP reader's "Not bmp file").
    if (answer.outOfMemory)
        throw std::bad_alloc();
    if (!answer.ok) {
        SetPending(path, answer.failure);
        return preferred.empty() ? std::string("unknown") : preferred;
    }
    RecognisedMsg reply;
    if (!Decode(answer.body, reply)) {
        SetPending(path, "the decoder's answer was damaged");
        return preferred.empty() ? std::string("unknown") : preferred;
    }
    return reply.format;
}

// Touches every page of the planes just sized, on several threads at once:
// spread strip by strip, they would fault in on this thread alone while the
// helper waits for the strip buffer to come back.
void FaultInPlanes(Picture& picture)
{
    FloatPlane* planes[] = {&picture.red, &picture.green, &picture.blue, &picture.alpha};
    std::size_t total = 0;
    for (FloatPlane* p : planes)
        total += p->count();
    constexpr std::size_t kPage = 4096 / sizeof(float);
    SpreadOverThreads(SpreadThreads(total * sizeof(float)), [&](unsigned part, unsigned parts) {
        for (FloatPlane* p : planes) {
            const std::size_t n = p->count(), from = n * part / parts, to = n * (part + 1) / parts;
            float* d = p->data.get();
            for (std::size_t i = from / kPage * kPage; i < to; i += kPage)
                if (i >= from)
                    d[i] = 0.0f;
        }
    });
}

// The planes of a read the helper streams, filled strip by strip in the
// program's own planes. Everything the helper says is checked before use:
// the layout against the size guard before any plane is sized, the strip
// buffer's size and seals before it is mapped, every strip against the
// layout and the rows already in.
struct StreamedRead {
    std::filesystem::path path;
    std::uint64_t extraBytesPerPixel = 0;
    Picture picture;
    StripLayout layout;
    bool sized = false;
    bool outOfMemory = false;
    std::vector<bool> filled; // stored rows already in
    std::int64_t rows = 0;

    // Planes and strip buffer held in the program for this layout.
    std::uint64_t MemoryBytes(const StripLayout& l, std::uint64_t stripBytes) const
    {
        const std::uint64_t pixels = std::uint64_t(l.storedW) * std::uint64_t(l.storedH);
        const std::uint64_t perPixel = (l.hasAlpha() ? 4 : 3) * sizeof(float) + extraBytesPerPixel;
        return pixels * perPixel + stripBytes;
    }

    std::string Take(Helper& helper, const std::string& body, std::vector<int>& fds)
    {
        const std::string damaged = "the decoder's answer was damaged";
        StripMsg strip;
        if (!Decode(body, strip))
            return damaged;
        const std::uint32_t k = strip.half;
        const std::uint64_t half = strip.halfBytes;
        const StripLayout& l = strip.layout;
        const std::int32_t y0 = strip.y0, n = strip.rows;
        if (!l.valid() || (sized && !(l == layout)) || y0 < 0 || n <= 0 || std::int64_t(y0) + n > l.storedH ||
            half > (std::uint64_t(1) << 40) || fds.size() > 1 || std::uint64_t(n) * l.rowBytes() > half)
            return damaged;
        if (!sized) {
            // Checked before anything is sized or mapped for it: a helper
            // may announce any size at all.
            DeclaredSize declared;
            declared.width = l.uprightW();
            declared.height = l.uprightH();
            declared.memoryBytes = MemoryBytes(l, fds.empty() ? 0 : 2 * half);
            std::string reason;
            try {
                if (CheckDeclaredSize(path, declared, reason) != SizeCheck::Fits)
                    return reason;
            } catch (const std::bad_alloc&) {
                outOfMemory = true;
                return "out of memory";
            }
        }
        if (!fds.empty()) {
            if (helper.strips != nullptr)
                ::munmap(const_cast<unsigned char*>(helper.strips), helper.stripBytes);
            helper.strips = nullptr;
            // Never more than the whole picture's rows (or the helper's
            // smallest buffer), in memory the helper can no longer shrink:
            // a mapping past the end of its memory would be SIGBUS here.
            const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
            const std::uint64_t most =
                std::max<std::uint64_t>(std::uint64_t(16) << 20, l.rowBytes() * std::uint64_t(l.storedH)) + page;
            const int seals = ::fcntl(fds.front(), F_GET_SEALS);
            struct stat st {};
            if (half > most || seals < 0 || (seals & (F_SEAL_SHRINK | F_SEAL_GROW)) != (F_SEAL_SHRINK | F_SEAL_GROW) ||
                ::fstat(fds.front(), &st) != 0 || !S_ISREG(st.st_mode) || std::uint64_t(st.st_size) < 2 * half)
                return damaged;
            // Mapped once per helper, so populated at once.
            void* p = ::mmap(nullptr, 2 * half, PROT_READ, MAP_SHARED | MAP_POPULATE, fds.front(), 0);
            if (p == MAP_FAILED)
                return damaged;
            helper.strips = static_cast<const unsigned char*>(p);
            helper.stripBytes = 2 * half;
        }
        if (helper.strips == nullptr || helper.stripBytes != 2 * half)
            return damaged;
        if (!sized) {
            layout = l;
            sized = true;
            try {
                filled.assign(std::size_t(layout.storedH), false);
                SizePlanesFor(layout, picture,
                              [](FloatPlane& plane, std::int32_t w, std::int32_t h) { plane.Resize(w, h); });
                FaultInPlanes(picture);
            } catch (const std::bad_alloc&) {
                outOfMemory = true;
                picture = Picture{};
                return "out of memory";
            }
        }
        // Each stored row once: a row sent twice would leave another unread.
        for (std::int32_t y = y0; y < y0 + n; ++y) {
            if (filled[std::size_t(y)])
                return damaged;
            filled[std::size_t(y)] = true;
        }
        SpreadStrip(layout, helper.strips + std::size_t(k) * half, y0, n, picture);
        rows += n;
        if (!Send(helper.sock, StripDoneMsg{k}))
            return "the decoder stopped answering";
        return {};
    }
};

// A format description the rest of the program can index by.
bool ValidFormat(const PictureFormat& f)
{
    return (f.depth == SampleDepth::UInt8 || f.depth == SampleDepth::UInt16 || f.depth == SampleDepth::Half ||
            f.depth == SampleDepth::Float) &&
           f.channels >= 1 && f.channels <= 4 && f.orientation >= 1 && f.orientation <= 8 && f.frames >= 1;
}

bool Unreadable(LoadResult& result, const std::filesystem::path& path, const std::string& reason)
{
    result.status = picture::Unreadable;
    result.message = "Cannot read " + path.string() + ": " + reason;
    result.error = FileError{.file = path, .reason = reason};
    return false;
}

bool Read(const std::filesystem::path& path, const std::string& format, Picture& picture, LoadResult& result,
          std::uint64_t extraBytesPerPixel)
{
    if (std::string reason; TakePending(path, reason))
        return Unreadable(result, path, reason);
    const ReadMsg request{path.string(), format, extraBytesPerPixel, CachedPlaneBytes()};
    Exchange answer;
    const double fileLimit = TimeLimitSeconds(FileMegabytes(path));
    StreamedRead streamed;
    streamed.path = path;
    streamed.extraBytesPerPixel = extraBytesPerPixel;
    Request(
        request, {}, fileLimit, [](double mp) { return TimeLimitSeconds(mp); }, "decoder", answer,
        [&](Helper& helper, const std::string& body, std::vector<int>& fds) {
            // Strips come only once the helper has the request.
            if (!answer.accepted)
                return std::string("the decoder's answer was damaged");
            return streamed.Take(helper, body, fds);
        });
    if (streamed.outOfMemory || answer.outOfMemory)
        throw std::bad_alloc();
    if (!answer.ok)
        return Unreadable(result, path, answer.failure);
    ReadReplyMsg reply;
    if (!Decode(answer.body, reply))
        return Unreadable(result, path, "the decoder's answer was damaged");
    if (reply.outcome == kOutOfMemory)
        throw std::bad_alloc();
    if (reply.outcome == kRefused) {
        // A refusal is a read error whatever status the helper put on it.
        if (reply.status != picture::Unreadable && reply.status != picture::TooLarge)
            return Unreadable(result, path, reply.reason.empty() ? "the decoder's answer was damaged" : reply.reason);
        // The message is made here, as the module makes it.
        result.status = reply.status;
        result.message = "Cannot read " + path.string() + ": " + reply.reason;
        result.error = FileError{.file = reply.file, .reason = std::move(reply.reason)};
        return false;
    }
    Picture& loaded = streamed.picture;
    loaded.format = std::move(reply.format);
    loaded.metadata = std::move(reply.metadata);
    if (!streamed.sized || streamed.rows != streamed.layout.storedH || !ValidFormat(loaded.format) ||
        loaded.format.hasAlpha() != streamed.layout.hasAlpha())
        return Unreadable(result, path, "the decoder's answer was damaged");
    if (streamed.layout.dividesAlpha)
        DivideOutAlpha(loaded, streamed.layout.depth);
    picture = std::move(loaded);
    return true;
}

// Shared memory for planes on their way to the encoder, kept mapped from
// one save to the next: a fresh one costs a page fault per 4 KiB on each
// side, more than the encoding of a large JPEG. One is kept (the largest
// used), and only while it is not lent out to a save in progress. It is
// sealed before any helper sees it: no size change, and no writes but
// through the program's own mapping, so that no helper, done or still
// running, can change it under the program or under the next save. Where
// the system cannot seal against writes, each save has a block of its own.
struct SharedBlock {
    int fd = -1;
    void* p = nullptr;
    std::size_t bytes = 0;
    bool reusable = false; // sealed against the helpers' writes
};

class SharedPlanes {
public:
    using Block = SharedBlock;

    // A block of at least `bytes`, mapped for writing; fd -1 when none can be had.
    static Block Take(std::size_t bytes, std::string& why)
    {
        {
            std::lock_guard lock(mutex_);
            if (kept_.fd >= 0 && kept_.bytes >= bytes) {
                Block b = kept_;
                kept_ = {};
                return b;
            }
        }
        Block b;
        b.fd = ::memfd_create("sorvane-planes", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (b.fd < 0) {
            why = std::strerror(errno);
            return {};
        }
        void* p = MAP_FAILED;
        if (::ftruncate(b.fd, off_t(bytes)) == 0)
            // Every page is written next: populated in one pass, not faulted page by page.
            p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, b.fd, 0);
        if (p == MAP_FAILED) {
            ::close(b.fd);
            why = "out of memory";
            return {};
        }
        // Future writes sealed off after our own mapping, which keeps working.
        b.reusable = ::fcntl(b.fd, F_ADD_SEALS, kSizeSeals | F_SEAL_FUTURE_WRITE) == 0;
        if (!b.reusable && ::fcntl(b.fd, F_ADD_SEALS, kSizeSeals) != 0) {
            ::munmap(p, bytes);
            ::close(b.fd);
            why = std::string("cannot seal the shared memory: ") + std::strerror(errno);
            return {};
        }
        b.p = p;
        b.bytes = bytes;
        return b;
    }

    static void Give(Block b)
    {
        std::lock_guard lock(mutex_);
        if (!b.reusable || (kept_.fd >= 0 && kept_.bytes >= b.bytes)) {
            Release(b);
            return;
        }
        Release(kept_);
        kept_ = b;
    }

private:
    static void Release(Block& b)
    {
        if (b.fd < 0)
            return;
        ::munmap(b.p, b.bytes);
        ::close(b.fd);
        b = {};
    }

    static inline std::mutex mutex_;
    static inline Block kept_;
};

// Whether every sample of the plane is one of the whole numbers 0..255
// (not -0, not NaN), so that a byte gives it back bit for bit. Stops at the
// first that is not.
bool WholeBytes(const FloatPlane& plane)
{
    const std::size_t n = plane.count();
    std::atomic<bool> whole{true};
    SpreadOverThreads(SpreadThreads(n * sizeof(float)), [&](unsigned part, unsigned parts) {
        const float* d = plane.data.get();
        constexpr std::size_t kRun = 4096;
        for (std::size_t i = n * part / parts, to = n * (part + 1) / parts;
             i < to && whole.load(std::memory_order_relaxed);) {
            bool all = true;
            for (const std::size_t end = std::min(to, i + kRun); i < end; ++i) {
                const float v = d[i];
                const float back = float(std::uint8_t(v >= 0.0f && v <= 255.0f ? v : 0.0f));
                all &= std::memcmp(&back, &v, sizeof v) == 0;
            }
            if (!all)
                whole.store(false, std::memory_order_relaxed);
        }
    });
    return whole.load();
}

bool Encode(int fd, const std::string& format, const EncodeRequest& request, std::string& why)
{
    const FloatPlane& red = *request.red;
    const std::int32_t w = red.width, h = red.height;
    const bool withAlpha =
        request.alpha != nullptr && !request.alpha->empty() && request.alpha->width == w && request.alpha->height == h;
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    const std::size_t pixels = CheckedElementCount(std::uint64_t(w), std::uint64_t(h), sizeof(float));
    const auto pages = [&](std::size_t bytes) { return (bytes + page - 1) / page * page; };
    const FloatPlane* planes[] = {request.red, request.green, request.blue, request.alpha};
    const int count = withAlpha ? 4 : 3;
    // A plane of whole numbers 0..255 (every 8-bit picture's outputs once
    // saved through the 8-bit rule, and its planes as loaded) goes as bytes,
    // a quarter of its floats and the same samples to the encoder. A grey
    // picture's encoder reads only its first plane, which the others share.
    EncodeMsg order;
    const bool grey = request.source->grey();
    std::size_t total = 0;
    for (int i = 0; i < count; ++i) {
        if (grey && (i == 1 || i == 2)) {
            order.planeAt[i] = order.planeAt[0];
            continue;
        }
        const bool asBytes = i < 3 && WholeBytes(*planes[i]);
        if (asBytes)
            order.bytePlanes |= 1u << i;
        order.planeAt[i] = total;
        total += pages(pixels * (asBytes ? 1 : sizeof(float)));
    }
    if (grey)
        order.bytePlanes |= (order.bytePlanes & 1u) != 0 ? 6u : 0u;
    // The planes copied once into shared memory the helper maps.
    SharedPlanes::Block block = SharedPlanes::Take(total, why);
    if (block.fd < 0)
        return false;
    const int shared = block.fd;
    std::size_t copied = 0;
    for (int i = 0; i < count; ++i)
        copied += pixels * order.SampleBytes(i);
    SpreadOverThreads(SpreadThreads(copied), [&](unsigned part, unsigned parts) {
        for (int i = 0; i < count; ++i) {
            if (grey && (i == 1 || i == 2))
                continue;
            const std::size_t from = pixels * part / parts, to = pixels * (part + 1) / parts;
            char* at = static_cast<char*>(block.p) + order.planeAt[i];
            const float* samples = planes[i]->data.get();
            if (order.SampleBytes(i) == 1) {
                auto* bytes = reinterpret_cast<std::uint8_t*>(at);
                for (std::size_t k = from; k < to; ++k)
                    bytes[k] = std::uint8_t(samples[k]);
            } else {
                std::memcpy(at + from * sizeof(float), samples + from, (to - from) * sizeof(float));
            }
        }
    });

    order.format = format;
    order.depth = request.depth;
    order.source = *request.source;
    order.metadata = *request.metadata;
    order.jpegQuality = request.options->jpegQuality;
    order.webpQuality = request.options->webpQuality;
    order.tiffCompression = request.options->tiffCompression;
    order.pngLevel = request.options->pngLevel;
    order.width = w;
    order.height = h;
    order.withAlpha = withAlpha;
    order.totalBytes = total;
    order.cachedPlaneBytes = CachedPlaneBytes();
    Exchange answer;
    Request(order, {fd, shared}, TimeLimitSeconds(double(w) * double(h) / 1e6), {}, "encoder", answer);
    SharedPlanes::Give(block);
    if (answer.outOfMemory)
        throw std::bad_alloc();
    if (!answer.ok) {
        why = answer.failure;
        return false;
    }
    EncodeReplyMsg reply;
    if (!Decode(answer.body, reply)) {
        why = "the encoder's answer was damaged";
        return false;
    }
    if (reply.outcome == kOutOfMemory)
        throw std::bad_alloc();
    why = std::move(reply.why);
    return reply.outcome == kDone;
}

const Interface kForwarding{kInterfaceVersion, &ConnectNothing, &ListFormats, &Recognise, &Read, &Encode};

} // namespace

namespace {

// SORVANE_FORMAT_TIME_LIMIT in seconds, 0 when not set.
double ForcedTimeLimit()
{
    if (const char* forced = std::getenv("SORVANE_FORMAT_TIME_LIMIT"); forced != nullptr && *forced != '\0') {
        const double seconds = std::strtod(forced, nullptr);
        if (seconds > 0 && std::isfinite(seconds))
            return seconds;
    }
    return 0.0;
}

} // namespace

double TimeLimitSeconds(double megapixels)
{
    if (const double forced = ForcedTimeLimit(); forced > 0)
        return forced;
    // Far beyond what any working codec takes (a 24-megapixel JPEG decodes
    // in under half a second), yet a hang ends within a minute or so; never
    // past the longest wait, whatever size the file or the helper claims.
    return std::min(20.0 + 1.0 * std::max(0.0, megapixels), helper::kLongestWaitSeconds);
}

double StartTimeLimitSeconds()
{
    // Loading the codec libraries from a cold disk can take a while.
    const double forced = ForcedTimeLimit();
    return forced > 0 ? forced : 120.0;
}

const Interface* HelperForwardingForTest()
{
    return &kForwarding;
}

std::vector<int> IdleHelperProcesses()
{
    return helper::IdlePids();
}

void DropReadBuffers() noexcept
{
    helper::DropIdleStripPages();
}

const Interface* StartHelpers(const std::filesystem::path& helper, const std::filesystem::path& module,
                              std::string& error)
{
    // Called by FormatModule.cpp's loader until a start succeeds.
    g_formats.clear();
    helper::StartPool(helper, module);
    Exchange answer;
    Request(ListFormatsMsg{}, {}, TimeLimitSeconds(0), {}, "format helper", answer);
    // Out of memory while the helper starts or lists its formats is that, not a module missing.
    if (answer.outOfMemory)
        throw std::bad_alloc();
    if (!answer.ok) {
        error = answer.failure;
        return nullptr;
    }
    FormatListMsg list;
    if (!Decode(answer.body, list)) {
        error = "the format helper's list of formats was damaged";
        return nullptr;
    }
    g_formats = std::move(list.formats);
    return &kForwarding;
}

} // namespace sorvane::formats
