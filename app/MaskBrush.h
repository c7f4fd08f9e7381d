// The round brush that paints and erases a mask.
#pragma once

#include "core/FloatPlane.h"

#include <cstdint>

namespace sorvane {

struct BrushSettings {
    double radius = 40.0;  // picture pixels
    double hardness = 0.5; // the part of the radius painted at full strength; the rest fades out
    double strength = 1.0; // how far one stroke moves the mask toward 1 (paint) or 0 (erase)
    bool erase = false;
};

// Picture pixels a stroke touched: columns x0..x1, rows y0..y1, ends excluded.
struct BrushRect {
    std::int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x0 >= x1 || y0 >= y1; }
};

// The brush's weight at distance `d` from its centre: 1 inside the hard
// core, falling smoothly to 0 at the radius.
double BrushWeight(double d, const BrushSettings& brush);

// One stroke: its cover (the strongest weight each pixel has had in this
// stroke) and the mask it started from, so that dabs overlapping within one
// stroke do not build up beyond the strength.
class BrushStroke {
public:
    // `start` is the mask as the stroke begins (a copy is kept).
    BrushStroke(const FloatPlane& start, const BrushSettings& brush);
    // Dabs from the last point to (x, y), a fifth of the radius apart (the
    // first call a single dab), written into `mask`: the rectangle changed.
    BrushRect MoveTo(double x, double y, FloatPlane& mask);
    // The pixels the next MoveTo(x, y) can change.
    BrushRect Reach(double x, double y) const;
    std::int32_t width() const { return cover_.width; }
    std::int32_t height() const { return cover_.height; }
    // The mask before the stroke, handed over for the undo step.
    FloatPlane TakeStart() { return std::move(start_); }

private:
    BrushRect Dab(double cx, double cy, FloatPlane& mask);

    FloatPlane start_, cover_;
    BrushSettings brush_;
    bool started_ = false;
    double lastX_ = 0.0, lastY_ = 0.0;
};

} // namespace sorvane
