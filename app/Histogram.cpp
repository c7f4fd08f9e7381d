// The histogram of the result's three planes and the widget that draws it.
#include "Parallel.h" // first: oneTBB before Qt

#include "Histogram.h"

#include "DisplayImage.h"

#include <QPainter>

#include <algorithm>
#include <vector>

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
    for (const FloatPlane* plane : planes)
        if (plane->empty() || plane->width != red.width || plane->height != red.height)
            return histogram;
    // In blocks on every core (a 24-megapixel picture has 72 million
    // samples), each block counted apart and the counts added up after.
    constexpr std::size_t kBlock = std::size_t(1) << 20;
    const std::size_t n = red.count();
    const std::size_t blocksPerPlane = (n + kBlock - 1) / kBlock;
    std::vector<std::array<std::uint32_t, 256>> partial(3 * blocksPerPlane);
    ParallelFor(0, partial.size(), 1, [&](std::size_t first, std::size_t end) {
        for (std::size_t b = first; b < end; ++b) {
            const float* data = planes[b / blocksPerPlane]->data.get();
            const std::size_t from = (b % blocksPerPlane) * kBlock, to = std::min(n, from + kBlock);
            auto& counts = partial[b];
            counts.fill(0);
            for (std::size_t i = from; i < to; ++i)
                ++counts[DisplayByte(static_cast<float>(double(data[i]) / 255.0))];
        }
    });
    for (std::size_t b = 0; b < partial.size(); ++b) {
        auto& counts = histogram.counts[b / blocksPerPlane];
        for (std::size_t v = 0; v < 256; ++v)
            counts[v] += partial[b][v];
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

QSize CHistogramWidget::sizeHint() const
{
    return {256, 120};
}

QSize CHistogramWidget::minimumSizeHint() const
{
    return {128, 64};
}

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
