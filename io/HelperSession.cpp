/*
 * Works out where a lingering helper can be found and which programs may share it. SessionKey
 * folds the helper and module files and the process's inheritable surroundings into one 64-bit
 * hash, and SocketName and LockName turn the resulting hex key into file names. OpenSessionFolder
 * yields a descriptor of the private folder, and InFolder builds paths through that descriptor,
 * which must therefore stay open while they are used. Nothing is cached: environment, limits and
 * /proc are read afresh on each call.
 */
#include "io/HelperSession.h"

#include "io/HelperMessages.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

extern char** environ;

namespace sorvane::formats::helper {

// Unset or empty means the default, but text that is not wholly a positive finite number means 0,
// so a typo turns lingering off: "10s" gives 0, "inf" gives 0, "7200" is cut to 3600.
double LingerSeconds()
{
    const char* said = std::getenv("SORVANE_HELPER_LINGER");
    if (said == nullptr || *said == '\0')
        return 30.0;
    char* end = nullptr;
    const double seconds = std::strtod(said, &end);
    if (end == said || *end != '\0' || !std::isfinite(seconds) || seconds <= 0)
        return 0.0;
    return std::min(seconds, 3600.0);
}

namespace {

// A folder of ours alone: a link, someone else's, or one others may enter
// is never used.
bool Private(int fd)
{
    // Asks the descriptor, not a path, so the answer holds for the very folder later calls use.
    // Any group or other bit fails: 0700 passes, 0710 does not.
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

class Hash {
public:
    void Add(const void* p, std::size_t n)
    {
        const auto* b = static_cast<const unsigned char*>(p);
        for (std::size_t i = 0; i < n; ++i) {
            h_ ^= b[i];
            h_ *= 0x100000001b3ULL;
        }
        // Fields apart: "ab"+"c" is not "a"+"bc".
        h_ ^= 0xff;
        h_ *= 0x100000001b3ULL;
    }
    void Add(const std::string& s) { Add(s.data(), s.size()); }
    // Hashes the raw bytes of v, so T must be a plain value without padding or pointers; padding
    // could differ between equal values.
    template <typename T>
    void AddValue(const T& v)
    {
        Add(&v, sizeof v);
    }
    std::uint64_t value() const { return h_; }

private:
    std::uint64_t h_ = 0xcbf29ce484222325ULL;
};

// A file that cannot be opened gives an empty string, so SessionKey still gets a key.
std::string FileText(const char* path)
{
    std::ifstream f(path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Uses identity, size and modification time instead of reading the contents, so a rebuilt or
// replaced file changes the key cheaply. A file that cannot be examined adds its path alone.
void AddFile(Hash& h, const std::filesystem::path& path)
{
    struct stat st {};
    h.Add(path.string());
    if (::stat(path.c_str(), &st) == 0) {
        h.AddValue(st.st_dev);
        h.AddValue(st.st_ino);
        h.AddValue(st.st_size);
        h.AddValue(st.st_mtim.tv_sec);
        h.AddValue(st.st_mtim.tv_nsec);
    }
}

} // namespace

int OpenSessionFolder(bool create)
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/')
        return -1;
    const int base = ::open(runtime, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (base < 0)
        return -1;
    if (!Private(base)) {
        ::close(base);
        return -1;
    }
    // An existing entry is accepted here because its type, owner and mode are checked after it is
    // opened below.
    if (create && ::mkdirat(base, "sorvane", 0700) != 0 && errno != EEXIST) {
        ::close(base);
        return -1;
    }
    // Opened relative to the checked base, so renaming or replacing the runtime path in between
    // cannot lead elsewhere. The caller must close the descriptor returned.
    const int folder = ::openat(base, "sorvane", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(base);
    if (folder >= 0 && !Private(folder)) {
        ::close(folder);
        return -1;
    }
    return folder;
}

std::string InFolder(int folder, const std::string& name)
{
    return "/proc/self/fd/" + std::to_string(folder) + "/" + name;
}

std::string SessionKey(const std::filesystem::path& helper, const std::filesystem::path& module)
{
    Hash h;
    h.AddValue(wire::kWireVersion);
    AddFile(h, helper);
    AddFile(h, module);
    // The environment, in any order, but for what changes from one run to
    // the next and no codec reads: the shell's names for the current folder
    // (which goes with every program) and the counters of job runners and
    // timers.
    static const char* const kPerRun[] = {
        "PWD=", "OLDPWD=", "_=", "PARALLEL_SEQ=", "PARALLEL_JOBSLOT=", "HYPERFINE_RANDOMIZED_ENVIRONMENT_OFFSET="};
    std::vector<std::string> names;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // Each listed name ends in "=", so the prefix test drops "PWD=/tmp" but keeps "PWDX=1".
        if (std::none_of(std::begin(kPerRun), std::end(kPerRun),
                         [&](const char* name) { return entry.rfind(name, 0) == 0; }))
            names.push_back(entry);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& n : names)
        h.Add(n);
    for (int r = 0; r < RLIM_NLIMITS; ++r) {
        // Zeroed first, so a limit that cannot be read adds zeros and not stray stack bytes, which
        // would vary the key.
        rlimit l{};
        ::getrlimit(__rlimit_resource(r), &l);
        h.AddValue(l.rlim_cur);
        h.AddValue(l.rlim_max);
    }
    errno = 0;
    h.AddValue(::getpriority(PRIO_PROCESS, 0));
    // Credentials, capabilities, the processors and memory nodes allowed,
    // the umask, seccomp: all in the status lines.
    std::istringstream status(FileText("/proc/self/status"));
    for (std::string line; std::getline(status, line);) {
        // Only these lines are hashed: others, such as the process id and memory use, differ
        // between processes and would keep two programs from ever sharing a key.
        static const char* const kKept[] = {"Umask:",
                                            "Uid:",
                                            "Gid:",
                                            "Groups:",
                                            "CapInh:",
                                            "CapPrm:",
                                            "CapEff:",
                                            "CapBnd:",
                                            "CapAmb:",
                                            "NoNewPrivs:",
                                            "Seccomp:",
                                            "Cpus_allowed_list:",
                                            "Mems_allowed_list:"};
        for (const char* k : kKept)
            if (line.rfind(k, 0) == 0)
                h.Add(line);
    }
    h.Add(FileText("/proc/self/cgroup"));
    h.Add(FileText("/proc/self/oom_score_adj"));
    for (const char* ns : {"/proc/self/ns/mnt", "/proc/self/ns/user", "/proc/self/ns/net", "/proc/self/ns/pid",
                           "/proc/self/ns/ipc", "/proc/self/ns/uts", "/proc/self/root"}) {
        // stat follows these links, so device and inode identify the namespace or root folder
        // itself.
        struct stat st {};
        if (::stat(ns, &st) == 0) {
            h.AddValue(st.st_dev);
            h.AddValue(st.st_ino);
        }
    }
    char text[17];
    // Zero-padded to the fixed length ValidSessionKey demands: 0x1f becomes "000000000000001f",
    // and the 17th byte holds the terminator.
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h.value()));
    return text;
}

bool ValidSessionKey(const std::string& key)
{
    // Lower case only, matching what SessionKey prints; "/" and "." are refused with everything
    // else.
    return key.size() == 16 &&
           std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string SocketName(const std::string& key)
{
    return "helper-" + key + ".sock";
}
std::string LockName(const std::string& key)
{
    return "helper-" + key + ".lock";
}

} // namespace sorvane::formats::helper
