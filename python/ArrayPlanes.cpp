#include "python/ArrayPlanes.h"

#include "io/Bmp.h"
#include "io/PictureFile.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sorvane::python {

namespace {

template <typename T>
T Load(const char* p)
{
    T v;
    std::memcpy(&v, p, sizeof v); // numpy allows unaligned arrays
    return v;
}

template <typename T>
void Store(char* p, T v)
{
    std::memcpy(p, &v, sizeof v);
}

float Read(std::uint8_t v, Rule) { return float(v); }
float Read(std::uint16_t v, Rule rule) { return rule == Rule::Scale ? float(double(v) / 257.0) : float(v); }
float Read(float v, Rule rule) { return rule == Rule::Scale ? float(double(v) * 255.0) : v; }
float Read(double v, Rule rule) { return Read(float(v), rule); }

template <typename T>
T Write(float v, Rule rule);

template <>
std::uint8_t Write<std::uint8_t>(float v, Rule rule)
{
    return rule == Rule::Scale ? SampleToByte(std::clamp(v, 0.0f, 255.0f)) : std::uint8_t(v);
}

template <>
std::uint16_t Write<std::uint16_t>(float v, Rule rule)
{
    return rule == Rule::Scale ? SampleToWord(v) : std::uint16_t(v);
}

template <>
float Write<float>(float v, Rule rule)
{
    return rule == Rule::Scale ? SampleToUnit(v) : v;
}

template <>
double Write<double>(float v, Rule rule)
{
    return double(Write<float>(v, rule));
}

// f.operator()<T>() for the array's sample type.
template <typename F>
decltype(auto) WithType(SampleType type, F&& f)
{
    switch (type) {
    case SampleType::UInt8: return f.template operator()<std::uint8_t>();
    case SampleType::UInt16: return f.template operator()<std::uint16_t>();
    case SampleType::Float32: return f.template operator()<float>();
    case SampleType::Float64: break;
    }
    return f.template operator()<double>();
}

const char* ChannelBase(const ArrayLayout& a, std::int32_t channel)
{
    return a.data + std::ptrdiff_t(channel) * a.channelStride;
}

} // namespace

std::size_t SampleBytes(SampleType type)
{
    return WithType(type, []<typename T>() { return sizeof(T); });
}

bool ToPlane(const ArrayLayout& in, std::int32_t channel, Rule rule, FloatPlane& plane, BadSample& bad)
{
    plane.Resize(in.width, in.height);
    WithType(in.type, [&]<typename T>() {
        const char* base = ChannelBase(in, channel);
        for (std::int32_t y = 0; y < in.height; ++y) {
            const char* p = base + std::ptrdiff_t(y) * in.rowStride;
            float* row = plane.row(y);
            bool finite = true;
            for (std::int32_t x = 0; x < in.width; ++x, p += in.columnStride) {
                row[x] = Read(Load<T>(p), rule);
                finite = finite && std::isfinite(row[x]);
            }
            if (!finite && !bad.found) {
                const auto x = std::int32_t(std::find_if(row, row + in.width, [](float v) { return !std::isfinite(v); }) - row);
                bad = {true, x, y, double(Load<T>(base + std::ptrdiff_t(y) * in.rowStride + std::ptrdiff_t(x) * in.columnStride))};
            }
        }
    });
    return !bad.found;
}

void FromPlane(const FloatPlane& plane, Rule rule, const ArrayLayout& out, std::int32_t channel)
{
    WithType(out.type, [&]<typename T>() {
        char* base = out.data + std::ptrdiff_t(channel) * out.channelStride;
        for (std::int32_t y = 0; y < out.height; ++y) {
            char* p = base + std::ptrdiff_t(y) * out.rowStride;
            const float* row = plane.row(y);
            for (std::int32_t x = 0; x < out.width; ++x, p += out.columnStride)
                Store(p, Write<T>(row[x], rule));
        }
    });
}

void CopyChannel(const ArrayLayout& in, const ArrayLayout& out, std::int32_t channel)
{
    const std::size_t bytes = SampleBytes(in.type);
    const char* from = ChannelBase(in, channel);
    char* to = out.data + std::ptrdiff_t(channel) * out.channelStride;
    for (std::int32_t y = 0; y < in.height; ++y)
        for (std::int32_t x = 0; x < in.width; ++x)
            std::memcpy(to + std::ptrdiff_t(y) * out.rowStride + std::ptrdiff_t(x) * out.columnStride,
                        from + std::ptrdiff_t(y) * in.rowStride + std::ptrdiff_t(x) * in.columnStride, bytes);
}

} // namespace sorvane::python
