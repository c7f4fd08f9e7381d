#pragma once

// Helpers that outlive their program for a while, so that a script running
// the tool once per file does not load every codec library each time. A
// helper whose program has ended between requests waits on a socket of the
// user's own in $XDG_RUNTIME_DIR for the next program, which connects,
// checks that its peer is of its own user, and hands over its current
// folder and its stderr; from then on the helper is that program's alone,
// as if just started (and no longer found by others). Only a program of the
// same user, build and surroundings (environment, limits, credentials,
// namespaces: everything a helper inherits) finds it: all of that is in the
// socket's name.

#include <filesystem>
#include <string>

namespace sorvane::formats::helper {

// How long a helper waits for the next program after the last one it served:
// SORVANE_HELPER_LINGER seconds (0: never left behind), 30 by default, an
// hour at most.
double LingerSeconds();

// $XDG_RUNTIME_DIR/sorvane, opened without following a link at either
// level, and only when both are the user's own and closed to everyone else
// (made so when `create` and missing); -1 otherwise.
int OpenSessionFolder(bool create);

// A path to `name` in the folder open at `folder` that goes through the
// descriptor rather than the folder's name again.
std::string InFolder(int folder, const std::string& name);

// The name this process's helpers would share, from the helper and module
// files and what a helper started now would inherit; 16 hex digits.
std::string SessionKey(const std::filesystem::path& helper, const std::filesystem::path& module);

// A name SessionKey makes (and nothing that could leave the folder).
bool ValidSessionKey(const std::string& key);

std::string SocketName(const std::string& key);
std::string LockName(const std::string& key);

} // namespace sorvane::formats::helper
