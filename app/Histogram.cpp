// The histogram of the result's three planes and the widget that draws it.
#include "Histogram.h"

#include "DisplayImage.h"

#include <QPainter>

#include <algorithm>

namespace sorvane {

// Counts the samples of three planes in 256 bins each and draws the counts as overlaid bars.
// ComputeHistogram lets DisplayByte choose each sample's bin, SetHistogram stores the result and
// requests a repaint, and paintEvent scales all bars to one common peak. A histogram without
// counts is a valid state, which paints as bare background.
bool Histogram::empty() const
{
    for (const auto& plane : counts)
        for (const std::uint32_t count : plane)
            if (count != 0)
                return false;
    return true;
}

Histogram ComputeHistogram(const FloatPlane& red, const FloatPlane& green, const FloatPlane& blue)
{
    Histogram histogram;
    const FloatPlane* planes[] = {&red, &green, &blue};
    // All three planes are checked before any counting, so a missing or differently sized plane
    // gives an empty histogram, not a partial one.
    for (const FloatPlane* plane : planes)
        if (plane->empty() || plane->width != red.width || plane->height != red.height)
            return histogram;
    for (int p = 0; p < 3; ++p) {
        auto& counts = histogram.counts[std::size_t(p)];
        const float* data = planes[p]->data.get();
        const std::size_t n = planes[p]->count();
        for (std::size_t i = 0; i < n; ++i)
            ++counts[DisplayByte(static_cast<float>(double(data[i]) / 255.0))];
    }
    return histogram;
}

CHistogramWidget::CHistogramWidget(QWidget* parent) : QWidget(parent)
{
    // Qt then skips erasing the background, so paintEvent has to fill the whole widget itself
    // before anything else.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void CHistogramWidget::SetHistogram(const Histogram& histogram)
{
    m_histogram = histogram;
    update();
}

QSize CHistogramWidget::sizeHint() const { return {256, 120}; }

QSize CHistogramWidget::minimumSizeHint() const { return {128, 64}; }

std::pair<int, int> CHistogramWidget::BinColumns(int bin, int width)
{
    // At width 512, bin 1 covers columns 2 to 3. At width 128, bins 0 and 1 both get column 0: the
    // max keeps a band at least one column wide.
    const int first = bin * width / 256;
    const int last = std::max(first, (bin + 1) * width / 256 - 1);
    return {first, last};
}

void CHistogramWidget::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(32, 32, 32));
    std::uint32_t highest = 0;
    for (const auto& plane : m_histogram.counts)
        highest = std::max(highest, *std::max_element(plane.begin(), plane.end()));
    // Also keeps the bar height below from dividing by zero.
    if (highest == 0)
        return;
    // Added together, the planes show where they overlap: white where all
    // three have samples, cyan, magenta or yellow where two do.
    painter.setCompositionMode(QPainter::CompositionMode_Plus);
    const QColor colours[] = {QColor(200, 0, 0), QColor(0, 200, 0), QColor(0, 0, 200)};
    const int w = width(), h = height();
    for (int p = 0; p < 3; ++p) {
        for (int bin = 0; bin < 256; ++bin) {
            const std::uint32_t count = m_histogram.counts[std::size_t(p)][std::size_t(bin)];
            if (count == 0)
                continue;
            // At least one pixel high, so a lone sample shows.
            const int bar = std::max(1, int(double(count) / double(highest) * double(h) + 0.5));
            const auto [first, last] = BinColumns(bin, w);
            // Starts at h - bar because y grows downwards and the bars stand on the bottom edge.
            painter.fillRect(QRect(first, h - bar, last - first + 1, bar), colours[p]);
        }
    }
}

} // namespace sorvane
