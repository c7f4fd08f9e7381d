// Feathering a mask along the picture's own edges.

#include "MaskRefine.h"

#include "state/Mask.h"

#include <algorithm>
#include <vector>

namespace sorvane {

namespace {

// The mean over the window of (2r + 1)^2 pixels around each pixel, clipped at
// the picture's edges; running sums in double, rows then columns.
std::vector<float> BoxMean(const std::vector<float>& in, std::int32_t w, std::int32_t h, int r)
{
    std::vector<float> rows(in.size()), out(in.size());
    std::vector<double> prefix(std::size_t(std::max(w, h)) + 1);
    for (std::int32_t y = 0; y < h; ++y) {
        const float* src = in.data() + std::size_t(y) * std::size_t(w);
        for (std::int32_t x = 0; x < w; ++x)
            prefix[std::size_t(x) + 1] = prefix[std::size_t(x)] + src[x];
        for (std::int32_t x = 0; x < w; ++x) {
            const std::int32_t a = std::max(x - r, 0), b = std::min(x + r + 1, w);
            rows[std::size_t(y) * std::size_t(w) + std::size_t(x)] = float((prefix[std::size_t(b)] - prefix[std::size_t(a)]) / (b - a));
        }
    }
    for (std::int32_t x = 0; x < w; ++x) {
        for (std::int32_t y = 0; y < h; ++y)
            prefix[std::size_t(y) + 1] = prefix[std::size_t(y)] + rows[std::size_t(y) * std::size_t(w) + std::size_t(x)];
        for (std::int32_t y = 0; y < h; ++y) {
            const std::int32_t a = std::max(y - r, 0), b = std::min(y + r + 1, h);
            out[std::size_t(y) * std::size_t(w) + std::size_t(x)] = float((prefix[std::size_t(b)] - prefix[std::size_t(a)]) / (b - a));
        }
    }
    return out;
}

} // namespace

FloatPlane RefineMaskByEdges(const FloatPlane& mask, const FloatPlane& red, const FloatPlane& green,
                             const FloatPlane& blue, int radius, double eps)
{
    const std::int32_t w = mask.width, h = mask.height;
    const std::size_t n = mask.count();
    const int r = std::max(radius, 1);
    std::vector<float> guide(n), p(n), ip(n);
    for (std::size_t i = 0; i < n; ++i) {
        guide[i] = float(Luminance(red.data[i], green.data[i], blue.data[i]));
        p[i] = std::clamp(mask.data[i], 0.0f, 1.0f);
        ip[i] = guide[i] * p[i];
    }
    const std::vector<float> meanI = BoxMean(guide, w, h, r), meanP = BoxMean(p, w, h, r);
    const std::vector<float> meanIp = BoxMean(ip, w, h, r);
    FloatPlane out;
    out.Resize(mask.size());
    constexpr double kFew = 1e-3; // a side with less weight than this in the window is not there
    for (std::size_t i = 0; i < n; ++i) {
        const double inside = meanP[i], outside = 1.0 - inside;
        if (inside < kFew || outside < kFew) {
            out.data[i] = p[i]; // the window lies on one side: nothing to follow
            continue;
        }
        // The luminance of the window's masked and unmasked parts; each pixel
        // goes with the one it is nearer, in so far as they differ.
        const double lumIn = meanIp[i] / inside, lumOut = (double(meanI[i]) - meanIp[i]) / outside;
        const double dIn = guide[i] - lumIn, dOut = guide[i] - lumOut;
        const double side = (dOut * dOut) / (dIn * dIn + dOut * dOut + 1e-12);
        const double contrast = (lumIn - lumOut) * (lumIn - lumOut);
        const double trust = contrast / (contrast + eps);
        out.data[i] = float(std::clamp(trust * side + (1.0 - trust) * p[i], 0.0, 1.0));
    }
    return out;
}

} // namespace sorvane
