// The module's own readers in their one shape, and the table that picks one
// by the file's content. What each works around in the packaged reader is
// said in its header, with the version.
#include "io/formats/OwnReaders.h"

#include "io/formats/ExrSubsampled.h"
#include "io/formats/Jpeg2000Grid.h"
#include "io/formats/PlainBitmap.h"
#include "io/formats/PlainDds.h"
#include "io/formats/PlainIco.h"
#include "io/formats/PlainPnm.h"
#include "io/formats/PlainPsd.h"
#include "io/formats/PlainTga.h"

#include <cstring>
#include <fstream>
#include <vector>

namespace sorvane::formats {
namespace {

// Floating samples take four bytes whatever bits says, since halves are handed out as floats. A
// row of 100 RGBA halves is 100 * 4 * 4 = 1600 bytes, not 800.
std::size_t RowBytes(const ReaderLayout& l)
{
    return std::size_t(l.width) * std::size_t(l.channels) * (l.floating ? 4 : std::size_t(l.bits / 8));
}

// A reader whose decoder gives the whole picture at once: it is decoded at
// the first rows asked for and handed out from memory.
class WholeReader : public OwnReader {
public:
    // An empty samples_ stands for "not decoded yet", so a failed decode that leaves it empty is
    // tried again at the next call. Open must have set layout_ before, as the row size comes from
    // it.
    bool Rows(std::int32_t y0, std::int32_t rows, void* samples, std::string& why) override
    {
        if (samples_.empty() && !Decode(samples_, why))
            return false;
        const std::size_t rowBytes = RowBytes(layout_);
        // Fewer bytes than the layout promises are a failure, not a read past the end.
        if (samples_.size() < std::size_t(y0 + rows) * rowBytes)
            return false;
        std::memcpy(samples, samples_.data() + std::size_t(y0) * rowBytes, std::size_t(rows) * rowBytes);
        return true;
    }

protected:
    // Fills samples with the whole picture as Rows copies it: top row first, interleaved, RowBytes
    // to a row with no padding between.
    virtual bool Decode(std::vector<std::uint8_t>& samples, std::string& why) = 0;
    std::filesystem::path path_;
    // The reader's own copy: the caller's layout is not at hand when rows are asked for.
    ReaderLayout layout_;

private:
    // Kept until the reader goes, so the whole picture stays in memory while its rows are handed
    // out.
    std::vector<std::uint8_t> samples_;
};

// Plain (text) PBM: read whole when opened, the header and raster being one
// text.
class PlainBitmapReader : public WholeReader {
public:
    bool Open(const std::filesystem::path& path, ReaderLayout& layout, std::string& why) override
    {
        std::int32_t w = 0, h = 0;
        if (!ReadPlainBitmap(path, w, h, grey_, why))
            return false;
        layout = layout_ = {w, h, 1, 8, false, true, false};
        return true;
    }

protected:
    bool Decode(std::vector<std::uint8_t>& samples, std::string&) override
    {
        // Moved, not copied, so grey_ is spent after this. That suffices because Rows does not
        // decode again once it holds samples.
        samples = std::move(grey_);
        return true;
    }

private:
    std::vector<unsigned char> grey_;
};

// Reads from the file strip by strip: the header's findings and the open stream are kept between
// calls, and no picture is held in memory.
class WidePnmReader : public OwnReader {
public:
    bool Open(const std::filesystem::path& path, ReaderLayout& layout, std::string& why) override
    {
        if (!ReadPlainPnmLayout(path, pnm_, why))
            return false;
        file_.open(path, std::ios::binary);
        layout = {pnm_.width, pnm_.height, pnm_.channels, 16, false, true, false};
        return true;
    }
    bool Rows(std::int32_t y0, std::int32_t rows, void* samples, std::string& why) override
    {
        // The caller's buffer is written as 16-bit values, so it must be aligned for them and hold
        // rows * width * channels of them.
        return ReadPlainPnmRows(file_, pnm_, y0, rows, static_cast<std::uint16_t*>(samples), why);
    }

private:
    PlainPnm pnm_;
    std::ifstream file_;
};

class PlainDdsReader : public OwnReader {
public:
    bool Open(const std::filesystem::path& path, ReaderLayout& layout, std::string& why) override
    {
        if (!ReadPlainDdsLayout(path, dds_, why))
            return false;
        file_.open(path, std::ios::binary);
        // A texture's alpha is stored as it is, colours not multiplied by it.
        layout = {dds_.width, dds_.height, dds_.channels, dds_.sixteenBit ? 16 : 8, false, true, false};
        return true;
    }
    // This reader gives no reason for a failure: why stays as the caller passed it.
    bool Rows(std::int32_t y0, std::int32_t rows, void* samples, std::string&) override
    {
        return ReadPlainDdsRows(file_, dds_, y0, rows, samples);
    }

private:
    PlainDds dds_;
    std::ifstream file_;
};

class PlainTgaReader : public WholeReader {
public:
    bool Open(const std::filesystem::path& path, ReaderLayout& layout, std::string& why) override
    {
        if (!ReadPlainTgaLayout(path, tga_, why))
            return false;
        path_ = path;
        // The file says whether its colours are multiplied by alpha; the layout says the opposite,
        // whether they are straight.
        layout = layout_ = {tga_.width, tga_.height, tga_.channels, 8, false, !tga_.premultiplied, false};
        return true;
    }

protected:
    bool Decode(std::vector<std::uint8_t>& samples, std::string& why) override
    {
        return ReadPlainTgaPixels(path_, tga_, samples, why);
    }

private:
    PlainTga tga_;
};

class WideIcoReader : public WholeReader {
public:
    bool Open(const std::filesystem::path& path, ReaderLayout& layout, std::string& why) override
    {
        if (!ReadPlainIcoLayout(path, ico_, why))
            return false;
        path_ = path;
        // Four channels of 8 bits are reported for every icon, so the decoder must deliver RGBA.
        layout = layout_ = {ico_.width, ico_.height, 4, 8, false, true, false};
        return true;
    }

protected:
    bool Decode(std::vector<std::uint8_t>& samples, std::string& why) override
    {
        return ReadPlainIcoPixels(path_, ico_, samples, why);
    }

private:
    PlainIco ico_;
};

class GreyAlphaJpeg2000Reader : public WholeReader {
public:
    bool Open(const std::filesystem::path& path, ReaderLayout& layout, std::string& why) override
    {
        // The table has already made this test, but its findings were dropped there. It is made
        // again to fill jp2_, which the layout and the decoder need.
        if (!IsGreyAlphaJpeg2000(path, jp2_)) {
            why = "it is no JPEG 2000 of grey and alpha";
            return false;
        }
        path_ = path;
        layout = layout_ = {jp2_.width, jp2_.height, 2, jp2_.sixteenBit ? 16 : 8, false, true, false};
        return true;
    }

protected:
    bool Decode(std::vector<std::uint8_t>& samples, std::string& why) override
    {
        return ReadGreyAlphaJpeg2000(path_, jp2_, samples, why);
    }

private:
    GreyAlphaJpeg2000 jp2_;
};

// Half samples in the file, handed out as floats.
class SubsampledExrReader : public WholeReader {
public:
    bool Open(const std::filesystem::path& path, ReaderLayout& layout, std::string& why) override
    {
        if (!ReadSubsampledExrLayout(path, exr_, why))
            return false;
        path_ = path;
        // OpenEXR's colours are multiplied by alpha.
        layout = layout_ = {exr_.width, exr_.height, exr_.channels, 16, true, false, false};
        return true;
    }

protected:
    bool Decode(std::vector<std::uint8_t>& samples, std::string& why) override
    {
        // Decoded as floats, then copied into the byte buffer the base class keeps. Both exist for
        // a moment: 1000 x 1000 RGBA takes 16,000,000 bytes twice.
        std::vector<float> floats;
        if (!ReadSubsampledExrPixels(path_, exr_, floats, why))
            return false;
        samples.resize(floats.size() * sizeof(float));
        std::memcpy(samples.data(), floats.data(), samples.size());
        return true;
    }

private:
    SubsampledExr exr_;
};

// Reads rows from the open file as they are asked for, in the depth the file has, and passes on
// whether more frames follow.
class PlainPsdReader : public OwnReader {
public:
    bool Open(const std::filesystem::path& path, ReaderLayout& layout, std::string& why) override
    {
        if (!ReadPlainPsdLayout(path, psd_, why))
            return false;
        file_.open(path, std::ios::binary);
        // Colours come out as they are, never multiplied by alpha.
        layout = {psd_.width, psd_.height, psd_.channels, psd_.bits, psd_.bits == 32, true, psd_.moreFrames};
        return true;
    }
    bool Rows(std::int32_t y0, std::int32_t rows, void* samples, std::string& why) override
    {
        return ReadPlainPsdRows(file_, psd_, y0, rows, samples, why);
    }

private:
    PlainPsd psd_;
    std::ifstream file_;
};

// A plain function for each reader type, so that the table can hold its address. Each call gives a
// new reader, since a reader keeps the state of one file.
template <typename Reader>
std::unique_ptr<OwnReader> Make()
{
    return std::make_unique<Reader>();
}

bool Every(const std::filesystem::path&)
{
    return true;
}

// Fits the test to the table's signature; the layout it finds is thrown away.
bool GreyAlpha(const std::filesystem::path& path)
{
    GreyAlphaJpeg2000 jp2;
    return IsGreyAlphaJpeg2000(path, jp2);
}

// The format, whether the file is this reader's by its content, the reader.
struct Entry {
    const char* format;
    // Called after the format's name has matched, so it need not tell other formats apart.
    bool (*recognise)(const std::filesystem::path&);
    std::unique_ptr<OwnReader> (*make)();
};

// The first entry that matches wins, so order counts among entries of one format. An entry placed
// after one with Every, for the same format, would not be reached.
const Entry kReaders[] = {
    {"pnm", &IsPlainBitmap, &Make<PlainBitmapReader>},
    {"pnm", &IsWidePnm, &Make<WidePnmReader>},
    {"dds", &IsPlainDds, &Make<PlainDdsReader>},
    // Every TGA and every Photoshop file: what these cannot read they refuse.
    {"targa", &Every, &Make<PlainTgaReader>},
    {"psd", &Every, &Make<PlainPsdReader>},
    {"ico", &IsWideIco, &Make<WideIcoReader>},
    {"jpeg2000", &GreyAlpha, &Make<GreyAlphaJpeg2000Reader>},
    {"openexr", &IsSubsampledExr, &Make<SubsampledExrReader>},
};

} // namespace

// The reader comes back unopened: Open must succeed before Rows is called. If Open refuses the
// file, no later entry is tried here.
std::unique_ptr<OwnReader> OwnReaderFor(const std::string& format, const std::filesystem::path& path)
{
    // The name is compared first, which spares files of other formats the content test.
    for (const Entry& e : kReaders)
        if (format == e.format && e.recognise(path))
            return e.make();
    return nullptr;
}

} // namespace sorvane::formats
