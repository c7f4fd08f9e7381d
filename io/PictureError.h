// The one error type of io/ (picture files and every other file it reads or
// writes), and Result<T>: a value or that error, with the call's notes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace sorvane {

// Status of reading or writing a picture file: -1 not set, 0 ok, 1..9 the
// BMP reader's and writer's (bmp:: in io/Bmp.h), 10 and up the other
// formats' (picture:: in io/PictureFile.h). The numbers never change: --info
// prints them.
using PictureStatus = std::int32_t;

// Why a picture file (or any file io/ handles) could not be read or written.
// The members have initializers, so that a designated initializer may leave
// any of them out.
struct PictureError {
    PictureStatus status = -1;
    // The file, where the message names it; empty when the status says it all.
    std::filesystem::path file{};
    // The system's or the decoder's reason, e.g. "cannot read: Permission
    // denied"; empty when the status says it all.
    std::string reason{};

    // Writing: true when the destination itself was fine and the failure came
    // while writing or committing the content (false: it could not be created).
    bool whileWriting = false;
    // Writing: the destination is the same file as another output of the set.
    bool sameFile = false;

    // The status has a fixed text of its own (the BMP reader's and writer's);
    // the others are told by the file and the reason alone.
    bool HasFixedText() const { return status < 10; }
    // "<file>: <reason>", e.g. "out.png: cannot write: Read-only file system";
    // the reason alone where no file is named.
    std::string Message() const { return file.empty() ? reason : file.string() + ": " + reason; }
};

// Adds `note` to a "; "-separated list of notes.
inline void AddNote(std::string& notes, const std::string& note)
{
    if (!note.empty())
        notes += (notes.empty() ? "" : "; ") + note;
}

// A value, or the PictureError that stopped it. A success also has the
// notes of the call: what the user should hear about a read or write that
// went through all the same ("saved without its XMP packet", "written, but
// its folder could not be synced (...)"), "; "-separated (AddNote), empty
// when there is nothing to say. Nothing in io/ prints them: each front end
// shows them its own way (the window's status bar, the batch tool's stderr,
// a Python warning).
template <class T>
class [[nodiscard]] Result {
public:
    std::string notes;

    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(PictureError error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const PictureError& error() const { return std::get<1>(v_); }

private:
    std::variant<T, PictureError> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    std::string notes;

    Result() = default;
    Result(PictureError error) : error_(std::move(error)) {}

    bool ok() const { return !error_; }
    explicit operator bool() const { return ok(); }
    const PictureError& error() const { return *error_; }

private:
    std::optional<PictureError> error_;
};

} // namespace sorvane
