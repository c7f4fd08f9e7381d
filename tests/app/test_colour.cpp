// Colour-managed drawing, the pointer readout and the histogram, on the
// pixels that reach the screen.

#include "ChildView.h"
#include "ColourTransform.h"
#include "GuiTestSupport.h"
#include "Histogram.h"
#include "TestProfiles.h"
#include "X11Support.h"
#include "io/PictureFile.h"
#include "IoResults.h"

#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>

namespace sorvane {
namespace {

using test::WaitUntil;

// Blocks of 10 x 10 pixels side by side, one per colour, in a 400 x 300 view.
class ViewColour : public testing::Test {
protected:
    // The tests work out screen positions from a view of exactly 400 x 300, so the setup waits for
    // that size as well as for the window to be exposed.
    void SetUp() override
    {
        test::ClearSettings();
        QString error;
        ASSERT_TRUE(view_.OnCreate(&error)) << error.toStdString();
        view_.setGeometry(40, 40, 400, 300);
        view_.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view_));
        ASSERT_TRUE(WaitUntil([this] { return view_.width() == 400 && view_.height() == 300; }));
    }

    // Renders and then reads the window back from the screen, so the checks see what a user would
    // see and not the view's own buffer. The window must be uncovered. The conversion fixes one
    // pixel format for all displays.
    QImage Draw()
    {
        view_.RenderImage();
        return QGuiApplication::primaryScreen()
            ->grabWindow(view_.winId())
            .toImage()
            .convertToFormat(QImage::Format_RGB32);
    }

    // The blocks' colours as bytes, red, green, blue.
    void Blocks(const std::vector<std::uint8_t>& rgb)
    {
        // The buffer holds red, green and blue side by side in each row, scaled to 0..1. Eight
        // colours give 80 x 10 pixels in rows of 240 floats. Pixel 37 lies in block 3, so its
        // green, at 3 * 37 + 1 = 112, is 100 / 255.
        const int n = int(rgb.size() / 3);
        display_.Resize(3 * 10 * n, 10);
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 10 * n; ++x)
                for (int c = 0; c < 3; ++c)
                    display_.at(3 * x + c, y) = float(rgb[std::size_t(3 * (x / 10) + c)]) / 255.0f;
        // The view keeps a pointer and reads the planes later, so display_ must stay in place
        // while the view draws. A change in the buffer shows after DisplayChanged().
        view_.m_pDisplayBuffer = &display_;
        view_.DisplayChanged();
    }

    // The drawn colour of each block, at its centre.
    std::vector<std::uint8_t> Drawn(const QImage& shot, int blocks)
    {
        // Counts on one screen pixel for each picture pixel: block 3 is read 35 pixels from the
        // left edge of the picture. At another zoom these positions would miss the blocks.
        const PictureLayout layout = view_.Layout();
        std::vector<std::uint8_t> rgb;
        for (int i = 0; i < blocks; ++i) {
            const QRgb p = shot.pixel(layout.left + 10 * i + 5, layout.top + 5);
            rgb.insert(rgb.end(), {std::uint8_t(qRed(p)), std::uint8_t(qGreen(p)), std::uint8_t(qBlue(p))});
        }
        return rgb;
    }

    CChildView view_;
    FloatPlane display_;
};

// Eight colours of three bytes: the primaries, a grey and mixed ones.
const std::vector<std::uint8_t> kColours{255, 0,   0,   0,   255, 0,   0,   0,   255, 200, 100, 50,
                                         30,  160, 220, 128, 128, 128, 250, 240, 20,  90,  20,  130};

TEST_F(ViewColour, WideGamutPictureIsDrawnThroughLittleCmsAndPlainWhenOff)
{
    const std::string p3 = test::WideGamutProfile();
    Blocks(kColours);
    const int n = int(kColours.size() / 3);
    EXPECT_EQ(Drawn(Draw(), n), kColours) << "no transform: the bytes as they are";

    // The first argument is the picture's profile, the second the monitor's.
    view_.SetColourTransform(ColourTransform::Make(p3, ""));
    ASSERT_NE(view_.colourTransform(), nullptr);
    const std::vector<std::uint8_t> expected = test::LcmsTransform(p3, "", kColours);
    // If the transform left the colours as they are, the comparisons below would pass without any
    // colour management.
    ASSERT_NE(expected, kColours);
    EXPECT_EQ(Drawn(Draw(), n), expected) << "the same picture redrawn through the profile";

    // A new result while managed is drawn through it too; the buffer keeps its numbers.
    const float before = display_.at(0, 0);
    view_.DisplayChanged();
    EXPECT_EQ(Drawn(Draw(), n), expected);
    EXPECT_EQ(display_.at(0, 0), before);

    // The original (Show Original) goes through the same transform.
    view_.SetOriginalImage(MakeDisplayImage(display_, view_.TileSize()));
    view_.SetCompareMode(CompareMode::Original);
    EXPECT_EQ(Drawn(Draw(), n), expected);

    // Turned off while the original is still showing, so both the original and the result are
    // checked without a transform.
    view_.SetColourTransform(nullptr);
    EXPECT_EQ(Drawn(Draw(), n), kColours) << "turned off: plain again, original included";
    view_.SetCompareMode(CompareMode::Result);
    EXPECT_EQ(Drawn(Draw(), n), kColours);
}

TEST_F(ViewColour, ProfileEmbeddedInAFileReachesTheDrawing)
{
    const std::string p3 = test::WideGamutProfile();
    const int n = int(kColours.size() / 3);
    Picture picture;
    // One pixel for each colour, in a single row. These planes take values from 0 to 255, unlike
    // the display buffer with its 0 to 1.
    for (FloatPlane* plane : {&picture.red, &picture.green, &picture.blue})
        plane->Resize(n, 1);
    for (int i = 0; i < n; ++i) {
        picture.red.data[i] = kColours[std::size_t(3 * i)];
        picture.green.data[i] = kColours[std::size_t(3 * i + 1)];
        picture.blue.data[i] = kColours[std::size_t(3 * i + 2)];
    }
    picture.format.format = "png";
    picture.metadata.icc = p3;
    const std::filesystem::path path = (test::ScratchDir() + QStringLiteral("/wide-gamut.png")).toStdString();
    FileError error;
    // Checked before anything is written, as a build may lack the format.
    if (OutputFormatForPath(path, "") != "png")
        GTEST_SKIP() << "no PNG writer in this build";
    ASSERT_TRUE(test::Succeeded(WritePicture(path, "png", picture.red, picture.green, picture.blue, picture.alpha,
                                             picture.format, picture.metadata, SaveOptions{}),
                                &error))
        << error.reason;

    const Result<Picture> reread = LoadPicture(path);
    ASSERT_TRUE(reread) << PictureStatusText(reread.error());
    const Picture& loaded = reread.value();
    ASSERT_EQ(loaded.metadata.icc, p3);
    // The colours are drawn from the table again, not from the loaded planes; what comes out of
    // the file is the profile.
    Blocks(kColours);
    view_.SetColourTransform(ColourTransform::Make(loaded.metadata.icc, ""));
    EXPECT_EQ(Drawn(Draw(), n), test::LcmsTransform(p3, "", kColours));
}

TEST_F(ViewColour, MonitorProfileComesFromTheRootWindowElseSrgb)
{
    test::RootProfile root;
    if (!root.usable())
        GTEST_SKIP() << "not an X11 display";
    // Starts from a root window without a profile, whatever the desktop had set.
    root.Set({});
    EXPECT_EQ(MonitorProfile(), std::string());
    EXPECT_EQ(ColourTransform::Make("", MonitorProfile()), nullptr) << "sRGB on sRGB: nothing to do";

    const std::string p3 = test::WideGamutProfile();
    root.Set(p3);
    EXPECT_EQ(MonitorProfile(), p3);
    // An sRGB picture on the wide-gamut monitor is drawn less saturated.
    Blocks(kColours);
    // The other way round from the tests above: here the picture has no profile and the monitor
    // has one.
    view_.SetColourTransform(ColourTransform::Make("", MonitorProfile()));
    EXPECT_EQ(Drawn(Draw(), int(kColours.size() / 3)), test::LcmsTransform("", p3, kColours));

    root.Set("garbage that is no profile");
    std::string why;
    // A null result can mean that there is nothing to do or that the profile is unusable; the text
    // in `why` tells the two apart.
    EXPECT_EQ(ColourTransform::Make("", MonitorProfile(), &why), nullptr);
    EXPECT_FALSE(why.empty());
}

TEST_F(ViewColour, ReadoutNamesThePixelUnderThePointerAtAnyZoom)
{
    Blocks(kColours); // 80 x 10
    std::optional<Point32> seen;
    // Counts the calls, so that a test can wait for a new report and does not take the last one
    // for the answer.
    int calls = 0;
    view_.m_onPointerPixel = [&](std::optional<Point32> pixel) {
        seen = pixel;
        ++calls;
    };
    Draw();
    for (const double zoom : {1.0, 4.0, 0.5}) {
        SCOPED_TRACE(zoom);
        view_.ZoomAbout(zoom, QPointF(200, 150));
        Draw();
        const PictureLayout layout = view_.Layout();
        // At 400 % the picture is 320 wide, the scale is 4, and pixel 37, 7 is aimed at 150, 30
        // from its corner. At 50 % the same pixel gives 18.75 and 3.75, cut to 18, 3.
        const double scale = double(layout.width) / 80.0;
        // Odd pixels: at 50 % a screen pixel covers two, and its centre lies in the odd one.
        for (const Point32 pixel : {Point32{1, 1}, Point32{37, 7}, Point32{79, 9}}) {
            // The middle of the pixel on the screen.
            const QPoint at(layout.left + int((pixel.x + 0.5) * scale), layout.top + int((pixel.y + 0.5) * scale));
            const int before = calls;
            QTest::mouseMove(&view_, at);
            ASSERT_TRUE(WaitUntil([&] { return calls > before; }));
            EXPECT_EQ(seen, pixel) << at.x() << "," << at.y();
        }
        const int before = calls;
        // Three screen pixels left of the picture, where the view must report no pixel instead of
        // the nearest one.
        QTest::mouseMove(&view_, QPoint(layout.left - 3, layout.top));
        ASSERT_TRUE(WaitUntil([&] { return calls > before; }));
        EXPECT_EQ(seen, std::nullopt) << "beside the picture";
    }
}

// At 256 x 100 each bin has a column of its own and the highest count of 10 spans all 100 rows,
// with row 99 at the bottom. A plane adds 200 to its channel over a ground of 32, which gives 232.
TEST(HistogramWidget, DrawsEachPlaneInItsColourScaledToTheHighestBin)
{
    Histogram histogram;
    histogram.counts[0][0] = 10;  // red: all dark, the highest bin
    histogram.counts[1][255] = 5; // green: half as many, all bright
    histogram.counts[2][128] = 10;
    histogram.counts[0][128] = 10; // red and blue together in the middle
    CHistogramWidget widget;
    widget.resize(256, 100);
    widget.SetHistogram(histogram);
    const QImage shot = widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(shot.size(), QSize(256, 100));
    const QRgb ground = qRgb(32, 32, 32);
    EXPECT_EQ(shot.pixel(0, 99), qRgb(232, 32, 32)) << "red over the ground";
    EXPECT_EQ(shot.pixel(0, 0), qRgb(232, 32, 32)) << "the highest bin fills the height";
    EXPECT_EQ(shot.pixel(255, 99), qRgb(32, 232, 32));
    // A count of 5 out of 10 fills 50 rows, 50 to 99, so row 49 is the first to show the ground.
    EXPECT_EQ(shot.pixel(255, 50), qRgb(32, 232, 32)) << "half the count, half the height";
    EXPECT_EQ(shot.pixel(255, 49), ground);
    EXPECT_EQ(shot.pixel(128, 10), qRgb(232, 32, 232)) << "red and blue add up";
    EXPECT_EQ(shot.pixel(64, 99), ground) << "an empty bin";
}

} // namespace
} // namespace sorvane
