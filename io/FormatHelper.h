#pragma once

// The picture-format module run in helper processes of our own
// (sorvane-formats-helper), so that a codec that crashes or hangs cannot take
// the program down: the program loses one request, reports it, and the next
// request starts a fresh helper.
//
// One helper per request running at once: a program that reads one picture
// at a time has one, started on first use and kept alive; a batch that reads
// several pictures at once on threads has one per picture in flight. Decoded
// samples stream back a strip at a time through a small shared buffer each
// helper makes once, and the program spreads them over planes of its own;
// files are opened by the helper itself, and an output file is passed as a
// descriptor. A helper whose program ends between requests may wait a while
// for the next program, which then takes it over (io/HelperSession.h).
//
// Every request has a time limit that grows with the picture: 20 s, plus a
// second per megapixel once the declared size is known (before that, per
// megabyte of the file), an hour at most. SORVANE_FORMAT_TIME_LIMIT
// (seconds) replaces it, and the start-up wait of a helper too.

#include "io/FormatModule.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace sorvane::formats {

// Starts the first helper (`helper`, running `module`) and returns a table
// whose functions forward to helpers; null with `error` set when the helper
// cannot be started or cannot load the module. Throws std::bad_alloc when
// it ran out of memory doing so (or was killed by the system for memory).
const Interface* StartHelpers(const std::filesystem::path& helper, const std::filesystem::path& module,
                              std::string& error);

// The time limit of a request on a picture of `megapixels` (or a file of
// that many megabytes), in seconds.
double TimeLimitSeconds(double megapixels);

// How long a helper just started may take to say hello: 120 s (a cold
// start loads every codec library), or SORVANE_FORMAT_TIME_LIMIT.
double StartTimeLimitSeconds();

// The table that forwards to the helpers, for the fuzzer, which puts
// stand-ins in the pool (helper::AdoptForTest) instead of starting any.
const Interface* HelperForwardingForTest();

// Process ids of the helpers now idle (for tests that end one from outside).
std::vector<int> IdleHelperProcesses();

// Gives back the pages the idle helpers' strip buffers hold in this process
// (the next read faults them in again).
void DropReadBuffers() noexcept;

} // namespace sorvane::formats
