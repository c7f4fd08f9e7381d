#pragma once

// The helper's side of io/HelperSession.h: waiting, once its program is
// gone, for the next one.

#include <string>

namespace sorvane::formats {

// Called when the program has closed its socket while nothing was being
// served. Unless another helper waits under `key` already (or lingering is
// off, or the folder is not private), listens under `key` for the next
// program for the linger time. True once one has connected: its socket is
// the helper's socket, its stderr pipe is stderr, its current folder is
// the current folder, and a signal that ends the helper is written to a
// pipe of its own first. False when none came, or this helper cannot wait:
// it then ends.
bool AwaitNextProgram(const std::string& key);

} // namespace sorvane::formats
