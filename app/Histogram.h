// The histogram of the result's three planes and the widget that draws it.
#pragma once

#include "core/FloatPlane.h"

#include <QWidget>

#include <array>
#include <cstdint>

namespace sorvane {

// Counts of each plane's samples by the byte they are drawn with (the
// sample divided by 255, as DisplayByte makes it: clamped, NaN as 0).
struct Histogram {
    std::array<std::array<std::uint32_t, 256>, 3> counts{}; // red, green, blue

    bool empty() const;
    friend bool operator==(const Histogram&, const Histogram&) = default;
};

// From three planes of one size; empty planes give an empty histogram.
Histogram ComputeHistogram(const FloatPlane& red, const FloatPlane& green, const FloatPlane& blue);

// Draws a histogram as three filled curves in red, green and blue over a
// dark ground, each bin one column band, scaled so the highest bin of any
// plane fills the height.
class CHistogramWidget : public QWidget {
public:
    explicit CHistogramWidget(QWidget* parent = nullptr);

    void SetHistogram(const Histogram& histogram);
    const Histogram& histogram() const { return m_histogram; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // Where bin `bin` of 256 lies across `width` pixels: [first, last].
    static std::pair<int, int> BinColumns(int bin, int width);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Histogram m_histogram;
};

} // namespace sorvane
