#include "state/MaskRefine.h"

#include "state/Mask.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>
#include <stdexcept>
#include <vector>

namespace sorvane {

namespace {

// Rows of one band of the window means. Each band starts its running sums
// afresh, so a band's results do not depend on which thread ran the band
// before it; the band's height depends only on the radius.
std::int32_t BandRows(int r)
{
    return std::max<std::int32_t>(64, 4 * r + 2);
}

// The means over the (2r + 1)-square window around every pixel, clipped at
// the picture's edges, of K channels that load(y, row) writes for row y
// (row[x * K + k]); emit(y, means) takes them row by row, in the same
// layout. Column sums run down each band in double (a row added below, one
// taken off above), then a prefix sum in double along the row.
template <int K, class Load, class Emit>
void WindowMeans(std::int32_t w, std::int32_t h, int r, FilterEngine* engine, const Load& load, const Emit& emit)
{
    const std::int32_t band = BandRows(r);
    const std::int32_t bands = (h + band - 1) / band;
    const std::size_t wide = std::size_t(w) * K;
    std::atomic<bool> short_of_memory{false};
    const auto run = [&](std::int32_t first, std::int32_t end) {
        std::vector<double> column, row, prefix, perColumns;
        try {
            column.resize(wide);
            row.resize(wide);
            prefix.resize(wide + K); // prefix[0 .. K - 1] stay 0
            perColumns.resize(std::size_t(w));
        } catch (const std::bad_alloc&) {
            short_of_memory = true;
            return;
        }
        // A product by the reciprocal of the count, not K divisions a pixel.
        for (std::int32_t x = 0; x < w; ++x)
            perColumns[std::size_t(x)] = 1.0 / double(std::min(x + r + 1, w) - std::max(x - r, 0));
        const auto add = [&](std::int32_t y, double sign) {
            load(y, row.data());
            for (std::size_t i = 0; i < wide; ++i)
                column[i] += sign * row[i];
        };
        for (std::int32_t piece = first; piece < end; ++piece) {
            const std::int32_t y0 = piece * band, y1 = std::min(y0 + band, h);
            std::fill(column.begin(), column.end(), 0.0);
            for (std::int32_t y = std::max(y0 - r, 0), last = std::min(y0 + r, h - 1); y <= last; ++y)
                add(y, 1.0);
            for (std::int32_t y = y0; y < y1; ++y) {
                if (y > y0) {
                    if (y + r < h)
                        add(y + r, 1.0);
                    if (y - r - 1 >= 0)
                        add(y - r - 1, -1.0);
                }
                const double perRows = 1.0 / double(std::min(y + r, h - 1) - std::max(y - r, 0) + 1);
                // A running sum per channel held in a register: read back
                // from the array, K apart, the sums would wait on the stores.
                double running[K] = {};
                for (std::size_t i = 0; i < std::size_t(w); ++i)
                    for (int k = 0; k < K; ++k) {
                        running[k] += column[i * K + std::size_t(k)];
                        prefix[(i + 1) * K + std::size_t(k)] = running[k];
                    }
                for (std::int32_t x = 0; x < w; ++x) {
                    const std::int32_t a = std::max(x - r, 0), b = std::min(x + r + 1, w);
                    const double scale = perColumns[std::size_t(x)] * perRows;
                    for (int k = 0; k < K; ++k)
                        row[std::size_t(x) * K + std::size_t(k)] = (prefix[std::size_t(b) * K + std::size_t(k)] -
                                                                    prefix[std::size_t(a) * K + std::size_t(k)]) *
                                                                   scale;
                }
                emit(y, static_cast<const double*>(row.data()));
            }
        }
    };
    if (engine != nullptr)
        engine->Spread(bands, run);
    else
        run(0, bands);
    if (short_of_memory)
        throw std::bad_alloc();
}

// A radius of at least 1 and no larger than the picture needs.
int WindowRadius(int radius, FloatPlane::Size size)
{
    return std::clamp(radius, 1, std::max({size.width, size.height, 1}));
}

void CheckSizes(const FloatPlane& a, const FloatPlane& b, const char* what)
{
    if (a.width != b.width || a.height != b.height)
        throw std::invalid_argument(std::string(what) + ": the planes differ in size");
}

void CheckEps(double eps, const char* what)
{
    if (!(eps > 0.0) || !std::isfinite(eps))
        throw std::invalid_argument(std::string(what) + ": eps must be a number above 0");
}

// v limited to 0..1, in a form the compiler turns into min and max
// instructions, so that the loops around it vectorise.
double Unit(double v)
{
    return std::min(std::max(v, 0.0), 1.0);
}

float Clamp01(double v)
{
    return static_cast<float>(Unit(v));
}

// A mask sample limited to 0..1, NaN taken as 0: one NaN added to a
// running sum would stay in it for the rest of the band.
double Sample(float v)
{
    return double(std::min(std::max(0.0f, v), 1.0f)); // max(0, NaN) is 0
}

// The guide must hold luminance 0 to 1, as LuminanceGuide gives it, for the
// same reason.
bool InUnitRange(const FloatPlane& plane)
{
    bool outside = false;
    const std::size_t n = plane.count();
    for (std::size_t i = 0; i < n; ++i)
        outside |= (int(plane.data[i] >= 0.0f) & int(plane.data[i] <= 1.0f)) == 0; // no branch: vectorises
    return !outside;
}

void CheckGuide(const FloatPlane& guide, const char* what)
{
    if (!InUnitRange(guide))
        throw std::invalid_argument(std::string(what) + ": the guide's samples must be 0 to 1");
}

} // namespace

FloatPlane LuminanceGuide(const FloatPlane& red, const FloatPlane& green, const FloatPlane& blue, FilterEngine* engine)
{
    CheckSizes(red, green, "LuminanceGuide");
    CheckSizes(red, blue, "LuminanceGuide");
    FloatPlane guide;
    guide.Resize(red.size());
    const std::size_t width = std::size_t(red.width);
    const auto rows = [&](std::int32_t first, std::int32_t end) {
        for (std::size_t i = std::size_t(first) * width, stop = std::size_t(end) * width; i < stop; ++i)
            guide.data[i] = static_cast<float>(Sample(float(Luminance(red.data[i], green.data[i], blue.data[i]))));
    };
    if (engine != nullptr)
        engine->Spread(red.height, rows);
    else
        rows(0, red.height);
    return guide;
}

// PullMaskToEdges on checked planes, not empty.
static FloatPlane Pull(const FloatPlane& mask, const FloatPlane& guide, int radius, double eps, FilterEngine* engine)
{
    FloatPlane out;
    out.Resize(mask.size());
    const std::int32_t w = mask.width, h = mask.height;
    // Channels: the guide I, the mask p, and I p.
    const auto load = [&](std::int32_t y, double* row) {
        const float* I = guide.row(y);
        const float* p = mask.row(y);
        for (std::int32_t x = 0; x < w; ++x) {
            const double i = I[x], m = Sample(p[x]);
            row[3 * x] = i;
            row[3 * x + 1] = m;
            row[3 * x + 2] = i * m;
        }
    };
    constexpr double kFew = 1e-3; // a side with less weight than this in the window is not there
    // A side with less than this share of the window says little about its
    // luminance: a sliver of the flat area beyond a stroke's far end would
    // otherwise pull the stroke's own pixels out of the mask there.
    constexpr double kSide = 0.1;
    const auto emit = [&](std::int32_t y, const double* mean) {
        const float* I = guide.row(y);
        const float* p = mask.row(y);
        float* q = out.row(y);
        for (std::int32_t x = 0; x < w; ++x) {
            const double meanI = mean[3 * x], inside = mean[3 * x + 1], meanIp = mean[3 * x + 2];
            const double outside = 1.0 - inside;
            const double own = Sample(p[x]);
            // The window lies on one side: nothing to follow. Without a branch,
            // so that the loop vectorises.
            const bool both = (inside >= kFew) & (outside >= kFew);
            const double in = both ? inside : 0.5, off = both ? outside : 0.5;
            // The luminance of the window's masked and unmasked parts; each
            // pixel goes with the one it is nearer (side), in so far as they
            // differ (trust): own + trust (side - own), with one division.
            const double perBoth = 1.0 / (in * off);
            const double lumIn = meanIp * off * perBoth, lumOut = (meanI - meanIp) * in * perBoth;
            const double dIn = double(I[x]) - lumIn, dOut = double(I[x]) - lumOut;
            const double spread = dIn * dIn + dOut * dOut + 1e-12; // side = dOut^2 / spread
            const double contrast = (lumIn - lumOut) * (lumIn - lumOut);
            const double share = Unit(std::min(in, off) * (1.0 / kSide));
            const double moved = own + contrast * share * (dOut * dOut - own * spread) / ((contrast + eps) * spread);
            q[x] = both ? Clamp01(moved) : static_cast<float>(own);
        }
    };
    WindowMeans<3>(w, h, WindowRadius(radius, mask.size()), engine, load, emit);
    return out;
}

FloatPlane PullMaskToEdges(const FloatPlane& mask, const FloatPlane& guide, int radius, double eps,
                           FilterEngine* engine)
{
    CheckSizes(mask, guide, "PullMaskToEdges");
    CheckEps(eps, "PullMaskToEdges");
    CheckGuide(guide, "PullMaskToEdges");
    return mask.count() == 0 ? FloatPlane() : Pull(mask, guide, radius, eps, engine);
}

// The guided filter into `out`, which may be `p` itself: p is read only
// before out is written. p is 0..1 already (no NaN).
static void GuidedInto(const FloatPlane& guide, const FloatPlane& p, int radius, double eps, FilterEngine* engine,
                       FloatPlane& out)
{
    const std::int32_t w = p.width, h = p.height;
    const int r = WindowRadius(radius, p.size());
    FloatPlane a, b;
    a.Resize(p.size());
    b.Resize(p.size());
    // a = cov(I, p) / (var(I) + eps), b = mean(p) - a mean(I), per window.
    WindowMeans<4>(
        w, h, r, engine,
        [&](std::int32_t y, double* row) {
            const float* I = guide.row(y);
            const float* q = p.row(y);
            for (std::int32_t x = 0; x < w; ++x) {
                const double i = I[x], v = q[x];
                row[4 * x] = i;
                row[4 * x + 1] = v;
                row[4 * x + 2] = i * i;
                row[4 * x + 3] = i * v;
            }
        },
        [&](std::int32_t y, const double* mean) {
            float* ra = a.row(y);
            float* rb = b.row(y);
            for (std::int32_t x = 0; x < w; ++x) {
                const double meanI = mean[4 * x], meanP = mean[4 * x + 1];
                const double var = std::max(mean[4 * x + 2] - meanI * meanI, 0.0);
                const double cov = mean[4 * x + 3] - meanI * meanP;
                const double slope = cov / (var + eps);
                ra[x] = static_cast<float>(slope);
                rb[x] = static_cast<float>(meanP - slope * meanI);
            }
        });
    // q = mean(a) I + mean(b): each pixel averages the fits of the windows over it.
    if (&out != &p)
        out.Resize(p.size());
    WindowMeans<2>(
        w, h, r, engine,
        [&](std::int32_t y, double* row) {
            const float* ra = a.row(y);
            const float* rb = b.row(y);
            for (std::int32_t x = 0; x < w; ++x) {
                row[2 * x] = ra[x];
                row[2 * x + 1] = rb[x];
            }
        },
        [&](std::int32_t y, const double* mean) {
            const float* I = guide.row(y);
            float* q = out.row(y);
            for (std::int32_t x = 0; x < w; ++x)
                q[x] = Clamp01(mean[2 * x] * double(I[x]) + mean[2 * x + 1]);
        });
}

FloatPlane GuidedFilter(const FloatPlane& guide, const FloatPlane& p, int radius, double eps, FilterEngine* engine)
{
    CheckSizes(p, guide, "GuidedFilter");
    CheckEps(eps, "GuidedFilter");
    CheckGuide(guide, "GuidedFilter");
    FloatPlane out;
    if (p.count() == 0)
        return out;
    if (InUnitRange(p)) {
        GuidedInto(guide, p, radius, eps, engine, out);
        return out;
    }
    out.Resize(p.size());
    const std::size_t n = p.count();
    for (std::size_t i = 0; i < n; ++i)
        out.data[i] = static_cast<float>(Sample(p.data[i]));
    GuidedInto(guide, out, radius, eps, engine, out);
    return out;
}

FloatPlane RefineMaskByEdges(const FloatPlane& mask, const FloatPlane& red, const FloatPlane& green,
                             const FloatPlane& blue, const EdgeRefine& how, FilterEngine* engine)
{
    CheckSizes(mask, red, "RefineMaskByEdges");
    CheckEps(how.eps, "RefineMaskByEdges");
    if (mask.count() == 0)
        return FloatPlane();
    const FloatPlane guide = LuminanceGuide(red, green, blue, engine);
    FloatPlane refined = Pull(mask, guide, how.radius, how.eps, engine);
    if (how.feather > 0)
        GuidedInto(guide, refined, how.feather, how.eps, engine, refined);
    // The window sums round a little, so a wholly full (or empty) part of
    // the mask can come back a hair off; such samples are made exact again.
    constexpr float kNear = 1.0f / 1048576.0f;
    const std::size_t n = refined.count();
    for (std::size_t i = 0; i < n; ++i) {
        float& v = refined.data[i];
        v = v < kNear ? 0.0f : v > 1.0f - kNear ? 1.0f : v;
    }
    return refined;
}

} // namespace sorvane
