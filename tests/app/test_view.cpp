// The view's drawing, checked on the pixels that reach the screen.

#include "ChildView.h"
#include "GuiTestSupport.h"
#include "Settings.h"

#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QSettings>
#include <QTest>

#include <gtest/gtest.h>

namespace sorvane {
namespace {

using test::WaitUntil;

// A view of exactly 400 x 300 pixels, shown and ready to draw.
class ViewPixels : public testing::Test {
protected:
    // Brings the view to a known state before a test reads pixels. A failed ASSERT here ends the
    // test before its body runs.
    void SetUp() override
    {
        // Must come before OnCreate, which reads the background from the settings; a colour saved
        // earlier would otherwise replace the default.
        test::ClearSettings();
        QString error;
        ASSERT_TRUE(view_.OnCreate(&error)) << error.toStdString();
        view_.setGeometry(40, 40, 400, 300);
        view_.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view_));
        // Being exposed does not guarantee the requested size, since the window system may apply
        // it later. The expected pixel coordinates hold only for 400 x 300.
        ASSERT_TRUE(WaitUntil([this] { return view_.width() == 400 && view_.height() == 300; }));
    }

    // What the screen shows of the view after one redraw.
    QImage Draw()
    {
        view_.RenderImage();
        QImage shot = QGuiApplication::primaryScreen()->grabWindow(view_.winId()).toImage();
        // A fixed format without alpha makes pixel() return opaque colours, which can be compared
        // directly with qRgb().
        return shot.convertToFormat(QImage::Format_RGB32);
    }

    // A w x h display buffer of one colour (fractions of 1).
    void Fill(int w, int h, float r, float g, float b)
    {
        // Three floats lie side by side for each pixel, so the plane is 3 * w wide and pixel x
        // starts at column 3 * x.
        display_.Resize(3 * w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                display_.at(3 * x, y) = r;
                display_.at(3 * x + 1, y) = g;
                display_.at(3 * x + 2, y) = b;
            }
        // The view gets a pointer to the fixture's plane, so a test may change display_ after Fill
        // and see the change at the next Draw.
        view_.m_pDisplayBuffer = &display_;
    }

    CChildView view_;
    FloatPlane display_;
};

TEST_F(ViewPixels, NothingLoadedShowsTheDefaultBackgroundEverywhere)
{
    EXPECT_EQ(view_.m_background, 0xDDF5FFu);
    view_.m_pDisplayBuffer = &display_; // hooked but empty
    const QImage shot = Draw();
    ASSERT_EQ(shot.size(), QSize(400, 300));
    // The stored word 0xDDF5FF has red in its low byte, which gives 255, 245, 221. The corners and
    // the centre together show that the whole area was cleared.
    for (const QPoint p : {QPoint(0, 0), QPoint(399, 0), QPoint(0, 299), QPoint(399, 299), QPoint(200, 150)})
        EXPECT_EQ(shot.pixel(p), qRgb(255, 245, 221)) << p.x() << "," << p.y();
}

TEST_F(ViewPixels, PictureOf100x50LandsAtColumns149To248AndRows125To174)
{
    // In a 400 x 300 view the left column is 200 - 50 - 1 = 149 and the top row 150 - 25 = 125, so
    // the picture ends at column 248 and row 174.
    Fill(100, 50, 1.0f, 0.0f, 0.0f);
    const QImage shot = Draw();
    ASSERT_EQ(shot.size(), QSize(400, 300));
    const QRgb red = qRgb(255, 0, 0);
    const QRgb cream = qRgb(255, 245, 221);
    // Corners and edges of the picture, and the pixels just outside it.
    EXPECT_EQ(shot.pixel(149, 125), red);
    EXPECT_EQ(shot.pixel(248, 125), red);
    EXPECT_EQ(shot.pixel(149, 174), red);
    EXPECT_EQ(shot.pixel(248, 174), red);
    EXPECT_EQ(shot.pixel(148, 150), cream);
    EXPECT_EQ(shot.pixel(249, 150), cream);
    EXPECT_EQ(shot.pixel(200, 124), cream);
    EXPECT_EQ(shot.pixel(200, 175), cream);
    int covered = 0;
    for (int y = 0; y < 300; ++y)
        for (int x = 0; x < 400; ++x)
            covered += shot.pixel(x, y) == red;
    // The exact count rules out gaps inside the picture and stray red elsewhere, which the sampled
    // points could miss.
    EXPECT_EQ(covered, 100 * 50);
}

TEST_F(ViewPixels, TopRowOfTheBufferIsDrawnOnTop)
{
    Fill(100, 50, 0.0f, 0.0f, 1.0f);
    // Only red is added to the blue already there. If the picture were drawn upside down, the
    // magenta row would appear at screen row 174 instead of 125.
    for (int x = 0; x < 100; ++x)
        display_.at(3 * x, 0) = 1.0f; // row 0 magenta
    const QImage shot = Draw();
    EXPECT_EQ(shot.pixel(160, 125), qRgb(255, 0, 255));
    EXPECT_EQ(shot.pixel(160, 126), qRgb(0, 0, 255));
    EXPECT_EQ(shot.pixel(160, 174), qRgb(0, 0, 255));
}

TEST_F(ViewPixels, BackgroundColourWordIsRedInTheLowByte)
{
    view_.m_background = 0x00336699; // red 0x99, green 0x66, blue 0x33
    // A picture of 10 x 10 in the middle starts near column 194, so the point (5, 5) checked below
    // is background.
    Fill(10, 10, 0.0f, 0.0f, 0.0f);
    const QImage shot = Draw();
    EXPECT_EQ(shot.pixel(5, 5), qRgb(0x99, 0x66, 0x33));
}

TEST(ViewSettings, BackgroundIsReadAtCreationAndWrittenAtDestruction)
{
    test::ClearSettings();
    {
        // The inner scope destroys this QSettings, which flushes it, before the view is created
        // and reads the colour.
        QSettings store;
        WriteBackground(store, 0x00123456);
    }
    {
        // This scope ends the view's life, and its destruction is what saves the changed colour.
        // The check inside the scope still finds the old one.
        CChildView view;
        QString error;
        ASSERT_TRUE(view.OnCreate(&error)) << error.toStdString();
        EXPECT_EQ(view.m_background, 0x00123456u);
        view.m_background = 0x00ABCDEF;
        QSettings store;
        EXPECT_EQ(ReadBackground(store), 0x00123456u) << "nothing is written while the view lives";
    }
    QSettings store;
    EXPECT_EQ(ReadBackground(store), 0x00ABCDEFu);
}

} // namespace
} // namespace sorvane
