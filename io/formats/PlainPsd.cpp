// Photoshop files: the header, the lengths of the sections before the
// picture, the layer records, and where the rows of the merged picture or of
// the first layer lie, in every colour mode but duotone, Lab and
// multichannel (the rows themselves: PlainPsdRows.cpp).
#include "io/formats/PlainPsd.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace sorvane::formats {
namespace {

// Big-endian reads from a file whose size is known: every read checked.
struct Reader {
    std::ifstream& file;
    // Bounds Seek, since a file stream lets itself be positioned past its end without failing.
    std::uint64_t size;

    bool Bytes(void* out, std::size_t n)
    {
        return file.read(static_cast<char*>(out), std::streamsize(n)) && std::size_t(file.gcount()) == n;
    }
    // Reads n bytes, at most 8, most significant first. v is left as it was when the read fails.
    bool Be(std::uint64_t& v, int n)
    {
        unsigned char b[8];
        if (!Bytes(b, std::size_t(n)))
            return false;
        v = 0;
        for (int i = 0; i < n; ++i)
            v = v << 8 | b[i];
        return true;
    }
    // tellg gives -1 on a failed stream, which would become a huge offset here, so ask for the
    // position after a read or seek that succeeded.
    std::uint64_t At() { return std::uint64_t(file.tellg()); }
    // Moves to `to`, which must lie within the file.
    bool Seek(std::uint64_t to)
    {
        // A target equal to size passes: a section may end exactly where the file does.
        if (to > size)
            return false;
        // Clears what an earlier failed read left behind, so that a caller can give up on one
        // section and still move to the next.
        file.clear();
        file.seekg(std::streamoff(to));
        return bool(file);
    }
};

// ReadHeader fills this by position, so the order of the fields must match its list; height comes
// before width, as in the file.
struct Header {
    std::uint32_t version, channels, height, width, bits, mode;
};

// Takes the whole 26-byte header at once, which leaves the reader on the length of the colour mode
// data. Version 1 is PSD, version 2 is PSB with its wider lengths; bytes 6 to 11 are skipped.
bool ReadHeader(Reader& r, Header& h)
{
    unsigned char b[26];
    if (!r.Bytes(b, sizeof b) || std::memcmp(b, "8BPS", 4) != 0)
        return false;
    auto be = [&](int at, int n) {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i)
            v = v << 8 | b[at + i];
        return v;
    };
    h = {be(4, 2), be(12, 2), be(14, 4), be(18, 4), be(22, 2), be(24, 2)};
    return h.version == 1 || h.version == 2;
}

std::uint64_t FileSize(const std::filesystem::path& path)
{
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    // An error counts as an empty file, so the later checks against the size refuse it.
    return ec ? 0 : std::uint64_t(size);
}

// The layer count of a layer info block at the reader (after its length);
// 0 when the block is empty.
bool LayerCount(Reader& r, std::uint64_t length, std::int32_t& count)
{
    count = 0;
    if (length < 2)
        return true;
    std::uint64_t v = 0;
    if (!r.Be(v, 2))
        return false;
    // The count is signed: 0xFFFD becomes -3, three layers, where the sign says that the merged
    // picture's first channel after the colours is its transparency.
    count = std::int16_t(std::uint16_t(v));
    return true;
}

// Where the layer info's records start (after the count) and where it ends.
struct LayerInfo {
    std::int32_t count = 0;
    bool records = false; // a layer info block with a count is there
    std::uint64_t recordsAt = 0, end = 0;
};

// id is 0 and up for colours and -1 for transparency; length includes the two bytes of the
// compression field that open the channel's data.
struct LayerChannel {
    std::int32_t id;
    std::uint64_t length;
};

struct LayerRecord {
    // 64 bits wide, so that right - left cannot overflow for any two 32-bit edges read from the
    // file.
    std::int64_t top, left, bottom, right;
    std::vector<LayerChannel> channels;
};

// The layer records from `info.recordsAt`; `dataAt` is where their
// channels' data starts.
bool ReadLayerRecords(Reader& r, const LayerInfo& info, bool psb, std::vector<LayerRecord>& records,
                      std::uint64_t& dataAt)
{
    if (!r.Seek(info.recordsAt))
        return false;
    // The sign speaks of the merged picture only; the number of records is the absolute value,
    // which fits since the count came from 16 bits.
    const std::int32_t n = std::abs(info.count);
    for (std::int32_t i = 0; i < n; ++i) {
        LayerRecord record{};
        std::uint64_t v[5];
        // Four 4-byte edges in the order top, left, bottom, right, then the 2-byte number of
        // channels.
        for (int k = 0; k < 5; ++k)
            if (!r.Be(v[k], k < 4 ? 4 : 2))
                return false;
        record.top = std::int32_t(std::uint32_t(v[0]));
        record.left = std::int32_t(std::uint32_t(v[1]));
        record.bottom = std::int32_t(std::uint32_t(v[2]));
        record.right = std::int32_t(std::uint32_t(v[3]));
        if (v[4] > 56)
            return false;
        for (std::uint64_t c = 0; c < v[4]; ++c) {
            std::uint64_t id = 0, length = 0;
            if (!r.Be(id, 2) || !r.Be(length, psb ? 8 : 4))
                return false;
            // Through int16, so that a stored 0xFFFF becomes the -1 that FirstLayer looks for.
            record.channels.push_back({std::int16_t(std::uint16_t(id)), length});
        }
        // Blend mode, opacity, clipping, flags, filler; then the extra data.
        char blend[12];
        // The extra data is skipped by its length. That length is compared with info.end before it
        // is added to the position, so the sum cannot wrap, and the position reached must still
        // lie within the layer info.
        std::uint64_t extra = 0;
        if (!r.Bytes(blend, sizeof blend) ||
            (std::memcmp(blend, "8BIM", 4) != 0 && std::memcmp(blend, "8B64", 4) != 0) || !r.Be(extra, 4) ||
            extra > info.end || !r.Seek(r.At() + extra) || r.At() > info.end)
            return false;
        records.push_back(std::move(record));
    }
    // The channels' data follows the last record, layer after layer and channel after channel in
    // the order of the records, without offsets of its own; FirstLayer adds up the lengths to find
    // each one.
    dataAt = r.At();
    return true;
}

} // namespace

// Looks at the signature alone. Versions, colour modes and depths that cannot be read are left to
// ReadPlainPsdLayout, which can say why.
bool IsPlainPsd(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    unsigned char b[4];
    return file.read(reinterpret_cast<char*>(b), 4) && std::memcmp(b, "8BPS", 4) == 0;
}

namespace {

// Where the first layer's channels lie: the colour channels (ids 0 up) and
// its transparency (-1), in that order. The first layer is the bottom-most
// (the first record) that holds pixels; group markers have none.
bool FirstLayer(Reader& r, const LayerInfo& info, bool psb, std::int32_t modeChannels, PlainPsd& psd, std::string& why)
{
    // Reads the records, walks the channel data in step with them to the first layer with an area,
    // then notes the offset and length of every row it needs in psd. Some of psd's fields may be
    // filled already when this returns false.
    std::vector<LayerRecord> records;
    std::uint64_t at = 0;
    if (info.count == 0) {
        why = "it holds neither a merged picture (saved without compatibility) nor a layer";
        return false;
    }
    if (!ReadLayerRecords(r, info, psb, records, at)) {
        why = "its layer records are damaged or run past their section";
        return false;
    }
    // The same limits as ReadPlainPsdLayout sets for the whole picture; they also bound the row
    // tables sized from h below.
    const std::int64_t most = psb ? 300000 : 30000;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const LayerRecord& record = records[i];
        const std::int64_t w = record.right - record.left, h = record.bottom - record.top;
        std::vector<std::uint64_t> channelAt;
        // Runs for layers without pixels too: their channels may still take up bytes, and leaving
        // them out would shift the offsets of every later layer.
        for (const LayerChannel& c : record.channels) {
            // at starts no further than info.end and grows only by lengths that passed this test,
            // so the subtraction cannot wrap.
            if (c.length > info.end - at) {
                why = "its layers' data runs past their section";
                return false;
            }
            channelAt.push_back(at);
            at += c.length;
        }
        if (w <= 0 || h <= 0)
            continue;
        if (w > most || h > most) {
            why = "its first layer declares a rectangle of " + std::to_string(w) + " x " + std::to_string(h);
            return false;
        }
        psd.fromLayer = true;
        // Counts this layer and those after it: with 3 records, i of 0 gives true and i of 2 gives
        // false. Later layers count even if they hold no pixels.
        psd.moreFrames = records.size() - i > 1;
        psd.left = std::int32_t(record.left);
        psd.top = std::int32_t(record.top);
        psd.areaW = std::int32_t(w);
        psd.areaH = std::int32_t(h);
        // Positions in record.channels, in output order whatever the stored order: channels stored
        // as -1, 0, 1, 2 give 1, 2, 3, 0.
        std::vector<std::size_t> wanted;
        for (std::int32_t id = 0; id < modeChannels; ++id) {
            const auto found = std::find_if(record.channels.begin(), record.channels.end(),
                                            [&](const LayerChannel& c) { return c.id == id; });
            if (found == record.channels.end()) {
                why = "its first layer lacks colour channel " + std::to_string(id);
                return false;
            }
            wanted.push_back(std::size_t(found - record.channels.begin()));
        }
        // Transparency goes last. ReadPlainPsdLayout recognises it by fileChannels being above
        // modeChannels; channels with other negative ids are left out.
        const auto alpha = std::find_if(record.channels.begin(), record.channels.end(),
                                        [](const LayerChannel& c) { return c.id == -1; });
        if (alpha != record.channels.end())
            wanted.push_back(std::size_t(alpha - record.channels.begin()));
        psd.fileChannels = std::int32_t(wanted.size());
        const std::uint64_t rowLength = RowLength(std::uint64_t(w), psd.fileBits);
        const int countBytes = psb ? 4 : 2;
        // One entry a channel, because each channel of a layer names its own compression, unlike
        // the merged picture, which has one for all.
        psd.rle.assign(wanted.size(), 0);
        // Both tables run channel by channel: row y of the k-th wanted channel is at k * h + y.
        psd.rowAt.resize(wanted.size() * std::size_t(h));
        psd.rowBytes.resize(psd.rowAt.size());
        for (std::size_t k = 0; k < wanted.size(); ++k) {
            const std::uint64_t start = channelAt[wanted[k]];
            const std::uint64_t length = record.channels[wanted[k]].length;
            std::uint64_t compression = 0;
            // The first test also keeps the length - 2 below from wrapping.
            if (length < 2 || !r.Seek(start) || !r.Be(compression, 2)) {
                why = "its first layer's channels are cut short";
                return false;
            }
            if (compression == 2 || compression == 3) {
                why = "its first layer is ZIP-compressed, which cannot be read";
                return false;
            }
            if (compression > 1) {
                why = "its first layer declares an unknown compression";
                return false;
            }
            psd.rle[k] = std::uint8_t(compression);
            const std::size_t base = k * std::size_t(h);
            const std::uint64_t end = start + length;
            if (compression == 0) {
                // Uncompressed rows all have the same length, so one comparison covers the
                // channel; bytes left over after the last row are ignored.
                if (std::uint64_t(h) * rowLength > length - 2) {
                    why = "its first layer's channels are cut short";
                    return false;
                }
                for (std::int64_t y = 0; y < h; ++y) {
                    psd.rowAt[base + std::size_t(y)] = start + 2 + std::uint64_t(y) * rowLength;
                    psd.rowBytes[base + std::size_t(y)] = std::uint32_t(rowLength);
                }
                continue;
            }
            // A run-length coded channel opens with the stored length of each row, 2 bytes each in
            // a PSD and 4 in a PSB. For 100 rows of a PSD channel starting at 1000, the first row
            // lies at 1000 + 2 + 200 = 1202.
            std::vector<unsigned char> counts(std::size_t(h) * std::size_t(countBytes));
            std::uint64_t rowAt = start + 2 + counts.size();
            if (counts.size() > length - 2 || !r.Bytes(counts.data(), counts.size())) {
                why = "its first layer's channels are cut short";
                return false;
            }
            for (std::size_t y = 0; y < std::size_t(h); ++y) {
                std::uint32_t n = 0;
                for (int b = 0; b < countBytes; ++b)
                    n = n << 8 | counts[y * std::size_t(countBytes) + std::size_t(b)];
                // The table fitted into the channel, so rowAt starts no further than end, and this
                // test keeps it there for the next subtraction.
                if (n > end - rowAt) {
                    why = "its first layer's rows run past their channel";
                    return false;
                }
                psd.rowAt[base + y] = rowAt;
                psd.rowBytes[base + y] = n;
                rowAt += n;
            }
        }
        return true;
    }
    why = "it holds neither a merged picture (saved without compatibility) nor a layer with pixels";
    return false;
}

// An indexed file's transparent colour (image resource 1047), if any, from
// the resources at the reader up to `end`.
bool TransparentIndex(Reader& r, std::uint64_t end, std::int32_t& index)
{
    // 12 bytes is the smallest resource: signature 4, id 2, empty name with its padding 2, length
    // 4. Fewer than that at the end are ignored.
    while (r.At() + 12 <= end) {
        char signature[4];
        // nameLength is the byte before the name. Padding makes byte and name even together, so
        // nameLength | 1 bytes remain: 1 for an empty name, 3 for 3 letters, 5 for 4.
        std::uint64_t id = 0, nameLength = 0, length = 0;
        if (!r.Bytes(signature, 4) || !r.Be(id, 2) || !r.Be(nameLength, 1))
            return false;
        // The name, a Pascal string padded to an even length, then the data,
        // also padded.
        if (!r.Seek(r.At() + (nameLength | 1)) || !r.Be(length, 4) || length > end - std::min(end, r.At()))
            return false;
        // Fixed before the value is read, so the move to the next resource does not depend on how
        // much of this one was used. length & 1 is the padding: 5 bytes of data take 6.
        const std::uint64_t next = r.At() + length + (length & 1);
        std::uint64_t value = 0;
        // A value from 256 up names no palette entry and leaves index alone, as does a file
        // without this resource; of several, the last valid one stays.
        if (id == 1047 && length >= 2 && r.Be(value, 2) && value < 256)
            index = std::int32_t(value);
        // The last resource's padding byte may fall outside the section, hence the smaller of the
        // two.
        if (!r.Seek(std::min(next, end)))
            return false;
    }
    return true;
}

// Words for the modes that ReadPlainPsdLayout turns down; the readable ones have no entry and
// would come out as unknown.
const char* ModeName(std::uint32_t mode)
{
    switch (mode) {
    case 7: return "multichannel";
    case 8: return "duotone";
    case 9: return "Lab";
    default: return "unknown";
    }
}

} // namespace

// Goes through the sections in file order, as each one's end is known only from its length. What
// follows the layer section decides the rest: with a compression field there, the rows of the
// merged picture are listed, otherwise those of the first layer. psd is reset first and may be
// partly filled on false.
bool ReadPlainPsdLayout(const std::filesystem::path& path, PlainPsd& psd, std::string& why)
{
    psd = PlainPsd{};
    std::ifstream file(path, std::ios::binary);
    Reader r{file, FileSize(path)};
    Header h{};
    if (!ReadHeader(r, h)) {
        why = "it is not a Photoshop file of a version that can be read";
        return false;
    }
    if (h.mode > kCmyk) {
        why = std::string("its colour mode (") + ModeName(h.mode) + ") cannot be read";
        return false;
    }
    // Bitmaps have 1 bit, indexed files 8, and the other accepted modes 8, 16 or 32.
    const bool bitsFit = h.mode == kBitmap    ? h.bits == 1
                         : h.mode == kIndexed ? h.bits == 8
                                              : h.bits == 8 || h.bits == 16 || h.bits == 32;
    if (!bitsFit) {
        why = "it declares " + std::to_string(h.bits) + "-bit samples, which its colour mode does not have";
        return false;
    }
    const bool psb = h.version == 2;
    const std::uint32_t most = psb ? 300000 : 30000;
    // The limits also make the later casts of width and height to int32 lossless.
    if (h.width == 0 || h.height == 0 || h.width > most || h.height > most) {
        why = "it declares no two-dimensional picture";
        return false;
    }
    // Channels as stored, not as delivered: an indexed file has one channel of palette indices,
    // CMYK four.
    const std::int32_t modeChannels = h.mode == kRgb ? 3 : h.mode == kCmyk ? 4 : 1;
    if (h.channels < std::uint32_t(modeChannels) || h.channels > 56) {
        why = "it declares " + std::to_string(h.channels) + " channels, too few or too many for its colour mode";
        return false;
    }
    const std::string cutShort = "the file ends inside its Photoshop sections";
    std::uint64_t length = 0;
    // Colour mode data (an indexed file's palette), then image resources:
    // skipped by their lengths.
    for (int section = 0; section < 2; ++section) {
        if (!r.Be(length, 4) || length > r.size) {
            why = cutShort;
            return false;
        }
        // Taken before the palette or the resources are read, so the Seek at the end of the loop
        // lands on the next section however much was read.
        const std::uint64_t next = r.At() + length;
        if (section == 0 && h.mode == kIndexed) {
            // A longer table is accepted, and what follows the palette is skipped.
            if (length < psd.palette.size()) {
                why = "its colour table holds " + std::to_string(length) + " bytes, not 768";
                return false;
            }
            if (!r.Bytes(psd.palette.data(), psd.palette.size())) {
                why = cutShort;
                return false;
            }
        }
        if (section == 1 && h.mode == kIndexed && !TransparentIndex(r, next, psd.transparentIndex)) {
            why = "its image resources run past their section";
            return false;
        }
        if (!r.Seek(next)) {
            why = cutShort;
            return false;
        }
    }
    // Layer and mask information: the layer count, the records, and the
    // end, where the merged picture starts.
    const int wide = psb ? 8 : 4;
    if (!r.Be(length, wide)) {
        why = cutShort;
        return false;
    }
    // With the 8-byte lengths of a PSB this sum could wrap; the test of length by itself below
    // catches that before layersEnd is used.
    const std::uint64_t layersEnd = r.At() + length;
    if (length > r.size || layersEnd > r.size) {
        why = cutShort;
        return false;
    }
    LayerInfo info;
    // A section too short for the inner length field has no layers, and info keeps its defaults:
    // count 0, records false.
    if (length >= std::uint64_t(wide)) {
        std::uint64_t infoLength = 0;
        const std::uint64_t infoAt = r.At() + std::uint64_t(wide);
        // infoAt is at most layersEnd because the section holds at least the length field, so the
        // subtraction cannot wrap.
        if (!r.Be(infoLength, wide) || infoLength > layersEnd - infoAt || !LayerCount(r, infoLength, info.count)) {
            why = cutShort;
            return false;
        }
        // True even for a stored count of 0. The choice of alpha below needs that difference
        // between a count of 0 and no count at all.
        info.records = infoLength >= 2;
        info.recordsAt = infoAt + 2;
        info.end = infoAt + infoLength;
        // 16- and 32-bit files keep their layers in a tagged block after the
        // global mask (Lr16, Lr32); the count is the first field.
        std::uint64_t at = infoAt + infoLength;
        std::uint64_t maskLength = 0;
        // Reached only without layers in the usual place. A global mask length that does not fit
        // ends the search without an error, as the merged picture may still be readable.
        if (info.count == 0 && r.Seek(at) && at + 4 <= layersEnd && r.Be(maskLength, 4) && maskLength <= layersEnd) {
            at += 4 + maskLength;
            // 12 bytes are an 8-byte tag and a 4-byte length. The walk ends quietly at the first
            // block that has another signature or does not fit.
            while (at + 12 <= layersEnd && r.Seek(at)) {
                char tag[8];
                if (!r.Bytes(tag, 8) || (std::memcmp(tag, "8BIM", 4) != 0 && std::memcmp(tag, "8B64", 4) != 0))
                    break;
                const bool layered = std::memcmp(tag + 4, "Lr16", 4) == 0 || std::memcmp(tag + 4, "Lr32", 4) == 0 ||
                                     std::memcmp(tag + 4, "Layr", 4) == 0;
                std::uint64_t blockLength = 0;
                if (!r.Be(blockLength, psb && layered ? 8 : 4) || blockLength > layersEnd - r.At())
                    break;
                if (layered) {
                    const std::uint64_t blockAt = r.At();
                    // Replaces the whole of info, so that FirstLayer reads its records from this
                    // block and not from the empty one before it.
                    if (LayerCount(r, blockLength, info.count)) {
                        info.records = blockLength >= 2;
                        info.recordsAt = blockAt + 2;
                        info.end = blockAt + blockLength;
                    }
                    break;
                }
                // Blocks are padded to a multiple of 4: after a length of 13 the next tag is 16
                // bytes on.
                at = r.At() + ((blockLength + 3) & ~std::uint64_t(3));
            }
        }
    }
    psd.width = std::int32_t(h.width);
    psd.height = std::int32_t(h.height);
    psd.fileBits = std::int32_t(h.bits);
    // 1-bit samples are delivered as 8-bit ones; fileBits keeps the stored depth, from which the
    // row lengths are worked out.
    psd.bits = h.bits == 1 ? 8 : std::int32_t(h.bits);
    psd.mode = std::int32_t(h.mode);
    // Colour channels as delivered: the palette turns one index into three, and CMYK's four become
    // three.
    const std::int32_t colours = h.mode == kGrey || h.mode == kBitmap ? 1 : 3;

    // The merged picture: its compression, then every channel's rows.
    std::uint64_t compression = 0;
    // layersEnd may be the end of the file, where the seek succeeds and the read fails: that is
    // how a missing merged picture shows.
    if (!r.Seek(layersEnd) || !r.Be(compression, 2)) {
        // Without one, the first layer, transparent around its rectangle.
        if (!FirstLayer(r, info, psb, modeChannels, psd, why))
            return false;
        // Whether the layer's rectangle fills the picture, added up in 64 bits so the sums cannot
        // overflow. In a picture 100 wide, left of -5 and areaW of 110 reach 105 and cover it;
        // left of 1 does not.
        const bool covers = psd.left <= 0 && psd.top <= 0 && std::int64_t(psd.left) + psd.areaW >= psd.width &&
                            std::int64_t(psd.top) + psd.areaH >= psd.height;
        // The alpha channel is added for a layer with transparency of its own, for one that leaves
        // part of the picture bare, or for a transparent palette index.
        psd.channels = colours + (psd.fileChannels > modeChannels || !covers || psd.transparentIndex >= 0 ? 1 : 0);
        return true;
    }
    psd.moreFrames = info.count != 0;
    // The channel after the mode's is transparency where the layer count
    // says so; in a file without layers it is read as alpha, as image
    // libraries read such files. (A layered file's further channels are
    // saved selections; bitmap and indexed files have no transparency.)
    const bool alpha = h.mode != kBitmap && h.mode != kIndexed && h.channels > std::uint32_t(modeChannels) &&
                       (info.count < 0 || !info.records);
    // Set only where the layer count declares the transparency, not where a file without layers
    // has an extra channel taken as alpha.
    psd.matted = alpha && info.count < 0;
    psd.fileChannels = modeChannels + (alpha ? 1 : 0);
    psd.channels = colours + (alpha || psd.transparentIndex >= 0 ? 1 : 0);
    psd.areaW = psd.width;
    psd.areaH = psd.height;
    if (compression == 2 || compression == 3) {
        why = "its merged picture is ZIP-compressed, which cannot be read";
        return false;
    }
    if (compression > 1) {
        why = "its merged picture declares an unknown compression";
        return false;
    }
    const std::uint64_t rowLength = RowLength(h.width, psd.fileBits);
    // Only the channels that are used get table entries, channel by channel: row y of channel c is
    // at c * height + y. The file may hold more channels after them.
    const std::size_t rowsKept = std::size_t(psd.fileChannels) * h.height;
    psd.rle.assign(std::size_t(psd.fileChannels), std::uint8_t(compression));
    psd.rowAt.resize(rowsKept);
    psd.rowBytes.resize(rowsKept);
    std::uint64_t end = 0;
    if (compression == 0) {
        const std::uint64_t start = r.At();
        for (std::size_t i = 0; i < rowsKept; ++i) {
            psd.rowAt[i] = start + i * rowLength;
            psd.rowBytes[i] = std::uint32_t(rowLength);
        }
        // The end of the last row that is needed; the channels after it are not checked.
        end = start + rowsKept * rowLength;
    } else {
        // Every channel's row lengths come first, the rows after them.
        const std::uint64_t allRows = std::uint64_t(h.channels) * h.height;
        const int countBytes = psb ? 4 : 2;
        // The table covers all the file's channels, so the rows start after the lengths of the
        // unused ones too. A PSD with 5 channels of 100 rows has 1000 bytes of lengths, even if
        // only 3 channels are kept.
        const std::uint64_t start = r.At() + allRows * countBytes;
        if (start > r.size) {
            why = "the file ends inside its picture";
            return false;
        }
        // The kept channels are the first ones, so their lengths are the first in the table and
        // the rest need not be read.
        std::vector<unsigned char> counts(std::size_t(rowsKept) * countBytes);
        if (!r.Bytes(counts.data(), counts.size())) {
            why = "the file ends inside its picture";
            return false;
        }
        std::uint64_t at = start;
        for (std::size_t i = 0; i < rowsKept; ++i) {
            std::uint32_t n = 0;
            for (int k = 0; k < countBytes; ++k)
                n = n << 8 | counts[i * countBytes + std::size_t(k)];
            // Rows lie back to back, so each offset is the sum of the lengths before it: with
            // start 500 and lengths 10, 12 and 9, the rows are at 500, 510 and 522, and end is
            // 531.
            psd.rowAt[i] = at;
            psd.rowBytes[i] = n;
            at += n;
        }
        end = at;
    }
    // One test is enough for either compression, as the offsets only rise and end lies after the
    // last kept row.
    if (end > r.size) {
        why = "the file ends inside its picture";
        return false;
    }
    return true;
}

} // namespace sorvane::formats
