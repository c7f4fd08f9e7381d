#pragma once

// What the helper processes' files share: starting a helper, its codec text relay, the pool; not for other callers.

#include "io/HelperProcess.h"

#include <filesystem>
#include <memory>
#include <string>

namespace sorvane::formats::helper {

// A fresh helper, one that waits for a later program once we are gone
// where `key` names it; null with `error` (and `outOfMemory` where that was
// why) when it cannot start or its hello is not of this build.
std::unique_ptr<Helper> Spawn(const std::filesystem::path& helperPath, const std::filesystem::path& modulePath,
                              const std::string& key, std::string& error, bool& outOfMemory);

// The helper an earlier program left waiting under `key`, now ours; null
// when there is none, or it is not of our user, or it does not answer at
// once as one of this build does.
std::unique_ptr<Helper> Connect(const std::string& key);

// Reads what is in the pipe now (never waiting: the descriptor does not
// block) and writes its whole lines; at the end of the pipe the rest too,
// and the descriptor is closed. False once the pipe has ended.
bool DrainCodecText(CodecText& text);

// Passes on what a helper prints on the pipe read at `fd` (taken over).
std::shared_ptr<CodecText> Relay(int fd);

// A helper from the pool (StartPool) or a fresh one; null with `error` (and
// `outOfMemory` where that was why) when none could be started.
std::unique_ptr<Helper> TakeHelper(std::string& error, bool& outOfMemory);

// Back to the pool, for the next request.
void GiveBack(std::unique_ptr<Helper> h);

} // namespace sorvane::formats::helper
