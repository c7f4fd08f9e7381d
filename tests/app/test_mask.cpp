// The mask in the window: brush strokes and their undo, the red overlay, the
// parametric ranges on a gradient and mask files of the wrong size. Checked
// on the image state's planes and on the pixels the view draws.
#include "ChildView.h"
#include "GuiTestSupport.h"
#include "MainFrame.h"
#include "io/Bmp.h"

#include <QAction>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPointer>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <vector>

namespace sorvane {
namespace {

using test::WaitUntil;

QString Scratch(const char* name)
{
    // WritePattern and WriteGradient build their paths here, so the file written and the path
    // handed to OpenFile agree.
    return test::ScratchDir() + QLatin1Char('/') + QLatin1String(name);
}

QString WritePattern(const char* name, int w, int h)
{
    FloatPlane r, g, b;
    test::PatternPlanes(w, h, true, r, g, b);
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a function returning QString. After a failed write the path still comes back.
    EXPECT_TRUE(WriteBmp(test::LocalPath(Scratch(name)), r, g, b));
    return Scratch(name);
}

// Grey from black at the left to white at the right: luminance x / (w - 1).
QString WriteGradient(const char* name, int w, int h)
{
    // w must be at least 2, since w - 1 is the divisor. Samples are whole numbers with halves
    // rounded up: at w 201, x 60 gives 76.5 and is stored as 77.
    FloatPlane r, g, b;
    for (FloatPlane* p : {&r, &g, &b}) {
        p->Resize({w, h});
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                p->at(x, y) = float(std::lround(255.0 * x / (w - 1)));
    }
    EXPECT_TRUE(WriteBmp(test::LocalPath(Scratch(name)), r, g, b));
    return Scratch(name);
}

// A copy, so it can be kept and compared after strokes, undo or a filter run have changed the
// plane. An empty plane gives an empty vector.
std::vector<float> Samples(const FloatPlane& p)
{
    return p.empty() ? std::vector<float>{} : std::vector<float>(p.data.get(), p.data.get() + p.count());
}

// A test calls Create first, because the other helpers go through frame_. At, Stroke and Drawn
// also need an open picture, as At divides by its width and height.
class MaskTest : public testing::Test {
protected:
    // Brush settings outlive a window, so without this one test's brush would turn up in the next.
    void SetUp() override { test::ClearSettings(); }
    // A test may have closed its window already; the pointer is then null and the delete does
    // nothing.
    void TearDown() override { delete frame_.data(); }

    void Create() { test::CreateFrame(frame_); }
    void Filter(int iterations)
    {
        frame_->image().SetIterations(iterations);
        frame_->OnCommand(ID_SET_FILTER, CommandSource::Menu);
        // A failed ASSERT here leaves only this helper; the calling test runs on.
        ASSERT_TRUE(WaitUntil([this] { return !frame_->IsFiltering(); }, 60000));
    }
    // The logical view point drawing picture point (x, y).
    QPoint At(double x, double y)
    {
        CChildView& view = frame_->view();
        const PictureLayout l = view.Layout();
        const double dpr = view.devicePixelRatio();
        // The layout is in device pixels, so the sum is divided by the pixel ratio at the end.
        // With left 10, no scroll, a 200 wide picture drawn 400 wide and ratio 2, x 50 gives (10 +
        // 100) / 2 = 55. The cast drops the fraction, so the point may fall just short of the
        // exact spot.
        return QPoint(int((l.left - l.scrollX + x * l.width / view.pictureWidth()) / dpr),
                      int((l.top - l.scrollY + y * l.height / view.pictureHeight()) / dpr));
    }
    void Stroke(double x0, double y0, double x1, double y1)
    {
        CChildView& view = frame_->view();
        QTest::mousePress(&view, Qt::LeftButton, {}, At(x0, y0));
        // The path is cut into eighths and the last move lands on the end point: from x 30 to 170
        // the moves go to 47.5, 65 and so on up to 170.
        for (int i = 1; i <= 8; ++i)
            QTest::mouseMove(&view, At(x0 + (x1 - x0) * i / 8, y0 + (y1 - y0) * i / 8));
        QTest::mouseRelease(&view, Qt::LeftButton, {}, At(x1, y1));
    }
    // One stroke of a hard brush of `radius` in brush mode `mode`, then the brush off.
    void HardStroke(double radius, int mode, double x0, double y0, double x1, double y1)
    {
        BrushSettings brush;
        brush.radius = radius;
        brush.hardness = 1.0;
        frame_->SetBrush(brush);
        // Mode 1 paints, 2 erases and 0 turns the brush off. Strength is not set and keeps its
        // default.
        frame_->SetBrushMode(mode);
        Stroke(x0, y0, x1, y1);
        // With the brush off its outline is gone too, so a later Drawn reads the picture and not
        // the ring.
        frame_->SetBrushMode(0);
    }
    QRgb Drawn(double x, double y)
    {
        CChildView& view = frame_->view();
        const QImage shot = test::GrabView(view);
        // At answers in logical pixels while the grabbed image is indexed in device pixels, hence
        // the multiplication back.
        const QPoint p = At(x, y) * view.devicePixelRatio();
        return shot.pixel(p);
    }
    // Output sample (x, y) equals the filtered (true) or the loaded one (false), in every plane.
    void ExpectShows(int x, int y, bool filtered)
    {
        // The comparison has no tolerance: a sample where the mask mixes two different values
        // passes neither way.
        ImageState& im = frame_->image();
        const FloatPlane* from[3] = {&im.currentRed(), &im.currentGreen(), &im.currentBlue()};
        const FloatPlane* orig[3] = {&im.originalRed(), &im.originalGreen(), &im.originalBlue()};
        const FloatPlane* out[3] = {&im.outputRed(), &im.outputGreen(), &im.outputBlue()};
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(out[c]->at(x, y), (filtered ? from[c] : orig[c])->at(x, y))
                << "plane " << c << " at " << x << "," << y;
        // The display plane holds three interleaved channels per pixel, so red of x 100 is at
        // column 300. The division is done in double and then narrowed, because the result must
        // match to the last bit.
        EXPECT_EQ(im.ProduceDisplay().at(3 * x, y), float(double(out[0]->at(x, y)) / 255.0));
    }

    // Becomes null by itself when the window is destroyed, which the session test waits for.
    QPointer<CMainFrame> frame_;
};

TEST_F(MaskTest, StrokesPaintAndEraseAsUndoStepsAndTheMaskStaysThroughFilterUndoAndRevert)
{
    Create();
    frame_->OpenFile(WritePattern("strokes.bmp", 200, 150));
    Filter(2);
    ImageState& image = frame_->image();
    // If the filter changed nothing, filtered and loaded samples would be equal and the
    // ExpectShows checks below would prove nothing.
    ASSERT_NE(Samples(image.currentRed()), Samples(image.originalRed()));
    const std::vector<float> unmasked = Samples(image.outputRed());

    BrushSettings brush;
    brush.radius = 15.0;
    brush.hardness = 1.0;
    brush.strength = 1.0;
    frame_->SetBrush(brush);
    frame_->menuAction(ID_MASK_BRUSH)->trigger();
    ASSERT_TRUE(frame_->IsBrushChecked());
    EXPECT_GT(frame_->view().brushRadius(), 0.0);
    QTest::mouseMove(&frame_->view(), At(50, 50));
    ASSERT_TRUE(frame_->view().brushOutlineAt().has_value()) << "the outline follows the pointer";

    // Radius 15 around row 75 reaches rows 60 to 90, so rows 20 and 100 stay at 0.
    Stroke(30, 75, 170, 75);
    ASSERT_TRUE(image.HasMask());
    EXPECT_EQ(image.mask().at(100, 75), 1.0f);
    EXPECT_EQ(image.mask().at(100, 20), 0.0f);
    EXPECT_EQ(image.mask().at(100, 100), 0.0f) << "hard brush: nothing beyond its radius";
    ExpectShows(100, 75, true);
    ExpectShows(100, 20, false);
    const std::vector<float> painted = Samples(image.mask());
    const std::vector<float> paintedOut = Samples(image.outputRed());

    // A second stroke, erasing across the first.
    frame_->menuAction(ID_MASK_ERASE)->trigger();
    EXPECT_FALSE(frame_->IsBrushChecked());
    // This stroke clears about columns 85 to 115, so the crossing at x 100 drops to 0 while x 50
    // keeps the first stroke.
    Stroke(100, 40, 100, 110);
    EXPECT_EQ(image.mask().at(100, 75), 0.0f);
    EXPECT_EQ(image.mask().at(50, 75), 1.0f);
    ExpectShows(100, 75, false);
    const std::vector<float> erased = Samples(image.mask());

    // Each stroke is one step; undo back to no mask at all.
    frame_->menuAction(ID_EDIT_UNDO)->trigger();
    EXPECT_EQ(Samples(image.mask()), painted);
    EXPECT_EQ(Samples(image.outputRed()), paintedOut);
    frame_->menuAction(ID_EDIT_UNDO)->trigger();
    // The first stroke created the mask, so undoing it must remove the mask altogether. A mask of
    // zeros left behind would show the loaded picture instead of the unmasked result.
    EXPECT_FALSE(image.HasMask());
    EXPECT_EQ(Samples(image.outputRed()), unmasked) << "bit for bit the result without a mask";
    frame_->menuAction(ID_EDIT_REDO)->trigger();
    frame_->menuAction(ID_EDIT_REDO)->trigger();
    EXPECT_EQ(Samples(image.mask()), erased);

    // The mask belongs to the picture: a run and its undo, and Revert, keep it.
    Filter(1);
    EXPECT_EQ(Samples(image.mask()), erased);
    ExpectShows(50, 75, true);
    ExpectShows(100, 75, false);
    // This undo takes back the filter run, the latest step, and not the erasing stroke before it.
    frame_->menuAction(ID_EDIT_UNDO)->trigger();
    EXPECT_EQ(Samples(image.mask()), erased);
    frame_->menuAction(ID_FILE_REVERT)->trigger();
    EXPECT_EQ(Samples(image.mask()), erased);

    // Clear, Fill and Invert are steps too.
    frame_->menuAction(ID_MASK_INVERT)->trigger();
    EXPECT_EQ(image.mask().at(100, 75), 1.0f);
    EXPECT_EQ(image.mask().at(50, 75), 0.0f);
    frame_->menuAction(ID_MASK_CLEAR)->trigger();
    EXPECT_EQ(image.mask().at(100, 75), 0.0f);
    frame_->menuAction(ID_MASK_FILL)->trigger();
    EXPECT_EQ(image.mask().at(100, 20), 1.0f);
    // Three undos for Fill, Clear and Invert, in that order, lead back to the mask after the
    // erasing stroke.
    frame_->menuAction(ID_EDIT_UNDO)->trigger();
    frame_->menuAction(ID_EDIT_UNDO)->trigger();
    frame_->menuAction(ID_EDIT_UNDO)->trigger();
    EXPECT_EQ(Samples(image.mask()), erased);
}

TEST_F(MaskTest, BrushSettingsAreKeptForTheNextSession)
{
    Create();
    BrushSettings brush;
    brush.radius = 77.0;
    brush.hardness = 0.25;
    brush.strength = 0.6;
    frame_->SetBrush(brush);
    // Erase mode is left on at closing to show that the mode, unlike the three values, is not
    // carried over.
    frame_->SetBrushMode(2);
    frame_->close();
    // The old window has to be gone before Create fills frame_ again.
    ASSERT_TRUE(WaitUntil([this] { return frame_.isNull(); }));
    Create();
    // Compared exactly, so the settings must store doubles without loss; 0.6 has no exact binary
    // form and would reveal rounding.
    EXPECT_EQ(frame_->brush().radius, 77.0);
    EXPECT_EQ(frame_->brush().hardness, 0.25);
    EXPECT_EQ(frame_->brush().strength, 0.6);
    EXPECT_FALSE(frame_->brush().erase) << "the brush starts off, painting, as before";
    EXPECT_FALSE(frame_->IsEraseChecked());
}

TEST_F(MaskTest, TheBrushOutlineIsDrawnAtItsSizeAtEveryZoom)
{
    Create();
    frame_->OpenFile(WritePattern("outline.bmp", 200, 150));
    BrushSettings brush;
    brush.radius = 20.0;
    frame_->SetBrush(brush);
    frame_->SetBrushMode(1);
    CChildView& view = frame_->view();
    for (const double zoom : {1.0, 2.0, 0.5}) {
        SCOPED_TRACE(testing::Message() << "zoom " << zoom);
        view.ZoomAbout(zoom, QPointF(view.width() / 2.0, view.height() / 2.0));
        // At is worked out anew in each round, because the zoom has just changed the layout.
        QTest::mouseMove(&view, At(100, 75));
        // Must hold before the optional is dereferenced below.
        ASSERT_TRUE(WaitUntil([&] { return view.brushOutlineAt().has_value(); }));
        view.RenderImage();
        const QImage shot =
            QGuiApplication::primaryScreen()->grabWindow(view.winId()).toImage().convertToFormat(QImage::Format_RGB32);
        const QPointF centre = *view.brushOutlineAt();
        const double r = 20.0 * zoom; // device pixels
        // The light ring at the radius right of the centre (the pattern's blue is 200: never white).
        bool white = false;
        // Two pixels either way allow for rounding of the centre and radius. The expected radii
        // are 20, 40 and 10 device pixels.
        for (int dx = -2; dx <= 2; ++dx)
            white = white || shot.pixel(int(centre.x() + r) + dx, int(centre.y())) == qRgb(255, 255, 255);
        EXPECT_TRUE(white);
        // Well inside it, the picture.
        EXPECT_NE(shot.pixel(int(centre.x() + r / 2), int(centre.y())), qRgb(255, 255, 255));
    }
    frame_->SetBrushMode(0);
    EXPECT_FALSE(view.brushOutlineAt().has_value());
}

TEST_F(MaskTest, TheOverlayKeyDrawsTheMaskInRed)
{
    Create();
    frame_->OpenFile(WritePattern("overlay.bmp", 200, 150));
    HardStroke(20.0, 1, 40, 75, 160, 75);
    // Reference colours from before the overlay: row 75 lies in the stroke, row 20 well outside
    // its rows 55 to 95.
    const QRgb plainIn = Drawn(100, 75), plainOut = Drawn(100, 20);

    frame_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(frame_.data()));
    QTest::keyClick(frame_.data(), Qt::Key_M);
    ASSERT_TRUE(frame_->maskOverlay());
    const QRgb redIn = Drawn(100, 75), redOut = Drawn(100, 20);
    EXPECT_GT(qRed(redIn), qRed(plainIn) + 40);
    // The + 1 keeps the strict comparison passable when the plain green is 0. A green of 100 must
    // fall to 75 or less.
    EXPECT_LT(qGreen(redIn), qGreen(plainIn) * 3 / 4 + 1);
    EXPECT_EQ(redOut, plainOut) << "no red where the mask is 0";

    QTest::keyClick(frame_.data(), Qt::Key_M);
    EXPECT_EQ(Drawn(100, 75), plainIn);
}

TEST_F(MaskTest, ParametricRangesOnAGradientMultiplyTheBrushAndPreviewLive)
{
    Create();
    frame_->OpenFile(WriteGradient("gradient.bmp", 201, 60));
    Filter(1);
    ImageState& image = frame_->image();

    // With the rounded gradient, x 100 has luminance 128 / 255 = 0.502, x 20 has 0.102 and x 180
    // has 0.902.
    struct Case {
        double low, high, soft;
        int x;
        float expected;
    } cases[] = {
        {0.25, 0.75, 0.0, 100, 1.0f}, // inside
        {0.25, 0.75, 0.0, 20, 0.0f},  // below
        {0.25, 0.75, 0.0, 180, 0.0f}, // above
        // Down the soft edge: luminance 77 / 255 at x 60, (0.302 - 0.2) / 0.2 of the way up.
        {0.4, 0.6, 0.2, 60, float((77.0 / 255.0 - 0.2) / 0.2)},
    };
    for (const Case& c : cases) {
        MaskRule lum{MaskKind::Luminance, {c.low, c.high, c.soft}};
        frame_->ApplyParametric(lum, MaskRule{});
        ASSERT_TRUE(image.HasMask());
        EXPECT_NEAR(image.mask().at(c.x, 30), c.expected, 1e-4)
            << c.low << ":" << c.high << ":" << c.soft << " x " << c.x;
        // Each case starts without a mask again, so no range is multiplied onto the one before.
        frame_->menuAction(ID_EDIT_UNDO)->trigger();
        EXPECT_FALSE(image.HasMask());
    }

    // Erase the lower half with the brush, then a range: the product.
    frame_->menuAction(ID_MASK_FILL)->trigger();
    // Radius 10 around row 50 erases from about row 40 down, so row 10 keeps the 1 from Fill.
    HardStroke(10.0, 2, 0, 50, 200, 50);
    FloatPlane brushed;
    // Copied before the range is applied, since ApplyParametric changes the image's mask and the
    // preview below needs the brush part alone.
    brushed.CopyFrom(image.mask());
    frame_->ApplyParametric(MaskRule{MaskKind::Luminance, {0.25, 0.75, 0.0}}, MaskRule{});
    EXPECT_EQ(image.mask().at(100, 10), 1.0f);
    EXPECT_EQ(image.mask().at(100, 50), 0.0f) << "erased by the brush";
    EXPECT_EQ(image.mask().at(20, 10), 0.0f) << "outside the range";
    ExpectShows(100, 10, true);
    ExpectShows(20, 10, false);

    // While the dialog's range moves, the mask and what is drawn follow.
    frame_->menuAction(ID_MASK_OVERLAY)->trigger();
    // x 40 has luminance 51 / 255 = 0.2, below the range's 0.25, so there is no red here yet.
    const QRgb before = Drawn(40, 10);
    frame_->PreviewParametric(brushed, MaskRule{MaskKind::Luminance, {0.0, 1.0, 0.0}}, MaskRule{});
    // The preview starts from the brushed mask. Multiplied onto the current mask, x 20 would have
    // stayed at 0.
    EXPECT_EQ(image.mask().at(20, 10), 1.0f);
    EXPECT_GT(qRed(Drawn(40, 10)), qRed(before) + 40) << "the overlay follows the range";
}

TEST_F(MaskTest, RefineEdgesPullsAStrokeBackToThePicturesEdge)
{
    Create();
    // Dark left of column 100, bright from it on.
    FloatPlane r, g, b;
    for (FloatPlane* p : {&r, &g, &b}) {
        p->Resize(200, 60);
        for (int y = 0; y < 60; ++y)
            for (int x = 0; x < 200; ++x)
                p->at(x, y) = x < 100 ? 50.0f : 200.0f;
    }
    ASSERT_TRUE(WriteBmp(test::LocalPath(Scratch("edge.bmp")), r, g, b));
    frame_->OpenFile(Scratch("edge.bmp"));
    frame_->UpdateCommandStates();
    EXPECT_FALSE(frame_->menuAction(ID_MASK_REFINE)->isEnabled()) << "nothing to refine without a mask";
    HardStroke(30.0, 1, 75, 0, 75, 59); // 5 pixels over the edge
    ImageState& image = frame_->image();
    // Column 103 is past the picture's edge but inside the stroke, which reaches column 105.
    ASSERT_EQ(image.mask().at(103, 30), 1.0f);
    const std::vector<float> stroked = Samples(image.mask());
    // The action was disabled above, and a disabled QAction ignores trigger(), so its state is
    // refreshed first.
    frame_->UpdateCommandStates();
    frame_->menuAction(ID_MASK_REFINE)->trigger();
    EXPECT_LT(image.mask().at(103, 30), 0.05f);
    EXPECT_GT(image.mask().at(80, 30), 0.95f);
    ExpectShows(80, 30, true);
    frame_->menuAction(ID_EDIT_UNDO)->trigger();
    EXPECT_EQ(Samples(image.mask()), stroked);
}

TEST_F(MaskTest, MaskFilesRoundTripAndAnotherSizeIsRefusedNamingBothSizes)
{
    Create();
    frame_->OpenFile(WritePattern("small.bmp", 40, 30));
    frame_->ApplyParametric(MaskRule{MaskKind::Luminance, {0.2, 0.6, 0.1}}, MaskRule{});
    const QString path = Scratch("mask.png");
    ASSERT_EQ(frame_->SaveMaskFile(path), QString());
    const std::vector<float> saved = Samples(frame_->image().mask());
    // Cleared so that the values compared below can only come from the file.
    frame_->menuAction(ID_MASK_CLEAR)->trigger();
    ASSERT_EQ(frame_->LoadMaskFile(path), QString());
    const std::vector<float> loaded = Samples(frame_->image().mask());
    // Checked first, because the loop indexes both vectors by the size of saved.
    ASSERT_EQ(loaded.size(), saved.size());
    // The tolerance is one step of a 16-bit sample.
    for (std::size_t i = 0; i < saved.size(); ++i)
        ASSERT_NEAR(loaded[i], saved[i], 1.0 / 65535.0) << i;

    frame_->OpenFile(WritePattern("other.bmp", 50, 20));
    EXPECT_FALSE(frame_->image().HasMask()) << "a mask belongs to its picture";
    const QString error = frame_->LoadMaskFile(path);
    EXPECT_TRUE(error.contains(QStringLiteral("40x30"))) << error.toStdString();
    EXPECT_TRUE(error.contains(QStringLiteral("50x20"))) << error.toStdString();
    EXPECT_FALSE(frame_->image().HasMask());
    // A refused file must leave no undo step behind either.
    EXPECT_FALSE(frame_->history().CanUndo());
}

} // namespace
} // namespace sorvane
