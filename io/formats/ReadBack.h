#pragma once

// The check every save passes before it is put in place: the written file,
// decoded by the module's own reader, must give back the picture written.

#include "io/PictureFile.h"

#include <cstdint>
#include <functional>
#include <string>

namespace sorvane::formats {

// What a written file must read back as.
struct Written {
    std::string format;
    std::int32_t w = 0, h = 0, channels = 0;
    SampleDepth depth = SampleDepth::UInt8; // of the samples handed over: UInt8, UInt16 or Float
    bool half = false;                      // floats the writer stores as half
    bool colourMultiplied = false;          // colours handed over multiplied by alpha
    // Formats that do not keep the samples: only the picture's size, channels
    // and depth are compared, and every row must decode.
    bool lossy = false;
    // The samples handed to the writer for rows y0 .. y0 + rows - 1.
    std::function<void(void* samples, std::int32_t y0, std::int32_t rows)> rows;
};

// Formats that do not keep the samples (only their size, channels and depth
// are compared).
bool Lossy(const std::string& format);

// True when the file behind `fd` is recognised as `w.format` and decodes to
// its end as the picture `w` describes; else `why` says what differs.
bool ReadsBackAsWritten(int fd, const Written& w, std::string& why);

} // namespace sorvane::formats
