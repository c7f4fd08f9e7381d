/*
 * Loading takes the blocks out of a picture file into PictureMetadata, and saving puts them into a
 * finished file held in memory. On the way in, stored bytes are preferred: a JPEG's EXIF is cut
 * straight from its segment, and Exiv2's encoding of the parsed tags is the fallback. On the way
 * out, Exiv2 works on its own copy, and the caller's buffer is replaced once the new file has been
 * read back in full. The functions that call Exiv2 themselves run InitialiseOnce first. Its
 * exceptions stop here: a failed read returns false, a failed write becomes a note.
 */
#include "io/formats/MetadataBlocks.h"

#include "io/formats/JpegSegments.h"

#include <exiv2/exiv2.hpp>

#include <fstream>
#include <mutex>
#include <regex>

namespace sorvane::formats {

namespace {

// Cheap to call again. Threads that arrive during the first call wait for it to end, so none meets
// a parser half set up.
void InitialiseOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Exiv2's own warnings would land on the program's stderr; its
        // failures reach us as exceptions.
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        // Not thread-safe on first use: done once, before any thread needs it.
        Exiv2::XmpParser::initialize();
    });
}

// The payload of a JPEG's APP1 "Exif" segment (a TIFF structure), byte for
// byte; empty when there is none.
std::string RawJpegExif(const std::filesystem::path& path)
{
    // A file that does not open is not told apart: the first read fails and the result is empty.
    std::ifstream f(path, std::ios::binary);
    unsigned char soi[2] = {};
    if (!f.read(reinterpret_cast<char*>(soi), 2) || soi[0] != 0xFF || soi[1] != 0xD8)
        return {};
    // Walks the segments one by one: FF, a code, then a big-endian length. FF E1 00 10 gives
    // length 16, so 14 bytes of payload follow, and 8 remain once the six of the name are cut off.
    for (;;) {
        unsigned char marker[4] = {};
        if (!f.read(reinterpret_cast<char*>(marker), 4) || marker[0] != 0xFF)
            return {};
        const unsigned code = marker[1];
        if (code == 0xDA || code == 0xD9) // start of scan, end of picture: no more headers
            return {};
        const std::size_t length = (std::size_t(marker[2]) << 8) | marker[3];
        // The length counts its own two bytes; a smaller one would wrap round in the subtraction
        // below and ask for a huge string.
        if (length < 2)
            return {};
        std::string payload(length - 2, '\0');
        if (!f.read(payload.data(), std::streamsize(payload.size())))
            return {};
        // XMP travels in APP1 too, so the name decides. The literal is given its length of 6
        // because its two zero bytes would otherwise end it early.
        if (code == 0xE1 && payload.compare(0, 6, std::string("Exif\0\0", 6)) == 0)
            return payload.substr(6);
    }
}

// Sets an existing numeric tag, keeping its type where the value fits, so
// that the block is updated in place rather than rebuilt.
void SetIfPresent(Exiv2::ExifData& exif, const char* key, std::uint32_t value)
{
    // An absent tag is not added.
    const auto it = exif.findKey(Exiv2::ExifKey(key));
    if (it == exif.end())
        return;
    // Setting from text keeps the tag's present type, while assigning a number makes it a 32-bit
    // one. A width of 4000 stays a short; 70000 does not fit and changes the type.
    if (it->typeId() == Exiv2::unsignedShort && value <= 0xFFFF)
        it->setValue(std::to_string(value));
    else
        *it = value;
}

// A block that the format lets Exiv2 read but not write counts as not writable.
bool Writes(const Exiv2::Image& image, Exiv2::MetadataId id)
{
    const Exiv2::AccessMode mode = image.checkMode(id);
    return mode == Exiv2::amWrite || mode == Exiv2::amReadWrite;
}

// The first entry brings the opening words, later ones a comma: "saved without A, B".
void Note(std::string& notes, const std::string& what)
{
    notes += notes.empty() ? "saved without " : ", ";
    notes += what;
}

} // namespace

// Works on the packet's text, so everything but the numbers stays byte for byte. A property that
// is absent, has another prefix or holds more than plain digits is left as it is.
std::string UprightXmp(const std::string& packet, std::int32_t width, std::int32_t height)
{
    // Each property as an attribute (either quote) or as an element.
    const auto set = [](const std::string& text, const std::string& name, std::int32_t value) {
        // Groups 1 and 2 around an attribute's number, 3 and 4 around an element's.
        static const std::string quote = "[\"']";
        const std::regex forms("(" + name + "=" + quote + ")[0-9]+(" + quote + ")|(<" + name + ">)[0-9]+(</" + name +
                               ">)");
        std::string out;
        std::size_t at = 0;
        // Copies the text between matches and rebuilds each match around the new number:
        // tiff:Orientation="6" becomes tiff:Orientation="1", with its own quotes kept.
        for (auto m = std::sregex_iterator(text.begin(), text.end(), forms); m != std::sregex_iterator(); ++m) {
            const bool attribute = (*m)[1].matched;
            out.append(text, at, std::size_t(m->position()) - at);
            out += (*m)[attribute ? 1 : 3].str() + std::to_string(value) + (*m)[attribute ? 2 : 4].str();
            at = std::size_t(m->position() + m->length());
        }
        // Without a match, at is still 0 and the whole text is returned.
        return out + text.substr(at);
    };
    std::string out = set(packet, "tiff:Orientation", 1);
    out = set(out, "exif:PixelXDimension", width);
    out = set(out, "exif:PixelYDimension", height);
    out = set(out, "tiff:ImageWidth", width);
    return set(out, "tiff:ImageLength", height);
}

std::string PhotoshopIptc(const std::string& iptc)
{
    InitialiseOnce();
    try {
        Exiv2::IptcData data;
        if (Exiv2::IptcParser::decode(data, reinterpret_cast<const Exiv2::byte*>(iptc.data()),
                                      std::uint32_t(iptc.size())) != 0)
            return {};
        // Null and 0 mean there is no earlier resource block to merge with, so a new one is built.
        const Exiv2::DataBuf irb = Exiv2::Photoshop::setIptcIrb(nullptr, 0, data);
        return std::string(reinterpret_cast<const char*>(irb.pData_), std::size_t(irb.size_));
    } catch (const Exiv2::AnyError&) {
        return {};
    }
}

// The JPEG segments are read before Exiv2 is tried, so what they gave stays in metadata even when
// this returns false.
bool ReadMetadataBlocks(const std::filesystem::path& path, PictureMetadata& metadata)
{
    ReadJpegSegments(path, metadata);
    InitialiseOnce();
    try {
        Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(path.string());
        if (image.get() == nullptr)
            return false;
        image->readMetadata();
        metadata.exif = RawJpegExif(path);
        // Reached with an empty block by files that are not JPEGs, which fail the signature test.
        // The tags are then encoded anew, in the file's byte order where it is known and
        // little-endian otherwise.
        if (metadata.exif.empty() && !image->exifData().empty()) {
            Exiv2::Blob blob;
            const Exiv2::ByteOrder order =
                image->byteOrder() == Exiv2::bigEndian ? Exiv2::bigEndian : Exiv2::littleEndian;
            Exiv2::ExifParser::encode(blob, order, image->exifData());
            metadata.exif.assign(blob.begin(), blob.end());
        }
        // The packet as stored: without this, Exiv2 hands out its own
        // serialisation of the parsed values.
        image->writeXmpFromPacket(true);
        metadata.xmp = image->xmpPacket();
        if (!image->iptcData().empty()) {
            const Exiv2::DataBuf iptc = Exiv2::IptcParser::encode(image->iptcData());
            metadata.iptc.assign(reinterpret_cast<const char*>(iptc.pData_), std::size_t(iptc.size_));
        }
        return true;
    } catch (const Exiv2::AnyError&) {
        return false;
    }
}

bool WriteMetadataBlocks(std::string& encoded, const PictureMetadata& metadata, std::int32_t width, std::int32_t height,
                         std::string& notes, std::string& why)
{
    // Compared as unsigned bytes: where char is signed, 0xFF would read as -1 and never match.
    const bool jpeg = encoded.size() > 2 && std::uint8_t(encoded[0]) == 0xFF && std::uint8_t(encoded[1]) == 0xD8;
    if (jpeg || (metadata.exif.empty() && metadata.xmp.empty() && metadata.iptc.empty()))
        return true;
    InitialiseOnce();
    try {
        // A format Exiv2 does not write at all (OpenEXR, HDR, ...) holds none of the blocks.
        if (Exiv2::ImageFactory::getType(reinterpret_cast<const Exiv2::byte*>(encoded.data()), long(encoded.size())) ==
            Exiv2::ImageType::none) {
            if (!metadata.exif.empty())
                Note(notes, "the EXIF block, which the format cannot hold");
            if (!metadata.xmp.empty())
                Note(notes, "the XMP packet, which the format cannot hold");
            if (!metadata.iptc.empty())
                Note(notes, "the IPTC block, which the format cannot hold");
            return true;
        }
        Exiv2::Image::AutoPtr image =
            Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(encoded.data()), long(encoded.size()));
        if (image.get() == nullptr) {
            why = "cannot add the metadata: the written file is not recognised";
            return false;
        }
        // Writing stores the image object's whole set of metadata, so what the encoder put into
        // the file is loaded first or it would be lost.
        image->readMetadata();
        if (!metadata.exif.empty()) {
            if (Writes(*image, Exiv2::mdExif)) {
                Exiv2::ExifData exif;
                Exiv2::ExifParser::decode(exif, reinterpret_cast<const Exiv2::byte*>(metadata.exif.data()),
                                          std::uint32_t(metadata.exif.size()));
                // 1 is the upright orientation: a viewer shows the rows as they are stored.
                SetIfPresent(exif, "Exif.Image.Orientation", 1);
                SetIfPresent(exif, "Exif.Photo.PixelXDimension", std::uint32_t(width));
                SetIfPresent(exif, "Exif.Photo.PixelYDimension", std::uint32_t(height));
                image->setExifData(exif);
            } else {
                Note(notes, "the EXIF block, which the format cannot hold");
            }
        }
        if (!metadata.xmp.empty()) {
            if (Writes(*image, Exiv2::mdXmp)) {
                // The packet as it came, not re-serialised from parsed values.
                image->writeXmpFromPacket(true);
                image->setXmpPacket(UprightXmp(metadata.xmp, width, height));
            } else {
                Note(notes, "the XMP packet, which the format cannot hold");
            }
        }
        if (!metadata.iptc.empty()) {
            // Records that do not parse get the same note as a format without room for them.
            Exiv2::IptcData iptc;
            if (Writes(*image, Exiv2::mdIptc) &&
                Exiv2::IptcParser::decode(iptc, reinterpret_cast<const Exiv2::byte*>(metadata.iptc.data()),
                                          std::uint32_t(metadata.iptc.size())) == 0)
                image->setIptcData(iptc);
            else
                Note(notes, "the IPTC block, which the format cannot hold");
        }
        image->writeMetadata();
        // The rewritten file lies in the image's own memory; it is opened again to read from its
        // first byte.
        Exiv2::BasicIo& io = image->io();
        if (io.open() != 0) {
            why = "cannot add the metadata";
            return false;
        }
        const long size = io.size();
        const Exiv2::DataBuf out = io.read(size);
        io.close();
        // Checked before encoded is touched, so a short read leaves the caller's file whole.
        if (out.size_ != size) {
            why = "cannot add the metadata";
            return false;
        }
        encoded.assign(reinterpret_cast<const char*>(out.pData_), std::size_t(out.size_));
        return true;
    } catch (const Exiv2::AnyError& e) {
        // The picture matters more than its metadata: it is saved without.
        Note(notes, std::string("its metadata, which could not be written (") + e.what() + ")");
        return true;
    }
}

} // namespace sorvane::formats
