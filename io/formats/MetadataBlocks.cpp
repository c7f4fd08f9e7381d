#include "io/formats/MetadataBlocks.h"

#include <exiv2/exiv2.hpp>

#include <fstream>
#include <mutex>
#include <regex>

namespace sorvane::formats {

namespace {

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
    std::ifstream f(path, std::ios::binary);
    unsigned char soi[2] = {};
    if (!f.read(reinterpret_cast<char*>(soi), 2) || soi[0] != 0xFF || soi[1] != 0xD8)
        return {};
    for (;;) {
        unsigned char marker[4] = {};
        if (!f.read(reinterpret_cast<char*>(marker), 4) || marker[0] != 0xFF)
            return {};
        const unsigned code = marker[1];
        if (code == 0xDA || code == 0xD9) // start of scan, end of picture: no more headers
            return {};
        const std::size_t length = (std::size_t(marker[2]) << 8) | marker[3];
        if (length < 2)
            return {};
        std::string payload(length - 2, '\0');
        if (!f.read(payload.data(), std::streamsize(payload.size())))
            return {};
        if (code == 0xE1 && payload.compare(0, 6, std::string("Exif\0\0", 6)) == 0)
            return payload.substr(6);
    }
}

// Removes the APP1 Exif segments the codec wrote (from the few attributes it
// was given), so that the file carries the loaded block alone.
void RemoveJpegExif(std::string& jpeg)
{
    std::size_t at = 2;
    while (at + 4 <= jpeg.size() && std::uint8_t(jpeg[at]) == 0xFF) {
        const unsigned code = std::uint8_t(jpeg[at + 1]);
        if (code == 0xDA || code == 0xD9)
            return;
        const std::size_t length = (std::size_t(std::uint8_t(jpeg[at + 2])) << 8) | std::uint8_t(jpeg[at + 3]);
        if (length < 2 || at + 2 + length > jpeg.size())
            return;
        if (code == 0xE1 && jpeg.compare(at + 4, 6, std::string("Exif\0\0", 6)) == 0)
            jpeg.erase(at, 2 + length);
        else
            at += 2 + length;
    }
}

// Inserts an APP1 Exif segment after the JPEG's SOI and any APP0 (JFIF) segment.
bool InsertJpegExif(std::string& jpeg, const std::string& exif)
{
    RemoveJpegExif(jpeg);
    const std::size_t length = exif.size() + 6 + 2;
    if (length > 0xFFFF || jpeg.size() < 4 || std::uint8_t(jpeg[0]) != 0xFF || std::uint8_t(jpeg[1]) != 0xD8)
        return false;
    std::size_t at = 2;
    if (std::uint8_t(jpeg[2]) == 0xFF && std::uint8_t(jpeg[3]) == 0xE0 && jpeg.size() >= 6)
        at += 2 + ((std::size_t(std::uint8_t(jpeg[4])) << 8) | std::uint8_t(jpeg[5]));
    if (at > jpeg.size())
        return false;
    std::string segment{char(0xFF), char(0xE1), char(length >> 8), char(length & 0xFF)};
    segment.append("Exif\0\0", 6);
    segment += exif;
    jpeg.insert(at, segment);
    return true;
}

// Inserts the XMP packet as it came in an APP1 segment after the JPEG's
// APP0 and Exif segments; false when it does not fit one segment.
bool InsertJpegXmp(std::string& jpeg, const std::string& packet)
{
    static const std::string kXmpHeader("http://ns.adobe.com/xap/1.0/\0", 29);
    const std::size_t length = 2 + kXmpHeader.size() + packet.size();
    if (length > 0xFFFF)
        return false;
    std::size_t at = 2;
    while (at + 4 <= jpeg.size() && std::uint8_t(jpeg[at]) == 0xFF) {
        const unsigned code = std::uint8_t(jpeg[at + 1]);
        const std::size_t segment = (std::size_t(std::uint8_t(jpeg[at + 2])) << 8) | std::uint8_t(jpeg[at + 3]);
        const bool exif = code == 0xE1 && jpeg.compare(at + 4, 6, std::string("Exif\0\0", 6)) == 0;
        if (!(code == 0xE0 || exif) || at + 2 + segment > jpeg.size())
            break;
        at += 2 + segment;
    }
    std::string bytes{char(0xFF), char(0xE1), char(length >> 8), char(length & 0xFF)};
    bytes += kXmpHeader;
    bytes += packet;
    jpeg.insert(at, bytes);
    return true;
}

// Sets an existing numeric tag, keeping its type where the value fits, so
// that the block is updated in place rather than rebuilt.
void SetIfPresent(Exiv2::ExifData& exif, const char* key, std::uint32_t value)
{
    const auto it = exif.findKey(Exiv2::ExifKey(key));
    if (it == exif.end())
        return;
    if (it->typeId() == Exiv2::unsignedShort && value <= 0xFFFF)
        it->setValue(std::to_string(value));
    else
        *it = value;
}

// The XMP copy of the orientation, set to normal like the EXIF one.
std::string NormalOrientation(const std::string& packet)
{
    static const std::regex attribute(R"(tiff:Orientation="[0-9]+")");
    static const std::regex element(R"(<tiff:Orientation>[0-9]+</tiff:Orientation>)");
    std::string out = std::regex_replace(packet, attribute, "tiff:Orientation=\"1\"");
    return std::regex_replace(out, element, "<tiff:Orientation>1</tiff:Orientation>");
}

bool Writes(const Exiv2::Image& image, Exiv2::MetadataId id)
{
    const Exiv2::AccessMode mode = image.checkMode(id);
    return mode == Exiv2::amWrite || mode == Exiv2::amReadWrite;
}

void Note(std::string& notes, const std::string& what)
{
    notes += notes.empty() ? "saved without " : ", ";
    notes += what;
}

} // namespace

bool ReadMetadataBlocks(const std::filesystem::path& path, PictureMetadata& metadata)
{
    InitialiseOnce();
    try {
        Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(path.string());
        if (image.get() == nullptr)
            return false;
        image->readMetadata();
        metadata.exif = RawJpegExif(path);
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

bool WriteMetadataBlocks(std::string& encoded, const PictureMetadata& metadata, std::int32_t width,
                         std::int32_t height, std::string& notes, std::string& why)
{
    if (metadata.exif.empty() && metadata.xmp.empty() && metadata.iptc.empty())
        return true;
    InitialiseOnce();
    std::string bytes = encoded;
    try {
        const bool jpeg = bytes.size() > 2 && std::uint8_t(bytes[0]) == 0xFF && std::uint8_t(bytes[1]) == 0xD8;
        // A JPEG gets the EXIF block as it came; Exiv2 then updates the
        // orientation and size in place instead of rebuilding the block.
        const bool exifInserted = jpeg && !metadata.exif.empty() && InsertJpegExif(bytes, metadata.exif);
        Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(bytes.data()),
                                                                long(bytes.size()));
        if (image.get() == nullptr) {
            why = "cannot add the metadata: the written file is not recognised";
            return false;
        }
        image->readMetadata();
        if (!metadata.exif.empty()) {
            if (Writes(*image, Exiv2::mdExif)) {
                Exiv2::ExifData exif;
                if (exifInserted)
                    exif = image->exifData();
                else
                    Exiv2::ExifParser::decode(exif, reinterpret_cast<const Exiv2::byte*>(metadata.exif.data()),
                                              std::uint32_t(metadata.exif.size()));
                SetIfPresent(exif, "Exif.Image.Orientation", 1);
                SetIfPresent(exif, "Exif.Photo.PixelXDimension", std::uint32_t(width));
                SetIfPresent(exif, "Exif.Photo.PixelYDimension", std::uint32_t(height));
                image->setExifData(exif);
            } else {
                Note(notes, "the EXIF block, which the format cannot hold");
            }
        }
        // A JPEG gets the XMP packet byte for byte after Exiv2 is done (it
        // would re-serialise it); other formats through Exiv2.
        const bool rawXmp = jpeg && !metadata.xmp.empty() && metadata.xmp.size() + 31 <= 0xFFFF;
        if (!metadata.xmp.empty() && !rawXmp) {
            if (Writes(*image, Exiv2::mdXmp)) {
                // The packet as it came, not re-serialised from parsed values.
                image->writeXmpFromPacket(true);
                image->setXmpPacket(NormalOrientation(metadata.xmp));
            } else {
                Note(notes, "the XMP packet, which the format cannot hold");
            }
        }
        if (!metadata.iptc.empty()) {
            Exiv2::IptcData iptc;
            if (Writes(*image, Exiv2::mdIptc) &&
                Exiv2::IptcParser::decode(iptc, reinterpret_cast<const Exiv2::byte*>(metadata.iptc.data()),
                                          std::uint32_t(metadata.iptc.size())) == 0)
                image->setIptcData(iptc);
            else
                Note(notes, "the IPTC block, which the format cannot hold");
        }
        image->writeMetadata();
        Exiv2::BasicIo& io = image->io();
        if (io.open() != 0) {
            why = "cannot add the metadata";
            return false;
        }
        const long size = io.size();
        const Exiv2::DataBuf out = io.read(size);
        io.close();
        if (out.size_ != size) {
            why = "cannot add the metadata";
            return false;
        }
        std::string result(reinterpret_cast<const char*>(out.pData_), std::size_t(out.size_));
        if (rawXmp)
            InsertJpegXmp(result, NormalOrientation(metadata.xmp));
        encoded = std::move(result);
        return true;
    } catch (const Exiv2::AnyError& e) {
        // The picture matters more than its metadata: it is saved without.
        Note(notes, std::string("its metadata, which could not be written (") + e.what() + ")");
        return true;
    }
}

} // namespace sorvane::formats
