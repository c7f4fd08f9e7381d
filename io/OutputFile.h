#pragma once

// The one way the program writes a file. Every output (a picture, the float
// map, any later format) goes through OutputSet, which gives these
// guarantees:
//
// - Only a regular file is ever replaced. A directory, FIFO, device or socket
//   at the destination is refused without being opened, so nothing blocks.
// - A symbolic link is written through to its target, also when the target
//   does not exist yet; a link loop is refused. So is a link the kernel
//   would not follow (fs.protected_symlinks): one in a sticky world-writable
//   folder that belongs neither to us nor to the folder's owner
//   ("cannot write: Permission denied (...)"), whatever the setting.
// - The content goes to a temporary file in the destination's folder: an
//   unnamed one (O_TMPFILE) where the file system has them, which cannot be
//   left behind, otherwise a short hidden name that is removed on every error
//   path and on SIGINT, SIGTERM and SIGHUP (see StartSignalWatcher). Its
//   name never depends on the destination's, so a name of any valid length
//   works.
// - The content is fsynced, the folder is fsynced (a failed sync is a failed
//   write, nothing changed yet), then the content is put into place by link
//   or rename and the folder fsynced again: the destination holds either its
//   old or its new content, never a part. Should only that last sync fail,
//   the new file is in place: the write succeeds, with a note for the caller
//   to show (OutputSet::notes()); nothing here prints.
// - A replaced file keeps its permission bits (and its owner and group
//   where the system lets us); a new file gets those of a plainly created one.
// - Outputs of one run are all written completely first (Stage) and put in
//   place only together (Commit): if one cannot be written, none changes.
//
// Out of memory (also an open that fails with ENOMEM) throws std::bad_alloc.

#include "io/PictureError.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sorvane {

// Why a file could not be read or written: the file as the caller named it
// and the system's reason, e.g. "cannot write: Read-only file system" (the
// status stays unset).
using FileError = PictureError;

// Something the user should hear about a write that succeeded all the same,
// e.g. "written, but its folder could not be synced (...)".
struct FileNote {
    std::filesystem::path file;
    std::string text;

    std::string Message() const { return file.string() + ": " + text; }
};

// Produces the content of an output: writes it to `fd`, an empty regular file
// open for reading and writing, so that it can be checked (use WriteAll, or
// fdopen(dup(fd), "wb") and fclose for stdio). A failure gives the reason
// alone, e.g. strerror(errno): Stage names the file and says "cannot write".
using ContentWriter = std::function<Result<void>(int fd)>;

// Call in main before any other thread starts: blocks SIGINT, SIGTERM and
// SIGHUP in the calling thread, and so in every thread started after it, and
// starts the one thread that waits for them. On such a signal that thread
// removes every named temporary, then ends the process by the signal's
// default action. A signal ignored at start stays ignored. Without this
// call the first named temporary starts the thread and the others hand the
// signals on to it. Throws std::system_error when the thread cannot start.
void StartSignalWatcher();

// Writes all n bytes, retrying after interruptions; a failure gives the
// system's reason alone.
Result<void> WriteAll(int fd, const void* data, std::size_t n);

// Outputs written first and committed together. Destroying a set discards
// whatever was staged and not committed; the destinations stay untouched.
class OutputSet {
public:
    OutputSet();
    ~OutputSet();
    OutputSet(const OutputSet&) = delete;
    OutputSet& operator=(const OutputSet&) = delete;

    // Checks the destination and writes `content` to a temporary file beside
    // it. A failure leaves the set as it was and changes nothing.
    Result<void> Stage(const std::filesystem::path& path, const ContentWriter& content);
    // Puts every staged output in place, in the order staged. Each was
    // checked again first, so this fails only when a folder changes between
    // Stage and Commit; the outputs already in place then stay, and the error
    // names the first that failed. The set is empty afterwards; notes() then
    // holds what the user should hear about the outputs put in place, and the
    // result the same as "<file>: <note>".
    Result<void> Commit();
    // The notes of the last Commit, in the order staged.
    const std::vector<FileNote>& notes() const { return notes_; }
    // Removes whatever was staged; the destinations stay untouched.
    void Discard();
    std::size_t size() const { return staged_.size(); }

private:
    struct Staged;
    std::vector<std::unique_ptr<Staged>> staged_;
    std::vector<FileNote> notes_;
};

// One output, staged and committed; the result's notes are the commit's, as
// "<file>: <note>" (see AddNote).
Result<void> WriteOutputFile(const std::filesystem::path& path, const ContentWriter& content);
Result<void> WriteOutputBytes(const std::filesystem::path& path, const void* data, std::size_t size);

// Checks a destination as Stage would, without writing anything.
Result<void> CheckOutputPath(const std::filesystem::path& path);

// True when both name the same file: by device and inode where both exist
// (symbolic links followed), otherwise by their absolute, normalised paths
// with the links of their existing parts resolved.
bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b);

// Opens a file for reading without blocking on a FIFO or device: a
// descriptor of a regular file (blocking mode, close-on-exec), or the file
// and the reason ("cannot read: No such file or directory", "cannot read:
// not a regular file").
Result<int> OpenInputFile(const std::filesystem::path& path);

} // namespace sorvane
