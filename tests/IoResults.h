#pragma once

// Tests check the status, the error and the notes of a call one by one:
// these take them out of its result.

#include "io/PictureError.h"

#include <string>

namespace sorvane::test {

// True on success; `error` gets the failure (an empty one on success) and
// `notes` the call's notes, where given.
inline bool Succeeded(const Result<void>& result, PictureError* error = nullptr, std::string* notes = nullptr)
{
    if (error)
        *error = result ? PictureError{} : result.error();
    if (notes)
        *notes = result.notes;
    return result.ok();
}

// 0 (bmp::Ok) on success, else the failure's status.
inline PictureStatus StatusOf(const Result<void>& result, PictureError* error = nullptr, std::string* notes = nullptr)
{
    return Succeeded(result, error, notes) ? 0 : result.error().status;
}

} // namespace sorvane::test
