// The round brush that paints and erases a mask.

#include "MaskBrush.h"

#include <algorithm>
#include <cmath>

namespace sorvane {

// Paints or erases a round, soft-edged stroke in a mask. MoveTo splits the pointer's path into
// dabs, and Dab weighs each pixel with BrushWeight and rewrites it from start_, the mask before
// the stroke, not from its present value. cover_ remembers the strongest weight so far, so
// overlapping dabs do not add up. One BrushStroke serves one stroke, and each call needs a mask of
// the size it was started with.
double BrushWeight(double d, const BrushSettings& brush)
{
    const double r = std::max(brush.radius, 0.5);
    const double core = r * std::clamp(brush.hardness, 0.0, 1.0);
    if (d <= core)
        return 1.0;
    if (d >= r)
        return 0.0;
    // t runs from 1 at the core to 0 at the radius. With hardness 1 the core equals r and the
    // tests above have already returned, so this never divides by zero.
    const double t = (r - d) / (r - core);
    return t * t * (3.0 - 2.0 * t); // smoothstep: no visible ring at either end
}

BrushStroke::BrushStroke(const FloatPlane& start, const BrushSettings& brush) : brush_(brush)
{
    start_.CopyFrom(start);
    cover_.Resize(start.size());
    std::fill(cover_.data.get(), cover_.data.get() + cover_.count(), 0.0f);
}

BrushRect BrushStroke::Dab(double cx, double cy, FloatPlane& mask)
{
    const double r = std::max(brush_.radius, 0.5);
    BrushRect rect{std::max(std::int32_t(std::floor(cx - r)), 0), std::max(std::int32_t(std::floor(cy - r)), 0),
                   std::min(std::int32_t(std::ceil(cx + r)) + 1, mask.width),
                   std::min(std::int32_t(std::ceil(cy + r)) + 1, mask.height)};
    if (rect.empty())
        return {};
    const double strength = std::clamp(brush_.strength, 0.0, 1.0);
    for (std::int32_t y = rect.y0; y < rect.y1; ++y) {
        float* m = mask.row(y);
        float* c = cover_.row(y);
        const float* s = start_.row(y);
        // Distances are taken from the pixel's centre, hence the 0.5.
        const double dy = y + 0.5 - cy;
        for (std::int32_t x = rect.x0; x < rect.x1; ++x) {
            const double dx = x + 0.5 - cx;
            const double w = strength * BrushWeight(std::sqrt(dx * dx + dy * dy), brush_);
            if (w <= c[x])
                continue;
            c[x] = float(w);
            const double base = s[x];
            // Painting at w = 0.5 over a base of 0.2 gives 0.2 + 0.8 * 0.5 = 0.6; a second equal
            // dab is skipped above and leaves it there.
            m[x] = float(brush_.erase ? base * (1.0 - w) : base + (1.0 - base) * w);
        }
    }
    return rect;
}

BrushRect BrushStroke::Reach(double x, double y) const
{
    const double r = std::max(brush_.radius, 0.5) + 1.0;
    const double fromX = started_ ? lastX_ : x, fromY = started_ ? lastY_ : y;
    return {std::max(std::int32_t(std::floor(std::min(x, fromX) - r)), 0),
            std::max(std::int32_t(std::floor(std::min(y, fromY) - r)), 0),
            std::min(std::int32_t(std::ceil(std::max(x, fromX) + r)) + 1, start_.width),
            std::min(std::int32_t(std::ceil(std::max(y, fromY) + r)) + 1, start_.height)};
}

BrushRect BrushStroke::MoveTo(double x, double y, FloatPlane& mask)
{
    if (!started_) {
        started_ = true;
        lastX_ = x;
        lastY_ = y;
        return Dab(x, y, mask);
    }
    const double spacing = std::max(brush_.radius / 5.0, 0.5);
    const double length = std::hypot(x - lastX_, y - lastY_);
    // A radius of 40 gives a spacing of 8, so a move of 20 takes 3 steps. The loop starts at 1
    // because the last point already has its dab, and ends exactly on (x, y).
    const int steps = std::max(1, int(std::ceil(length / spacing)));
    // Inside out, so the first dab's rectangle replaces it whole.
    BrushRect all{mask.width, mask.height, 0, 0};
    for (int i = 1; i <= steps; ++i) {
        const double t = double(i) / steps;
        const BrushRect r = Dab(lastX_ + (x - lastX_) * t, lastY_ + (y - lastY_) * t, mask);
        if (r.empty())
            continue;
        all = {std::min(all.x0, r.x0), std::min(all.y0, r.y0), std::max(all.x1, r.x1), std::max(all.y1, r.y1)};
    }
    lastX_ = x;
    lastY_ = y;
    return all.empty() ? BrushRect{} : all;
}

} // namespace sorvane
