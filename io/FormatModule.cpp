#include "io/FormatModule.h"

#include "io/FormatHelper.h"
#include "io/HelperProtocol.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#ifndef SORVANE_FORMAT_MODULE_BUILD_DIR
#define SORVANE_FORMAT_MODULE_BUILD_DIR ""
#endif
#ifndef SORVANE_FORMAT_MODULE_INSTALL_DIR
#define SORVANE_FORMAT_MODULE_INSTALL_DIR ""
#endif
#ifndef SORVANE_FORMAT_MODULE_LIBDIR
#define SORVANE_FORMAT_MODULE_LIBDIR "lib"
#endif

namespace sorvane::formats {

namespace {

struct Loader {
    std::once_flag once;
    const Interface* module = nullptr;
    std::string error;
    std::atomic<bool> loaded{false};
    std::atomic<Isolation> isolation{Isolation::Helper};
    std::mutex preloadMutex;
    std::thread preload;

    ~Loader()
    {
        // A preload still running at exit must not outlive the process's
        // static objects.
        std::lock_guard lock(preloadMutex);
        if (preload.joinable())
            preload.join();
    }
};

Loader& State()
{
    static Loader loader;
    return loader;
}

// The folder of the program (or the Python extension) this code is part of.
std::filesystem::path OwnFolder()
{
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&Module), &info) != 0 && info.dli_fname != nullptr &&
        info.dli_fname[0] != '\0') {
        std::error_code ec;
        const std::filesystem::path self = std::filesystem::canonical(info.dli_fname, ec);
        if (!ec)
            return self.parent_path();
    }
    return {};
}

// Where the module may be, in order: beside the program, where an install
// puts it, and in the build tree.
std::vector<std::filesystem::path> Candidates()
{
    std::vector<std::filesystem::path> places;
    if (const char* forced = std::getenv("SORVANE_FORMAT_MODULE"); forced != nullptr && *forced != '\0')
        return {forced};
    const std::filesystem::path own = OwnFolder();
    if (!own.empty()) {
        places.push_back(own / kModuleFileName);
        // An installed program: <prefix>/bin beside <prefix>/<libdir>/sorvane,
        // wherever the prefix was moved.
        places.push_back(own.parent_path() / SORVANE_FORMAT_MODULE_LIBDIR / "sorvane" / kModuleFileName);
    }
    for (const char* dir : {SORVANE_FORMAT_MODULE_INSTALL_DIR, SORVANE_FORMAT_MODULE_BUILD_DIR})
        if (*dir != '\0')
            places.push_back(std::filesystem::path(dir) / kModuleFileName);
    return places;
}

// The helper program that runs `module`: the one built and installed beside
// it, or the one SORVANE_FORMAT_HELPER names (the tests name theirs, which
// has the faults they provoke built in).
std::filesystem::path HelperFor(const std::filesystem::path& module, bool& named)
{
    const char* forced = std::getenv("SORVANE_FORMAT_HELPER");
    named = forced != nullptr && *forced != '\0';
    return named ? std::filesystem::path(forced) : module.parent_path() / wire::kHelperFileName;
}

void Load(Loader& state)
{
    std::string reasons;
    if (const char* inProcess = std::getenv("SORVANE_FORMATS_IN_PROCESS");
        inProcess != nullptr && std::string(inProcess) == "1")
        state.isolation.store(Isolation::InProcess);
    for (const std::filesystem::path& candidate : Candidates()) {
        std::error_code ec;
        if (!std::filesystem::exists(candidate, ec))
            continue;
        bool named = false;
        const std::filesystem::path helper = HelperFor(candidate, named);
        const bool helperThere = std::filesystem::exists(helper, ec);
        if (state.isolation.load() == Isolation::Helper && named && !helperThere) {
            // Never the codecs in this process instead of the helper asked for.
            reasons = "the format helper " + helper.string() + " named by SORVANE_FORMAT_HELPER does not exist";
            break;
        }
        if (state.isolation.load() == Isolation::Helper && helperThere) {
            const Interface* forwarding = StartHelpers(helper, candidate, reasons);
            if (forwarding == nullptr)
                break;
            state.module = forwarding;
            state.loaded.store(true);
            return;
        }
        state.isolation.store(Isolation::InProcess);
        void* handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = ::dlerror();
            reasons = why != nullptr ? why : "cannot be loaded";
            break;
        }
        using Entry = const Interface* (*)();
        const auto entry = reinterpret_cast<Entry>(::dlsym(handle, kEntryPoint));
        const Interface* table = entry != nullptr ? entry() : nullptr;
        if (table == nullptr || table->version != kInterfaceVersion) {
            reasons = candidate.string() + " is not a module of this version of the program";
            ::dlclose(handle);
            break;
        }
        static const Host host{[](FloatPlane& plane, std::int32_t w, std::int32_t h) { plane.Resize(w, h); },
                               &CachedPlaneBytes, nullptr, nullptr};
        table->connect(host);
        // Never unloaded: metadata it created may live as long as the process.
        state.module = table;
        state.loaded.store(true);
        return;
    }
    if (reasons.empty()) {
        reasons = "not found";
        const auto places = Candidates();
        for (std::size_t i = 0; i < places.size(); ++i)
            reasons += (i == 0 ? " (looked for " : ", ") + places[i].string();
        if (!places.empty())
            reasons += ")";
    }
    state.error = std::string("the picture-format module ") + kModuleFileName + " could not be loaded: " + reasons;
}

} // namespace

const Interface* Module()
{
    Loader& state = State();
    std::call_once(state.once, [&] { Load(state); });
    return state.module;
}

const std::string& LoadError()
{
    Module();
    return State().error;
}

bool ModuleLoaded() { return State().loaded.load(); }

void ChooseIsolation(Isolation isolation)
{
    if (!State().loaded.load())
        State().isolation.store(isolation);
}

Isolation CurrentIsolation() { return State().isolation.load(); }

bool WillRunInHelper()
{
    if (State().loaded.load())
        return CurrentIsolation() == Isolation::Helper;
    if (const char* inProcess = std::getenv("SORVANE_FORMATS_IN_PROCESS");
        (inProcess != nullptr && std::string(inProcess) == "1") || CurrentIsolation() != Isolation::Helper)
        return false;
    // As Load decides: the first module found, with its helper beside it.
    for (const std::filesystem::path& candidate : Candidates()) {
        std::error_code ec;
        bool named = false;
        if (std::filesystem::exists(candidate, ec))
            return std::filesystem::exists(HelperFor(candidate, named), ec);
    }
    return false;
}

void PreloadInBackground()
{
    Loader& state = State();
    std::lock_guard lock(state.preloadMutex);
    if (state.preload.joinable() || state.loaded.load())
        return;
    try {
        state.preload = std::thread([] { Module(); });
    } catch (const std::system_error&) {
        // No thread to spare: the first picture that needs the module loads it.
    }
}

} // namespace sorvane::formats
