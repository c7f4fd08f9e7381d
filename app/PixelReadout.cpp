// The status bar's readout: the picture pixel under the pointer and its values.
#include "PixelReadout.h"

#include <QStringList>

#include <cmath>

namespace sorvane {

// Turns a pointer position into a picture pixel and formats the samples found there as status
// text. PicturePixelAt undoes the view's scaling, and its result is the pixel handed to
// ReadoutText, which bounds-checks each plane and formats its samples through SampleText. A
// position or plane that cannot be read gives no pixel or an empty string, not a partial readout.
std::optional<Point32> PicturePixelAt(const PictureLayout& layout, std::int32_t w, std::int32_t h, QPointF at)
{
    if (w <= 0 || h <= 0 || layout.width <= 0 || layout.height <= 0)
        return std::nullopt;
    // The view draws picture x from left + x * width / w; the pixel's centre
    // is what the texture is sampled at.
    const double px = std::floor((std::floor(at.x()) + 0.5 - double(layout.left)) * double(w) / double(layout.width));
    // With top 10, a picture 100 high drawn 200 high and y 13, this is (13.5 - 10) * 100 / 200 =
    // 1.75, so row 1. Rounding down keeps points just above the picture negative, where truncation
    // would make them row 0.
    const double py = std::floor((std::floor(at.y()) + 0.5 - double(layout.top)) * double(h) / double(layout.height));
    if (px < 0.0 || py < 0.0 || px >= double(w) || py >= double(h))
        return std::nullopt;
    return Point32{static_cast<std::int32_t>(px), static_cast<std::int32_t>(py)};
}

QString SampleText(float sample)
{
    if (std::isnan(sample))
        return QStringLiteral("NaN");
    // One decimal always, so the columns of a readout line up; + 0.0: a
    // sample just below 0 reads "0.0", not "-0.0".
    const double tenths = std::round(double(sample) * 10.0) + 0.0;
    return QString::number(tenths / 10.0, 'f', 1);
}

QString ReadoutText(Point32 pixel, const FloatPlane* const original[3], const FloatPlane* const current[3])
{
    // Both stages cover the whole picture here, so one pixel serves for both.
    return ReadoutText(pixel, original, pixel, current, QStringLiteral("Current"));
}

QString ReadoutText(Point32 pixel, const FloatPlane* const original[3], Point32 currentPixel,
                    const FloatPlane* const current[3], const QString& currentName)
{
    const auto samples = [](Point32 at, const FloatPlane* const planes[3]) {
        QStringList values;
        for (int p = 0; p < 3; ++p) {
            const FloatPlane* plane = planes[p];
            // One missing or too small plane empties the whole group, and the caller then drops
            // the whole line.
            if (plane == nullptr || at.x < 0 || at.y < 0 || at.x >= plane->width || at.y >= plane->height)
                return QString();
            values << SampleText(plane->data[std::size_t(at.y) * std::size_t(plane->width) + std::size_t(at.x)]);
        }
        return values.join(QLatin1Char(' '));
    };
    const QString before = samples(pixel, original), after = samples(currentPixel, current);
    if (before.isEmpty() || after.isEmpty())
        return {};
    // The three texts go in with a single arg call, so a percent sign in currentName is not taken
    // for a placeholder.
    return QStringLiteral("x %1, y %2   Original %3   %4 %5").arg(pixel.x).arg(pixel.y).arg(before, currentName, after);
}

} // namespace sorvane
