// WebP through libwebp's own decoders: a still picture straight, an
// animation's first frame through the animation decoder.
#include "io/formats/PlainWebp.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace sorvane::formats {

bool ReadWebpPixels(const std::filesystem::path& path, std::int32_t width, std::int32_t height, std::int32_t channels,
                    std::vector<std::uint8_t>& samples, std::string& why)
{
    std::ifstream file(path, std::ios::binary);
    const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(data.data(), data.size(), &features) != VP8_STATUS_OK) {
        why = "its WebP header is damaged";
        return false;
    }
    const std::size_t n = std::size_t(width) * std::size_t(height);
    samples.assign(n * std::size_t(channels), 0);
    if (features.has_animation) {
        WebPAnimDecoderOptions options;
        if (!WebPAnimDecoderOptionsInit(&options)) {
            why = "the WebP animation decoder cannot be set up";
            return false;
        }
        options.color_mode = MODE_RGBA; // colours as stored, not multiplied
        options.use_threads = 0;
        const WebPData webp{data.data(), data.size()};
        WebPAnimDecoder* decoder = WebPAnimDecoderNew(&webp, &options);
        if (decoder == nullptr) {
            why = "its WebP animation is damaged";
            return false;
        }
        WebPAnimInfo info;
        std::uint8_t* frame = nullptr;
        int timestamp = 0;
        const bool ok = WebPAnimDecoderGetInfo(decoder, &info) && std::int32_t(info.canvas_width) == width &&
                        std::int32_t(info.canvas_height) == height &&
                        WebPAnimDecoderGetNext(decoder, &frame, &timestamp) && frame != nullptr;
        if (ok) {
            for (std::size_t i = 0; i < n; ++i)
                std::memcpy(&samples[i * std::size_t(channels)], frame + 4 * i, std::size_t(channels));
        }
        WebPAnimDecoderDelete(decoder);
        if (!ok)
            why = "the first frame of its WebP animation cannot be decoded";
        return ok;
    }
    if (features.width != width || features.height != height) {
        why = "its WebP bitstream is " + std::to_string(features.width) + " x " + std::to_string(features.height) +
              " pixels where its header says " + std::to_string(width) + " x " + std::to_string(height);
        return false;
    }
    const int stride = width * channels;
    const std::uint8_t* decoded =
        channels == 4 ? WebPDecodeRGBAInto(data.data(), data.size(), samples.data(), samples.size(), stride)
                      : WebPDecodeRGBInto(data.data(), data.size(), samples.data(), samples.size(), stride);
    if (decoded == nullptr) {
        why = "its WebP bitstream is damaged";
        return false;
    }
    return true;
}

std::string ReadWebpIccProfile(const std::filesystem::path& path)
{
    // The extended header's flags say whether there is a profile: only then
    // is the whole file read.
    std::ifstream file(path, std::ios::binary);
    char header[21] = {};
    if (!file.read(header, sizeof header) || std::memcmp(header, "RIFF", 4) != 0 ||
        std::memcmp(header + 8, "WEBPVP8X", 8) != 0 || (std::uint8_t(header[20]) & ICCP_FLAG) == 0)
        return {};
    file.seekg(0);
    const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const WebPData webp{data.data(), data.size()};
    WebPDemuxer* demux = WebPDemux(&webp);
    if (demux == nullptr)
        return {};
    std::string profile;
    WebPChunkIterator chunk;
    if (WebPDemuxGetChunk(demux, "ICCP", 1, &chunk)) {
        profile.assign(reinterpret_cast<const char*>(chunk.chunk.bytes), chunk.chunk.size);
        WebPDemuxReleaseChunkIterator(&chunk);
    }
    WebPDemuxDelete(demux);
    return profile;
}

} // namespace sorvane::formats
