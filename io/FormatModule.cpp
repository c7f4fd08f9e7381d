#include "io/FormatModule.h"

#include "io/FormatHelper.h"
#include "io/HelperProtocol.h"

#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#ifndef SORVANE_FORMAT_MODULE_LIBDIR
#define SORVANE_FORMAT_MODULE_LIBDIR "lib"
#endif

namespace sorvane::formats {

namespace {

// The loaded module, or the reason of the last attempt. An attempt that
// fails is no verdict on the run: the next picture tries again (a helper
// that could not start, a module being installed meanwhile).
struct Loader {
    std::mutex mutex; // held by the one thread loading
    std::atomic<const Interface*> module{nullptr};
    bool tried = false;
    std::string error;
    bool outOfMemory = false; // why the last attempt failed
    std::atomic<Isolation> isolation{Isolation::Helper};
    std::mutex preloadMutex;
    std::thread preload;

    ~Loader()
    {
        // A preload still running at exit must not outlive the process's
        // static objects.
        std::lock_guard lock(preloadMutex);
        // Destroying a std::thread that is still joinable terminates the process.
        if (preload.joinable())
            preload.join();
    }
};

Loader& State()
{
    static Loader loader;
    return loader;
}

// The folder of the program (or the Python extension) this code is part of,
// as the kernel knows it: the running executable by /proc/self/exe, never by
// the name it was started with (a bare name would be looked up in the
// current folder), or the shared object by the absolute path it was loaded
// from. Empty when neither can be had.
std::filesystem::path OwnFolder()
{
    Dl_info info{};
    link_map* map = nullptr;
    std::error_code ec;
    if (::dladdr1(reinterpret_cast<void*>(&Module), &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) != 0 &&
        map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0') {
        const std::filesystem::path self(map->l_name);
        if (!self.is_absolute())
            return {};
        const std::filesystem::path real = std::filesystem::canonical(self, ec);
        return ec ? std::filesystem::path() : real.parent_path();
    }
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec || !exe.is_absolute() ? std::filesystem::path() : exe.parent_path();
}

// The build tree the program runs from: the nearest folder above it, a few
// levels up at most, that holds CMake's cache (nobody else can write there).
std::filesystem::path BuildTreeOf(const std::filesystem::path& own)
{
    std::filesystem::path folder = own;
    for (int up = 0; up < 4 && !folder.empty(); ++up) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(folder / "CMakeCache.txt", ec))
            return folder;
        if (folder == folder.parent_path())
            break;
        folder = folder.parent_path();
    }
    return {};
}

// Where the module may be, in order: beside the program, where an install
// puts it relative to the program, and in the build tree the program was
// built in. Never the current folder, never a path compiled in. An empty
// list with `refusal` set when SORVANE_FORMAT_MODULE is not an absolute path.
std::vector<std::filesystem::path> Candidates(std::string* refusal = nullptr)
{
    std::vector<std::filesystem::path> places;
    if (const char* forced = std::getenv("SORVANE_FORMAT_MODULE"); forced != nullptr && *forced != '\0') {
        // A relative name would make the helper beside it come from wherever
        // the program happens to be started.
        if (std::filesystem::path(forced).is_absolute())
            return {forced};
        if (refusal != nullptr)
            *refusal = std::string("SORVANE_FORMAT_MODULE must be an absolute path, got '") + forced + "'";
        return {};
    }
    const std::filesystem::path own = OwnFolder();
    if (own.empty())
        return places;
    places.push_back(own / kModuleFileName);
    // An installed program: <prefix>/bin beside <prefix>/<libdir>/sorvane,
    // wherever the prefix was moved.
    if (const std::filesystem::path libdir(SORVANE_FORMAT_MODULE_LIBDIR); libdir.is_relative())
        places.push_back(own.parent_path() / libdir / "sorvane" / kModuleFileName);
    if (const std::filesystem::path tree = BuildTreeOf(own); !tree.empty())
        places.push_back(tree / "lib" / kModuleFileName);
    return places;
}

// The helper program that runs `module`: the one built and installed beside
// it, or the one SORVANE_FORMAT_HELPER names (the tests name theirs, which
// has the faults they provoke built in), an absolute path as the module's.
std::filesystem::path HelperFor(const std::filesystem::path& module, bool& named)
{
    const char* forced = std::getenv("SORVANE_FORMAT_HELPER");
    named = forced != nullptr && *forced != '\0';
    return named ? std::filesystem::path(forced) : module.parent_path() / wire::kHelperFileName;
}

// One attempt, with the loader's mutex held. Throws std::bad_alloc when
// memory ran out, here or in the helper starting.
void LoadOnce(Loader& state)
{
    std::string reasons;
    if (const char* inProcess = std::getenv("SORVANE_FORMATS_IN_PROCESS");
        inProcess != nullptr && std::string(inProcess) == "1")
        state.isolation.store(Isolation::InProcess);
    const auto places = Candidates(&reasons);
    for (const std::filesystem::path& candidate : places) {
        std::error_code ec;
        if (!std::filesystem::exists(candidate, ec))
            continue;
        bool named = false;
        const std::filesystem::path helper = HelperFor(candidate, named);
        const bool helperThere = std::filesystem::exists(helper, ec);
        if (state.isolation.load() == Isolation::Helper && named && !helper.is_absolute()) {
            reasons = "SORVANE_FORMAT_HELPER must be an absolute path, got '" + helper.string() + "'";
            break;
        }
        if (state.isolation.load() == Isolation::Helper && named && !helperThere) {
            // Never the codecs in this process instead of the helper asked for.
            reasons = "the format helper " + helper.string() + " named by SORVANE_FORMAT_HELPER does not exist";
            break;
        }
        if (state.isolation.load() == Isolation::Helper && helperThere) {
            const Interface* forwarding = StartHelpers(helper, candidate, reasons);
            if (forwarding == nullptr)
                break;
            state.module.store(forwarding, std::memory_order_release);
            return;
        }
        state.isolation.store(Isolation::InProcess);
        if (!ModuleLoadFits())
            throw std::bad_alloc();
        void* handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = ::dlerror();
            if (LoaderOutOfMemory(why))
                throw std::bad_alloc();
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
        state.module.store(table, std::memory_order_release);
        return;
    }
    if (reasons.empty()) {
        reasons = "not found";
        for (std::size_t i = 0; i < places.size(); ++i)
            reasons += (i == 0 ? " (looked for " : ", ") + places[i].string();
        if (!places.empty())
            reasons += ")";
    }
    state.error = std::string("the picture-format module ") + kModuleFileName + " could not be loaded: " + reasons;
}

// An attempt whose outcome, out of memory included, is kept for the thread
// that asked (never thrown here: the attempt may run on the preload thread).
void Load(Loader& state)
{
    state.tried = true;
    state.outOfMemory = false;
    state.error.clear();
    try {
        LoadOnce(state);
        return;
    } catch (const std::bad_alloc&) {
        state.outOfMemory = true;
    } catch (const std::exception& e) {
        state.error = std::string("the picture-format module ") + kModuleFileName + " could not be loaded: " + e.what();
        return;
    }
    try {
        state.error =
            std::string("the picture-format module ") + kModuleFileName + " could not be loaded: out of memory";
    } catch (const std::bad_alloc&) {
        state.error.clear(); // outOfMemory says it
    }
}

} // namespace

const Interface* Module()
{
    Loader& state = State();
    if (const Interface* module = state.module.load(std::memory_order_acquire))
        return module;
    std::lock_guard lock(state.mutex);
    if (state.module.load(std::memory_order_acquire) == nullptr)
        Load(state);
    return state.module.load(std::memory_order_acquire);
}

Result<const Interface*> ModuleForPicture()
{
    Loader& state = State();
    if (const Interface* module = state.module.load(std::memory_order_acquire))
        return module;
    bool outOfMemory = false;
    PictureError error;
    {
        std::lock_guard lock(state.mutex);
        if (state.module.load(std::memory_order_acquire) == nullptr)
            Load(state);
        if (const Interface* module = state.module.load(std::memory_order_acquire))
            return module;
        // This attempt's outcome, not a later one of another thread.
        outOfMemory = state.outOfMemory;
        if (!outOfMemory)
            error.reason = state.error;
    }
    if (outOfMemory)
        throw std::bad_alloc();
    return error;
}

std::string LoadError()
{
    Loader& state = State();
    {
        std::lock_guard lock(state.mutex);
        if (state.module.load() != nullptr)
            return {};
        if (state.tried)
            return state.error;
    }
    Module();
    std::lock_guard lock(state.mutex);
    return state.error;
}

bool ModuleLoaded()
{
    return State().module.load() != nullptr;
}

void ChooseIsolation(Isolation isolation)
{
    if (!ModuleLoaded())
        State().isolation.store(isolation);
}

Isolation CurrentIsolation()
{
    return State().isolation.load();
}

bool WillRunInHelper()
{
    if (ModuleLoaded())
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
    if (state.preload.joinable() || ModuleLoaded())
        return;
    try {
        state.preload = std::thread([] {
            // Whatever stops it is the first picture's to meet: it tries again.
            try {
                Module();
            } catch (...) {
            }
        });
    } catch (const std::system_error&) {
        // No thread to spare: the first picture that needs the module loads it.
    }
}

} // namespace sorvane::formats
