// Luminance and chroma OpenEXR files through Imf::RgbaInputFile, which
// fills in the subsampled chroma and turns Y, RY, BY into RGB.
#include "io/formats/ExrSubsampled.h"

#include <ImfChannelList.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfRgbaFile.h>

#include <exception>

namespace sorvane::formats {

bool IsSubsampledExr(const std::filesystem::path& path)
{
    // OpenEXR reports a missing, unreadable or foreign file by throwing. The empty catch drops
    // that, so such a file ends in the same false as one whose channels are all at full
    // resolution.
    try {
        Imf::InputFile file(path.c_str());
        const Imf::ChannelList& list = file.header().channels();
        // A channel sampled 1 x 1 has a value at each pixel; one other factor, across or down,
        // settles the answer.
        for (auto c = list.begin(); c != list.end(); ++c)
            if (c.channel().xSampling != 1 || c.channel().ySampling != 1)
                return true;
    } catch (const std::exception&) {
    }
    return false;
}

bool ReadSubsampledExrLayout(const std::filesystem::path& path, SubsampledExr& exr, std::string& why)
{
    try {
        Imf::InputFile file(path.c_str());
        const Imf::ChannelList& list = file.header().channels();
        for (auto c = list.begin(); c != list.end(); ++c) {
            const std::string name = c.name();
            // The names are compared whole, so a subsampled channel called "left.RY" is refused as
            // well.
            if ((c.channel().xSampling != 1 || c.channel().ySampling != 1) && name != "RY" && name != "BY") {
                why = "its channel " + name + " is subsampled (" + std::to_string(c.channel().xSampling) + " x " +
                      std::to_string(c.channel().ySampling) +
                      "); only luminance and chroma (Y, RY, BY) can be subsampled in a picture read";
                return false;
            }
        }
        const Imath::Box2i window = file.header().dataWindow();
        // Both corners of the window belong to it, hence the + 1: min.x 0 and max.x 1919 give
        // 1920. Widening to 64 bits first keeps corners far apart from overflowing int.
        const std::int64_t w = std::int64_t(window.max.x) - window.min.x + 1;
        const std::int64_t h = std::int64_t(window.max.y) - window.min.y + 1;
        if (w <= 0 || h <= 0 || w > 0x7FFFFFFF || h > 0x7FFFFFFF) {
            why = "its data window declares no picture";
            return false;
        }
        // Stored only after the channels and window have passed, so a refusal above leaves exr as
        // the caller gave it.
        exr.width = std::int32_t(w);
        exr.height = std::int32_t(h);
        const bool colour =
            list.findChannel("RY") != nullptr || list.findChannel("BY") != nullptr || list.findChannel("R") != nullptr;
        const bool alpha = list.findChannel("A") != nullptr;
        // Y, RY, BY and A give 3 + 1 = 4; Y alone gives 1.
        exr.channels = (colour ? 3 : 1) + (alpha ? 1 : 0);
        return true;
    } catch (const std::exception& e) {
        why = std::string("its header cannot be read (OpenEXR: ") + e.what() + ")";
        return false;
    }
}

// Expects exr as ReadSubsampledExrLayout filled it for the same file: its sides size the buffer
// and set the row stride, while the rows asked for come from the file's own window.
bool ReadSubsampledExrPixels(const std::filesystem::path& path, const SubsampledExr& exr, std::vector<float>& samples,
                             std::string& why)
{
    try {
        Imf::RgbaInputFile file(path.c_str());
        const Imath::Box2i window = file.dataWindow();
        const std::size_t w = std::size_t(exr.width), h = std::size_t(exr.height);
        std::vector<Imf::Rgba> pixels(w * h);
        // OpenEXR puts pixel (x, y) at base + x + y * w in window coordinates, so the base is
        // shifted back to make the window's first pixel land on pixels[0]. With min (10, 20) and w
        // 100 the shift is 10 + 2000 = 2010 elements.
        file.setFrameBuffer(pixels.data() - window.min.x - std::ptrdiff_t(window.min.y) * std::ptrdiff_t(w), 1, w);
        file.readPixels(window.min.y, window.max.y);
        const std::size_t step = std::size_t(exr.channels);
        const bool colour = exr.channels >= 3, alpha = exr.channels == 2 || exr.channels == 4;
        samples.assign(w * h * step, 0.0f);
        for (std::size_t y = 0; y < h; ++y)
            for (std::size_t x = 0; x < w; ++x) {
                const Imf::Rgba& p = pixels[y * w + x];
                float* out = &samples[(y * w + x) * step];
                // For a luminance-only file the RGBA interface sets red, green and blue alike, so
                // red alone carries the grey.
                out[0] = float(p.r);
                if (colour) {
                    out[1] = float(p.g);
                    out[2] = float(p.b);
                }
                // Alpha goes last in the pixel: index 1 after grey, 3 after RGB.
                if (alpha)
                    out[step - 1] = float(p.a);
            }
        return true;
    } catch (const std::exception& e) {
        why = std::string("its pixels cannot be decoded: the file is damaged or cut short (OpenEXR decoder: ") +
              e.what() + ")";
        return false;
    }
}

} // namespace sorvane::formats
