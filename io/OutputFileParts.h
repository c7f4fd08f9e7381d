#pragma once

// What the staging of outputs shares with the path checks and the temporary registry; not for other callers.

#include <filesystem>
#include <string>
#include <sys/stat.h>

namespace sorvane::output {

// "<verb>: <the system's reason>"; throws std::bad_alloc for ENOMEM.
std::string Reason(const char* verb, int error);

// The file a destination stands for: symbolic links followed, also to a
// target that does not exist yet.
struct Destination {
    std::filesystem::path path;
    bool exists = false;
    struct stat info {};
};

// The destination with its symbolic links followed, under the rules of
// MayFollow; false with `reason` for anything that is not a regular file
// or a free name.
bool ResolveDestination(const std::filesystem::path& given, Destination& d, std::string& reason);

// The destination's folder, opened for reading so that it can be fsynced
// (a descriptor opened as a path only cannot be): a folder we may write to
// but not list is refused, since its new names could not be made durable.
int OpenFolder(const std::filesystem::path& destination, std::string& reason);

// Without StartSignalWatcher in main, the first temporary starts the watcher.
// Should that fail, temporaries are still removed on every error path.
void EnsureWatcher();

// Holds the registry while a temporary is created and registered, or
// renamed and unregistered, so that the watcher sees all or nothing.
class RegistryHeld {
public:
    RegistryHeld();
    ~RegistryHeld();
    RegistryHeld(const RegistryHeld&) = delete;
    RegistryHeld& operator=(const RegistryHeld&) = delete;
};

// With the registry held.
int RegisterTemporary(int dirfd, const std::string& name);

// With the registry held.
void UnregisterTemporary(int slot);

// A short hidden name, independent of the destination's so that it always fits.
std::string TemporaryName();

} // namespace sorvane::output
