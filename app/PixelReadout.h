// The status bar's readout: the picture pixel under the pointer and its values.
#pragma once

#include "ViewMath.h"
#include "core/FloatPlane.h"

#include <QPointF>
#include <QString>

#include <optional>

namespace sorvane {

// The picture pixel drawn at client point `at` (device pixels from the
// top-left corner; a whole number names the pixel whose top-left corner it
// is) for a w x h picture laid out as `layout`; none outside the picture.
std::optional<Point32> PicturePixelAt(const PictureLayout& layout, std::int32_t w, std::int32_t h, QPointF at);

// "x 12, y 34   Original 255 128 0   Current 250.5 130 2": the samples of
// both stages at `pixel`, to one decimal where they have fractions. Empty
// when the pixel is outside the planes.
QString ReadoutText(Point32 pixel, const FloatPlane* const original[3], const FloatPlane* const current[3]);
// The same with the current values read at `currentPixel` of planes that
// hold a part of the picture, under another name ("Preview").
QString ReadoutText(Point32 pixel, const FloatPlane* const original[3], Point32 currentPixel,
                    const FloatPlane* const current[3], const QString& currentName);

// A sample as the readout writes it: rounded to one decimal, without ".0".
QString SampleText(float sample);

} // namespace sorvane
