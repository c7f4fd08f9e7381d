// The idle format helpers that requests take one from and give back to.

#include "io/HelperInternals.h"
#include "io/HelperSession.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

namespace sorvane::formats::helper {
namespace {

class Pool {
public:
    Pool(std::filesystem::path helper, std::filesystem::path module)
        : helper_(std::move(helper)), module_(std::move(module))
    {
    }

    // A helper from the pool or a fresh one; null with `error` (and
    // `outOfMemory` where that was why) when none could be started.
    std::unique_ptr<Helper> Take(std::string& error, bool& outOfMemory)
    {
        for (;;) {
            std::unique_ptr<Helper> h;
            {
                std::lock_guard lock(mutex_);
                if (idle_.empty())
                    break;
                h = std::move(idle_.back());
                idle_.pop_back();
            }
            // An idle helper says nothing: a readable or closed socket, or an
            // exit status, means it died meanwhile (killed from outside).
            pollfd p[2] = {{h->sock, POLLIN | POLLRDHUP, 0}, {h->pidfd, POLLIN, 0}};
            int status = 0;
            const bool quiet = ::poll(p, h->pidfd >= 0 ? 2 : 1, 0) == 0;
            const pid_t reaped = h->pid > 0 ? ::waitpid(h->pid, &status, WNOHANG) : 0;
            if (quiet && reaped == 0)
                return h;
            if (reaped == h->pid)
                h->pid = -1; // the destructor kills and reaps the others
        }
        // One an earlier program left waiting saves loading the codecs;
        // none, or any doubt about it, and a fresh one is started.
        std::string key;
        if (LingerSeconds() > 0) {
            key = SessionKey(helper_, module_);
            if (std::unique_ptr<Helper> h = Connect(key))
                return h;
        }
        return Spawn(helper_, module_, key, error, outOfMemory);
    }

    void Give(std::unique_ptr<Helper> h)
    {
        std::lock_guard lock(mutex_);
        idle_.push_back(std::move(h));
    }

    void DropStripPages() noexcept
    {
        std::lock_guard lock(mutex_);
        for (const auto& h : idle_)
            if (h->strips != nullptr)
                ::madvise(const_cast<unsigned char*>(h->strips), h->stripBytes, MADV_DONTNEED);
    }

    void LetIdleGo()
    {
        std::lock_guard lock(mutex_);
        for (auto& h : idle_) {
            ::close(h->sock);
            h->sock = -1;
            if (h->pidfd >= 0)
                ::close(h->pidfd);
            h->pidfd = -1;
            h->pid = -1; // left to end on its own
        }
        idle_.clear();
    }

    std::vector<int> IdlePids()
    {
        std::lock_guard lock(mutex_);
        std::vector<int> pids;
        for (const auto& h : idle_)
            pids.push_back(h->pid > 0 ? h->pid : h->sessionPid);
        return pids;
    }

private:
    std::filesystem::path helper_, module_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Helper>> idle_;
};

// Never destroyed: the helpers see their sockets close when the process ends.
Pool* g_pool = nullptr;

} // namespace

std::unique_ptr<Helper> TakeHelper(std::string& error, bool& outOfMemory)
{
    return g_pool->Take(error, outOfMemory);
}

void GiveBack(std::unique_ptr<Helper> h)
{
    g_pool->Give(std::move(h));
}

void StartPool(const std::filesystem::path& helperPath, const std::filesystem::path& modulePath)
{
    // Again after a start that failed: nothing uses the old pool then.
    delete g_pool;
    g_pool = new Pool(helperPath, modulePath);
}

void AdoptForTest(int sock)
{
    auto h = std::make_unique<Helper>();
    h->sock = sock;
    g_pool->Give(std::move(h));
}

std::vector<int> IdlePids()
{
    return g_pool != nullptr ? g_pool->IdlePids() : std::vector<int>{};
}

void DropIdleStripPages() noexcept
{
    if (g_pool != nullptr)
        g_pool->DropStripPages();
}

void LetIdleGoForTest()
{
    if (g_pool != nullptr)
        g_pool->LetIdleGo();
}

} // namespace sorvane::formats::helper
