#pragma once

// JPEG header and TIFF structure pieces that the segment carrier and its EXIF patcher share; module-internal.

#include "io/FormatModule.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sorvane::formats::jpeg {

struct Segment {
    unsigned marker = 0;
    std::string payload;
};

inline bool IsAppOrComment(unsigned marker)
{
    return (marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE;
}

// As a marker, its length and the payload.
std::string Serialise(const Segment& s);

// A JPEG's segments before its first scan, and where the scan starts; false
// for anything that is not a JPEG laid out so.
bool SplitJpeg(const std::string& jpeg, std::vector<Segment>& header, std::size_t& scan);

// The size a JPEG declares in its frame header; 0 x 0 when it has none.
void FrameSize(const std::string& jpeg, std::int32_t& w, std::int32_t& h, std::int32_t& components);

// Appends "saved without <what>" to the notes, or ", <what>" after the first.
void Note(std::string& notes, const std::string& what);

// Reads and writes a TIFF structure's numbers in its own byte order, every
// position checked against its size.
class Tiff {
public:
    explicit Tiff(std::string& bytes) : b_(bytes)
    {
        ok_ = b_.size() >= 8 && ((b_[0] == 'I' && b_[1] == 'I') || (b_[0] == 'M' && b_[1] == 'M'));
        big_ = ok_ && b_[0] == 'M';
    }
    bool ok() const { return ok_; }
    bool Has(std::size_t at, std::size_t n) const { return at <= b_.size() && n <= b_.size() - at; }
    std::uint32_t U16(std::size_t at) const
    {
        if (!Has(at, 2))
            return 0;
        const std::uint32_t a = std::uint8_t(b_[at]), c = std::uint8_t(b_[at + 1]);
        return big_ ? (a << 8 | c) : (c << 8 | a);
    }
    std::uint32_t U32(std::size_t at) const
    {
        return big_ ? (U16(at) << 16 | U16(at + 2)) : (U16(at + 2) << 16 | U16(at));
    }
    void Put16(std::size_t at, std::uint32_t v)
    {
        if (!Has(at, 2))
            return;
        b_[at + (big_ ? 0 : 1)] = char((v >> 8) & 0xFF);
        b_[at + (big_ ? 1 : 0)] = char(v & 0xFF);
    }
    void Put32(std::size_t at, std::uint32_t v)
    {
        Put16(at + (big_ ? 0 : 2), v >> 16);
        Put16(at + (big_ ? 2 : 0), v & 0xFFFF);
    }
    std::string& bytes() { return b_; }

    struct Entry {
        std::uint32_t tag = 0, type = 0, count = 0;
        std::size_t at = 0; // of the entry's value field
    };
    // The entries of the directory at `offset`, and where its link to the
    // next one is; false when it does not lie within the structure.
    bool Directory(std::uint32_t offset, std::vector<Entry>& entries, std::size_t& next) const
    {
        entries.clear();
        if (offset < 8 || !Has(offset, 2))
            return false;
        const std::uint32_t n = U16(offset);
        if (!Has(offset + 2, std::size_t(n) * 12 + 4))
            return false;
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::size_t e = offset + 2 + std::size_t(i) * 12;
            entries.push_back({U16(e), U16(e + 2), U32(e + 4), e + 8});
        }
        next = offset + 2 + std::size_t(n) * 12;
        return true;
    }
    // Sets a one-value SHORT or LONG entry in place; false for another kind.
    bool SetNumber(const Entry& e, std::uint32_t value)
    {
        if (e.count != 1)
            return false;
        if (e.type == 3 && value <= 0xFFFF) {
            Put16(e.at, value);
            return true;
        }
        if (e.type == 4) {
            Put32(e.at, value);
            return true;
        }
        return false;
    }

private:
    std::string& b_;
    bool ok_ = false, big_ = false;
};

inline const Tiff::Entry* Find(const std::vector<Tiff::Entry>& entries, std::uint32_t tag)
{
    for (const Tiff::Entry& e : entries)
        if (e.tag == tag)
            return &e;
    return nullptr;
}

// A TIFF structure in a JPEG's APP1 segment holds at most this many bytes.
constexpr std::size_t kMaxExifBytes = 0xFFFF - 2 - 6;

// The EXIF block changed in place for the saved picture: orientation
// normal, the pixel size (and, after a quarter turn, the resolutions)
// swapped to the upright picture's, the thumbnail made anew. Never
// re-serialised: the maker notes and whatever points into them stay where
// they are. False when the block cannot be read (nothing then changed).
bool PatchExif(std::string& exif, const EncodeRequest& r, std::string& notes);

} // namespace sorvane::formats::jpeg
