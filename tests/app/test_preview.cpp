// The live preview: which part is filtered, that it is the real filter, and
// that a change stops it and starts it again.

#include "ChildView.h"
#include "GuiTestSupport.h"
#include "Preview.h"
#include "QuietShell.h"
#include "core/MaskBlend.h"
#include "state/ImageState.h"
#include "state/ImageStateProbe.h"

#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>

namespace sorvane {
namespace {

using test::WaitUntil;
using P = ImageStateProbe; // the picture is built by hand

// Each row gives a picture size, zoom and scroll, and the half-open rectangles expected in picture
// pixels. The filtered part is the shown part widened by 32 pixels on each side and clipped to the
// picture: 499 - 32 = 467 and 1299 + 32 = 1331, while 0 stays 0. At 10 % the 800 x 600 cap is
// centred on the picture's middle: 2000 - 400 = 1600 and 2000 + 400 = 2400.
TEST(PreviewRegionTest, VisiblePartCappedAtTheViewsSizeWithAMargin)
{
    const Rect32 client{0, 0, 800, 600};
    const struct {
        const char* name;
        std::int32_t w, h;
        double zoom;
        std::int32_t scrollX, scrollY;
        Rect32 shown, filtered;
    } rows[] = {
        {"small picture, all of it", 300, 200, 1.0, 0, 0, {0, 0, 300, 200}, {0, 0, 300, 200}},
        {"larger at 100 %, top left", 2000, 1500, 1.0, 0, 0, {0, 0, 799, 599}, {0, 0, 831, 631}},
        {"larger at 100 %, scrolled", 2000, 1500, 1.0, 500, 400, {499, 399, 1299, 999}, {467, 367, 1331, 1031}},
        {"whole picture at 10 %: its middle at 100 %",
         4000,
         3000,
         0.1,
         0,
         0,
         {1600, 1200, 2400, 1800},
         {1568, 1168, 2432, 1832}},
        {"at 200 %: half the view's size", 2000, 1500, 2.0, 1200, 900, {599, 449, 1000, 750}, {567, 417, 1032, 782}},
        {"margin clipped at the picture's far edge",
         900,
         700,
         1.0,
         1000,
         1000,
         {101, 101, 900, 700},
         {69, 69, 900, 700}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const PictureLayout layout = LayoutPicture(client, row.w, row.h, row.zoom, row.scrollX, row.scrollY);
        const PreviewRegion region = ChoosePreviewRegion(layout, client, row.w, row.h);
        // Rectangles are compared as text, so that a failure prints all four edges of both.
        const auto text = [](const Rect32& r) {
            return std::to_string(r.left) + "," + std::to_string(r.top) + " - " + std::to_string(r.right) + "," +
                   std::to_string(r.bottom);
        };
        EXPECT_EQ(text(region.shown), text(row.shown));
        EXPECT_EQ(text(region.filtered), text(row.filtered));
        // The client starts at 0,0, so its right and bottom edges are also its width and height.
        // The shown part is counted in picture pixels, so this bounds the work at every zoom.
        EXPECT_LE(region.shown.right - region.shown.left, client.right);
        EXPECT_LE(region.shown.bottom - region.shown.top, client.bottom);
    }
    // A picture of no size yields an empty region.
    EXPECT_TRUE(ChoosePreviewRegion(PictureLayout{}, client, 0, 0).empty());
}

// A loaded picture in an image state, and a runner to preview it.
class PreviewTest : public testing::Test {
protected:
    void SetUp() override
    {
        test::LoadPattern(image_, 160, 120);
        // The frames are kept by shared pointer, so earlier ones can still be examined after later
        // ones have arrived.
        runner_.m_onFrame = [this](const std::shared_ptr<const PreviewFrame>& frame) { frames_.push_back(frame); };
    }

    // The shown part after a plain run of `settings` on the region's planes.
    std::array<FloatPlane, 3> PlainRun(const PreviewRegion& region, const FilterSettings& settings)
    {
        // The run gets its own shell and image state, so image_ keeps its planes for later
        // comparisons. No mask is set on it either: the result is the filter's alone, and the mask
        // test relies on that.
        test::QuietShell shell;
        ImageState plain(shell);
        const Rect32 f = region.filtered;
        // Copies the half-open rectangle r row by row and resizes the target to fit. r must lie
        // within the source, as nothing is clipped here.
        const auto crop = [](const FloatPlane& from, const Rect32& r, FloatPlane& to) {
            to.Resize(r.right - r.left, r.bottom - r.top);
            for (std::int32_t y = r.top; y < r.bottom; ++y)
                std::copy_n(from.row(y) + r.left, to.width, to.row(y - r.top));
        };
        crop(P::originalRed(image_), f, P::originalRed(plain));
        crop(P::originalGreen(image_), f, P::originalGreen(plain));
        crop(P::originalBlue(image_), f, P::originalBlue(plain));
        crop(P::currentRed(image_), f, P::currentRed(plain));
        crop(P::currentGreen(image_), f, P::currentGreen(plain));
        crop(P::currentBlue(image_), f, P::currentBlue(plain));
        // The output planes start as copies of the current ones, cut to the same size, so all
        // three stages agree before the filter runs.
        crop(P::currentRed(image_), f, P::outputRed(plain));
        crop(P::currentGreen(image_), f, P::outputGreen(plain));
        crop(P::currentBlue(image_), f, P::outputBlue(plain));
        RestoreFilterSettings(settings, plain);
        plain.RunFilter();
        // The shown part is moved into the coordinates of the cropped planes. With shown {40, 30,
        // 120, 90} and filtered {8, 0, 152, 120} it becomes {32, 30, 112, 90}, which is 80 x 60
        // without the margin.
        const Rect32 inner{region.shown.left - f.left, region.shown.top - f.top, region.shown.right - f.left,
                           region.shown.bottom - f.top};
        std::array<FloatPlane, 3> out;
        crop(plain.outputRed(), inner, out[0]);
        crop(plain.outputGreen(), inner, out[1]);
        crop(plain.outputBlue(), inner, out[2]);
        return out;
    }

    // Sizes are checked first, so b is never read past its end. The samples are then compared by
    // their bits: equal NaN patterns match, while 0.0 and -0.0 differ.
    static bool Same(const FloatPlane& a, const FloatPlane& b)
    {
        return a.width == b.width && a.height == b.height &&
               std::equal(a.data.get(), a.data.get() + a.count(), b.data.get(),
                          [](float x, float y) { return std::memcmp(&x, &y, sizeof x) == 0; });
    }

    // The shell is declared before image_, which is built from it; members are destroyed in
    // reverse order, so it also outlives it.
    test::QuietShell shell_;
    ImageState image_{shell_};
    CPreviewRunner runner_;
    std::vector<std::shared_ptr<const PreviewFrame>> frames_;
};

// The preview must equal the plain filter bit for bit, not just closely, so a change in the order
// of the float arithmetic on one side only can fail here.
TEST_F(PreviewTest, EachIterationArrivesAndTheLastIsThePlainFilterOfTheRegion)
{
    // The margin is 32 columns left and right; above and below it is cut short by the picture's
    // edges, since 30 - 32 is below 0 and 90 + 32 is beyond 120.
    const PreviewRegion region{{40, 30, 120, 90}, {8, 0, 152, 120}};
    FilterSettings settings;
    settings.iterations = 3;
    settings.timeStep = 4.5f;
    settings.spaceControl = false;
    runner_.Request(MakePreviewJob(image_, region, settings, 4096));
    // Both conditions are needed: the third frame must have arrived and the runner must have
    // finished before the frames are examined.
    ASSERT_TRUE(WaitUntil([&] { return frames_.size() == 3 && !runner_.busy(); }, 20000));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(frames_[std::size_t(i)]->done, i + 1);
        EXPECT_EQ(frames_[std::size_t(i)]->count, 3);
    }
    const PreviewFrame& last = *frames_.back();
    EXPECT_TRUE(last.region == region);
    ASSERT_NE(last.image, nullptr);
    // The image covers the shown part only: 120 - 40 = 80 columns and 90 - 30 = 60 rows.
    EXPECT_EQ(last.image->width, 80);
    EXPECT_EQ(last.image->height, 60);
    const auto plain = PlainRun(region, settings);
    EXPECT_TRUE(Same(last.red, plain[0]));
    EXPECT_TRUE(Same(last.green, plain[1]));
    EXPECT_TRUE(Same(last.blue, plain[2]));
    EXPECT_EQ(last.histogram, ComputeHistogram(plain[0], plain[1], plain[2]));
    EXPECT_FALSE(Same(last.red, FloatPlane())) << "something was filtered";

    // Monochrome: the region turned grey first, as the real command does.
    frames_.clear();
    settings.monochrome = 1;
    settings.iterations = 1;
    runner_.Request(MakePreviewJob(image_, region, settings, 4096));
    ASSERT_TRUE(WaitUntil([&] { return frames_.size() == 1 && !runner_.busy(); }, 20000));
    // image_ is turned grey only now, after the job was made from its colour planes and has
    // finished. Doing it before the request would hide a preview that left out the conversion.
    // PlainRun copies from image_, so it has to come before that call.
    AverageToGrey(P::currentRed(image_), P::currentGreen(image_), P::currentBlue(image_));
    AverageToGrey(P::originalRed(image_), P::originalGreen(image_), P::originalBlue(image_));
    const auto grey = PlainRun(region, settings);
    EXPECT_TRUE(Same(frames_.back()->red, grey[0]));
    // Blue is compared with the plain run's red on purpose: in monochrome the planes must be
    // alike.
    EXPECT_TRUE(Same(frames_.back()->blue, grey[0]));
}

TEST_F(PreviewTest, AMaskedPictureIsPreviewedThroughItsMask)
{
    // Filtered left of column 80, as loaded right of it, half and half on it.
    FloatPlane mask;
    mask.Resize(160, 120);
    for (std::int32_t y = 0; y < 120; ++y)
        for (std::int32_t x = 0; x < 160; ++x)
            mask.at(x, y) = x < 80 ? 1.0f : x == 80 ? 0.5f : 0.0f;
    image_.SetMask(std::move(mask));
    // The shown columns 40 to 119 straddle the mask's edge, so frame columns 0 to 39 are filtered,
    // column 40 is blended and 41 to 79 are as loaded.
    const PreviewRegion region{{40, 30, 120, 90}, {8, 0, 152, 120}};
    FilterSettings settings;
    settings.iterations = 2;
    settings.timeStep = 4.5f;
    runner_.Request(MakePreviewJob(image_, region, settings, 4096));
    ASSERT_TRUE(WaitUntil([&] { return frames_.size() == 2 && !runner_.busy(); }, 20000));
    const PreviewFrame& last = *frames_.back();
    const auto plain = PlainRun(region, settings);
    const FloatPlane* shown[3] = {&last.red, &last.green, &last.blue};
    const FloatPlane* original[3] = {&image_.originalRed(), &image_.originalGreen(), &image_.originalBlue()};
    for (int p = 0; p < 3; ++p)
        for (std::int32_t y = 0; y < 60; y += 7)
            for (std::int32_t x = 0; x < 80; ++x) {
                // The frame and the plain run count from the shown part's corner, the picture from
                // its own, hence the offset of 40,30.
                const float o = original[p]->at(x + 40, y + 30), f = plain[std::size_t(p)].at(x, y);
                const float expected = x + 40 < 80 ? f : x + 40 == 80 ? MaskBlend(o, f, 0.5f) : o;
                ASSERT_EQ(shown[p]->at(x, y), expected) << "plane " << p << " at " << x << "," << y;
            }
    // Without this check a filter that changed nothing would pass the loop above, because filtered
    // and original samples would be the same. Frame pixel 10,10 is picture pixel 50,40.
    EXPECT_NE(last.red.at(10, 10), image_.originalRed().at(50, 40)) << "filtered where the mask is 1";
}

TEST_F(PreviewTest, AChangeStopsThePreviewInProgressAndStartsTheNewOne)
{
    const PreviewRegion region{{0, 0, 160, 120}, {0, 0, 160, 120}};
    FilterSettings slow;
    // So many iterations keep the first preview running when the second request comes.
    slow.iterations = 1000;
    const std::uint64_t first = runner_.Request(MakePreviewJob(image_, region, slow, 4096));
    // Waiting for a first frame makes sure that the request below interrupts work already under
    // way.
    ASSERT_TRUE(WaitUntil([&] { return !frames_.empty(); }, 20000));

    FilterSettings changed;
    changed.iterations = 2;
    changed.threshold = 12.0f;
    const std::uint64_t second = runner_.Request(MakePreviewJob(image_, region, changed, 4096));
    // Counted straight after the request, with no waiting in between. Frames up to here must carry
    // the first generation and later ones the second, so a late frame of the stopped run fails the
    // loop below.
    const std::size_t seenOfFirst = frames_.size();
    ASSERT_TRUE(WaitUntil([&] { return !runner_.busy(); }, 20000)) << "the 1000 iterations were not stopped";
    QTest::qWait(50); // frames still on their way
    EXPECT_EQ(runner_.m_cancelled.load(), 1);
    ASSERT_GE(frames_.size(), seenOfFirst + 2);
    for (std::size_t i = 0; i < frames_.size(); ++i)
        EXPECT_EQ(frames_[i]->generation, i < seenOfFirst ? first : second) << "frame " << i;
    const auto plain = PlainRun(region, changed);
    EXPECT_TRUE(Same(frames_.back()->red, plain[0]));
    EXPECT_EQ(frames_.back()->done, 2);

    // Cancelled outright: nothing more arrives.
    runner_.Request(MakePreviewJob(image_, region, slow, 4096));
    runner_.Cancel();
    // The count is taken right after the cancel; the wait until idle and the 50 ms after it give a
    // stray frame the time to show up.
    const std::size_t before = frames_.size();
    ASSERT_TRUE(WaitUntil([&] { return !runner_.busy(); }, 20000));
    QTest::qWait(50);
    EXPECT_EQ(frames_.size(), before);
}

// The view draws the preview over the result at its place, labelled.
TEST(PreviewView, PreviewCoversItsRegionAndIsLabelled)
{
    test::ClearSettings();
    CChildView view;
    QString error;
    ASSERT_TRUE(view.OnCreate(&error)) << error.toStdString();
    view.setGeometry(40, 40, 400, 300);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    // The checks below use fixed positions, which hold only once the window really has its 400 x
    // 300 size.
    ASSERT_TRUE(WaitUntil([&] { return view.width() == 400 && view.height() == 300; }));
    FloatPlane display;
    // A display row holds three floats per pixel, so the plane is three times as wide as the
    // picture.
    display.Resize(3 * 100, 100); // 100 x 100 black
    // The view gets the plane's address, so display must stay alive while the view draws.
    view.m_pDisplayBuffer = &display;
    FloatPlane r, g, b;
    for (FloatPlane* p : {&r, &g, &b})
        p->Resize(20, 10);
    for (std::size_t i = 0; i < r.count(); ++i) {
        r.data[i] = 255.0f;
        g.data[i] = 0.0f;
        b.data[i] = 0.0f;
    }
    const auto grab = [&view] {
        view.RenderImage();
        return QGuiApplication::primaryScreen()
            ->grabWindow(view.winId())
            .toImage()
            .convertToFormat(QImage::Format_RGB32);
    };
    view.RenderImage();
    const PictureLayout layout = view.Layout(); // columns 149..248, rows 100..199
    // The 20 x 10 preview at 30,40 covers picture columns 30 to 49 and rows 40 to 49. The checks
    // take its first and last pixels and the neighbours just outside, 50 and 29, so a shift by one
    // column shows.
    view.SetPreviewImage(MakeDisplayImage(r, g, b, view.TileSize()), 30, 40);
    QImage shot = grab();
    EXPECT_EQ(shot.pixel(layout.left + 30, layout.top + 40), qRgb(255, 0, 0)) << "the preview's first pixel";
    EXPECT_EQ(shot.pixel(layout.left + 49, layout.top + 49), qRgb(255, 0, 0)) << "its last";
    EXPECT_EQ(shot.pixel(layout.left + 50, layout.top + 49), qRgb(0, 0, 0)) << "the result beside it";
    EXPECT_EQ(shot.pixel(layout.left + 29, layout.top + 40), qRgb(0, 0, 0));
    EXPECT_EQ(shot.pixel(9, 9), qRgb(40, 40, 40)) << "the \"Preview\" label's plate, top left";

    // Split View: the sides named either side of the divider (x 200).
    view.SetOriginalImage(MakeDisplayImage(display, view.TileSize()));
    view.SetCompareMode(CompareMode::Split);
    shot = grab();
    // The plates end and start 8 pixels from the divider: 200 - 8 = 192 and 200 + 8 = 208. Each
    // check looks one pixel further in.
    EXPECT_EQ(shot.pixel(192 - 1, 9), qRgb(40, 40, 40)) << "\"Original\" ends left of the divider";
    EXPECT_EQ(shot.pixel(208 + 1, 9), qRgb(40, 40, 40)) << "\"Preview\" starts right of it";
    // This colour is the default background 0xDDF5FF with red in the lowest byte: 0xFF, 0xF5,
    // 0xDD.
    EXPECT_EQ(shot.pixel(9, 9), qRgb(255, 245, 221)) << "no label at the corner any more";

    // A null image takes the preview away. The mode goes back to Result as well, so that the
    // corner is tested where the label stood before.
    view.SetPreviewImage(nullptr, 0, 0);
    view.SetCompareMode(CompareMode::Result);
    shot = grab();
    EXPECT_EQ(shot.pixel(layout.left + 30, layout.top + 40), qRgb(0, 0, 0)) << "preview taken away";
    EXPECT_EQ(shot.pixel(9, 9), qRgb(255, 245, 221)) << "and its label";
}

} // namespace
} // namespace sorvane
