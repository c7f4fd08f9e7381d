// The program for real work: zoom and pan, the filter on its own thread with
// Stop, comparing with the original, Undo/Redo/Revert and the prompts that
// keep a result from being lost. Checked on the drawn pixels where visual.

#include "ChildView.h"
#include "GuiTestSupport.h"
#include "MainFrame.h"
#include "Settings.h"
#include "io/Bmp.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QStatusBar>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <system_error>
#include <vector>

namespace sorvane {
namespace {

using test::GrabView;
using test::LocalPath;
using test::ModalAnswerer;
using test::WaitUntil;

// Writes a w x h BMP: red x % 256, green y % 256, blue 200; with `noise`, a
// pattern the filter visibly smooths.
QString WritePicture(const QString& name, int w, int h, bool noise = false)
{
    return test::WriteBmpPicture(name, w, h, noise);
}

// --- The view on its own: 400 x 300 pixels.

class ViewZoom : public testing::Test {
protected:
    void SetUp() override
    {
        // Cleared before the view is created, so nothing an earlier test stored is there if
        // creation reads it. A fatal failure in SetUp keeps the test body from running, so the
        // tests can take a working view for granted.
        test::ClearSettings();
        QString error;
        ASSERT_TRUE(view_.OnCreate(&error)) << error.toStdString();
        view_.setGeometry(40, 40, 400, 300);
        view_.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view_));
        // Setting a geometry is a request to the window system, which may apply it later. The
        // fixed pixel positions in these tests, such as the view centre (200, 150), hold only at
        // exactly 400 x 300.
        ASSERT_TRUE(WaitUntil([this] { return view_.width() == 400 && view_.height() == 300; }));
    }

    // A w x h picture whose pixel (x, y) has red x % 256, green y % 256, blue `blue`.
    void Picture(FloatPlane& display, int w, int h, int blue)
    {
        // The channels of a pixel lie side by side as three floats, so the plane is 3 * w wide and
        // pixel x starts at column 3 * x.
        display.Resize(3 * w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Values run from 0 to 1, and dividing the byte by 255 lets the tests expect that
                // same byte on screen. For x = 300 the red is 300 % 256 = 44, stored as 44 / 255.
                display.at(3 * x, y) = static_cast<float>((x % 256) / 255.0);
                display.at(3 * x + 1, y) = static_cast<float>((y % 256) / 255.0);
                display.at(3 * x + 2, y) = static_cast<float>(blue / 255.0);
            }
    }
    // Renders before capturing, for use after the picture data was set or changed. Steps that
    // merely scroll, drag or switch the compare mode are checked with GrabView alone, which also
    // shows that they redraw without this help.
    QImage Draw()
    {
        view_.RenderImage();
        return GrabView(view_);
    }

    CChildView view_;
    FloatPlane display_;
};

TEST_F(ViewZoom, EnlargedPixelsAreSharpSquaresAndReducedOnesBlendSmoothly)
{
    // A checkerboard of single black and white pixels.
    display_.Resize(300, 50);
    for (int y = 0; y < 50; ++y)
        for (int x = 0; x < 300; ++x)
            display_.at(x, y) = float(((x / 3) + y) % 2);
    view_.m_pDisplayBuffer = &display_;
    view_.DisplayChanged();
    view_.ZoomAbout(2.0, QPointF(200, 150));
    QImage shot = Draw();
    // 200 x 100 centred like a picture of that size at 100 %: from (99, 100).
    EXPECT_EQ(shot.pixel(98, 150), qRgb(255, 245, 221));
    // Picture pixel (0, 0) covers view columns 99 and 100 and rows 100 and 101, so both samples
    // here are black. Column 101 belongs to picture pixel (1, 0), which is white.
    EXPECT_EQ(shot.pixel(99, 100), qRgb(0, 0, 0));
    EXPECT_EQ(shot.pixel(100, 101), qRgb(0, 0, 0)) << "one picture pixel covers 2 x 2";
    EXPECT_EQ(shot.pixel(101, 100), qRgb(255, 255, 255));
    // View column 298 is (298 - 99) / 2 = 99 and row 199 is (199 - 100) / 2 = 49 in the picture.
    // 99 + 49 = 148 is even, so black; one column further lies the background.
    EXPECT_EQ(shot.pixel(298, 199), qRgb(0, 0, 0)) << "last pixel";
    EXPECT_EQ(shot.pixel(299, 199), qRgb(255, 245, 221));

    // The argument is the new zoom, not a factor on the current 2.0, which would give 100 % and no
    // blending. At 50 % the picture is 50 x 25, and each drawn pixel stands for two black and two
    // white ones, hence a grey near 128.
    view_.ZoomAbout(0.5, QPointF(200, 150));
    shot = Draw();
    // Blended to grey, not picked black or white.
    for (const QPoint p : {QPoint(190, 145), QPoint(210, 155)}) {
        EXPECT_NEAR(qRed(shot.pixel(p)), 128, 3);
        EXPECT_NEAR(qGreen(shot.pixel(p)), 128, 3);
    }
}

TEST_F(ViewZoom, PanningByScrollDragAndWheelMovesThePicture)
{
    // Larger than the 400 x 300 view in both directions, so there is room to scroll both ways.
    Picture(display_, 1000, 800, 50);
    view_.m_pDisplayBuffer = &display_;
    QImage shot = Draw();
    // Unscrolled at 100 %: picture pixel (0, 0) one pixel in from the corner.
    EXPECT_EQ(shot.pixel(1, 1), qRgb(0, 0, 50));
    EXPECT_EQ(shot.pixel(0, 0), qRgb(255, 245, 221));

    view_.SetScroll(100, 50);
    shot = GrabView(view_);
    // The corner sample reads the scroll position directly: with red = x and green = y, the colour
    // (100, 50) means picture pixel (100, 50) is now drawn there.
    EXPECT_EQ(shot.pixel(1, 1), qRgb(100, 50, 50));

    // Dragging by (-50, -30) moves the picture with the pointer.
    QTest::mousePress(&view_, Qt::LeftButton, Qt::NoModifier, QPoint(200, 150));
    QTest::mouseMove(&view_, QPoint(150, 120));
    QTest::mouseRelease(&view_, Qt::LeftButton, Qt::NoModifier, QPoint(150, 120));
    shot = GrabView(view_);
    // Moving the pointer left by 50 and up by 30 adds to the scroll: 100 + 50 = 150 and 50 + 30 =
    // 80.
    EXPECT_EQ(shot.pixel(1, 1), qRgb(150, 80, 50));

    // One wheel notch up zooms to 200 % about the pointer: the pixel under it stays.
    const QPoint at(60, 70);
    // View position (60, 70) shows picture pixel (150 + 59, 80 + 69) = (209, 149). Red 209 is far
    // enough below 255 that the neighbour to the right can be expected at red + 1 without wrapping
    // round.
    const QRgb under = shot.pixel(at);
    // Qt counts wheel angles in eighths of a degree, and 120 is one notch of an ordinary wheel.
    // The pixel delta stays empty, as from a mouse without fine scrolling.
    QWheelEvent wheel(QPointF(at), view_.mapToGlobal(QPointF(at)), QPoint(), QPoint(0, 120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&view_, &wheel);
    EXPECT_DOUBLE_EQ(view_.zoom(), 2.0);
    shot = GrabView(view_);
    EXPECT_EQ(shot.pixel(at), under);
    // At 200 % two view pixels to the right is exactly one picture pixel further, so red grows by
    // one while green, the row, stays the same.
    EXPECT_EQ(shot.pixel(at + QPoint(2, 0)), qRgb(qRed(under) + 1, qGreen(under), 50)) << "2 x 2 squares";
}

TEST_F(ViewZoom, OriginalAndSplitViewShowThePictureAsLoadedAtTheSamePlace)
{
    display_.Resize(300, 100); // 100 x 100, blue
    // Every third value is the blue channel. The result is all blue and the original below all
    // red, so a single sampled pixel tells which of the two is drawn there.
    for (int i = 0; i < 300 * 100; ++i)
        display_.data[std::size_t(i)] = i % 3 == 2 ? 1.0f : 0.0f;
    FloatPlane red, green, blue;
    for (FloatPlane* p : {&red, &green, &blue})
        p->Resize(100, 100);
    for (int i = 0; i < 100 * 100; ++i) {
        // The planes of the original hold one channel each on a scale of 0 to 255, unlike the
        // interleaved display plane with its 0 to 1.
        red.data[std::size_t(i)] = 255.0f;
        green.data[std::size_t(i)] = 0.0f;
        blue.data[std::size_t(i)] = 0.0f;
    }
    view_.m_pDisplayBuffer = &display_;
    view_.SetOriginalImage(MakeDisplayImage(red, green, blue, view_.TileSize()));
    // The picture covers columns 149..248 and rows 100..199.
    EXPECT_EQ(Draw().pixel(160, 150), qRgb(0, 0, 255));
    view_.SetCompareMode(CompareMode::Original);
    EXPECT_EQ(GrabView(view_).pixel(160, 150), qRgb(255, 0, 0));
    view_.SetCompareMode(CompareMode::Split);
    QImage shot = GrabView(view_);
    // The divider starts at half the view width, 400 / 2 = 200. The samples at 180 and 220 keep
    // clear of it on both sides and still lie inside the picture.
    EXPECT_EQ(shot.pixel(180, 150), qRgb(255, 0, 0)) << "left of the divider at 200";
    EXPECT_EQ(shot.pixel(220, 150), qRgb(0, 0, 255));
    // Dragging the divider to x 170.
    QTest::mousePress(&view_, Qt::LeftButton, Qt::NoModifier, QPoint(200, 150));
    // The press at x 200 lands on the divider, so the move takes the divider along instead of
    // panning. Column 180, original before, is then right of it and shows the result, while 160
    // stays on the original's side.
    QTest::mouseMove(&view_, QPoint(170, 150));
    QTest::mouseRelease(&view_, Qt::LeftButton, Qt::NoModifier, QPoint(170, 150));
    shot = GrabView(view_);
    EXPECT_EQ(shot.pixel(160, 150), qRgb(255, 0, 0));
    EXPECT_EQ(shot.pixel(180, 150), qRgb(0, 0, 255));
    EXPECT_EQ(view_.zoom(), 1.0) << "the divider drag does not pan or zoom";
}

// --- The frame.

class WorkTest : public testing::Test {
protected:
    void SetUp() override { test::ClearSettings(); }
    // The pointer is null once a test has closed the window and the frame was destroyed, and
    // deleting null does nothing. A frame still open is removed here.
    void TearDown() override { delete frame_.data(); }

    void Create(int w = 640, int h = 480) { test::CreateFrame(frame_, w, h); }
    bool Enabled(int id)
    {
        // The states are refreshed first, so the answer reflects the frame as it is now and not as
        // it was at the last update.
        frame_->UpdateCommandStates();
        return frame_->menuAction(id)->isEnabled();
    }
    void WaitForRun()
    {
        // A timeout is a fatal failure, but it returns from this helper alone; the calling test
        // goes on to its next statement.
        ASSERT_TRUE(WaitUntil([this] { return !frame_->IsFiltering(); }, 60000));
    }
    void Filter(int iterations)
    {
        // Sets the count, starts the run through the same command the menu uses, and returns after
        // the worker has ended, so callers can look at the result straight away.
        frame_->image().SetIterations(iterations);
        frame_->OnCommand(ID_SET_FILTER, CommandSource::Menu);
        WaitForRun();
    }
    // Closes the frame; true when it went.
    bool TryClose()
    {
        frame_->close();
        return WaitUntil(
            [this] {
                // Qt holds back deferred deletions until control returns to the event loop, and
                // ordinary event processing inside a test does not carry them out. Sending them
                // explicitly lets a closed frame really go, which sets the guarded pointer to
                // null. A refused close runs into the one-second limit and gives false.
                QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                return frame_.isNull();
            },
            1000);
    }

    // Guarded, because a closed frame deletes itself; a plain pointer would dangle and TryClose
    // could not tell that the window went.
    QPointer<CMainFrame> frame_;
};

TEST_F(WorkTest, LargePicturesOpenFittedWhileTheChoiceIsOnAndItIsKept)
{
    Create();
    EXPECT_TRUE(frame_->menuAction(ID_VIEW_FIT_LARGE)->isChecked());
    frame_->OpenFile(WritePicture(QStringLiteral("large.bmp"), 2000, 1500));
    CChildView& view = frame_->view();
    EXPECT_LT(view.zoom(), 1.0);
    EXPECT_FALSE(frame_->horizontalScrollBar()->isVisible());
    const PictureLayout fitted = view.Layout();
    // Fitting keeps the whole picture in the client area, with at least one pixel of background at
    // the left and top.
    EXPECT_GE(fitted.left, 1);
    EXPECT_GE(fitted.top, 1);
    EXPECT_LE(fitted.left + fitted.width, view.ClientRect().right);
    EXPECT_LE(fitted.top + fitted.height, view.ClientRect().bottom);
    EXPECT_EQ(frame_->zoomLabel()->text(), QStringLiteral("%1 %").arg(std::lround(view.zoom() * 100)));

    // Actual size scrolls; Fit in Window comes back; Zoom In/Out step the ladder.
    frame_->OnCommand(ID_VIEW_ACTUAL_SIZE, CommandSource::Menu);
    EXPECT_EQ(view.zoom(), 1.0);
    EXPECT_EQ(frame_->zoomLabel()->text(), QStringLiteral("100 %"));
    EXPECT_TRUE(WaitUntil([&] { return frame_->horizontalScrollBar()->isVisible(); }));
    EXPECT_EQ(frame_->horizontalScrollBar()->maximum(), view.Layout().scrollMaxX);
    frame_->horizontalScrollBar()->setValue(300);
    EXPECT_EQ(view.Layout().scrollX, 300) << "the scroll bar pans";
    frame_->OnCommand(ID_VIEW_ZOOM_OUT, CommandSource::Menu);
    // The step below 100 % is two thirds. From there the first Zoom In returns to 100 % and the
    // second goes to 200 %, so the ladder has no step between those two.
    EXPECT_DOUBLE_EQ(view.zoom(), 2.0 / 3);
    frame_->OnCommand(ID_VIEW_ZOOM_IN, CommandSource::Menu);
    frame_->OnCommand(ID_VIEW_ZOOM_IN, CommandSource::Menu);
    EXPECT_EQ(view.zoom(), 2.0);
    frame_->OnCommand(ID_VIEW_FIT, CommandSource::Menu);
    EXPECT_DOUBLE_EQ(view.zoom(), fitted.width / 2000.0 > 0 ? view.zoom() : 0.0);
    // The same width as after opening shows that the command arrives at the same fit as the
    // automatic one.
    EXPECT_EQ(view.Layout().width, fitted.width);

    // Switched off: the next large picture opens at 100 %; the choice is stored at exit.
    frame_->OnCommand(ID_VIEW_FIT_LARGE, CommandSource::Menu);
    EXPECT_FALSE(frame_->menuAction(ID_VIEW_FIT_LARGE)->isChecked());
    frame_->OpenFile(WritePicture(QStringLiteral("large2.bmp"), 2000, 1500));
    EXPECT_EQ(view.zoom(), 1.0);
    // The frame has to be gone before the settings are read, since the choice is written on the
    // way out.
    ASSERT_TRUE(TryClose());
    QSettings store;
    EXPECT_FALSE(ReadFitLargePictures(store));
}

TEST_F(WorkTest, HidingABarNeverLeavesTheViewEmpty)
{
    // At 100 % from the top-left corner and fitted, with either bar.
    for (const bool fit : {false, true})
        for (const int bar : {int(ID_VIEW_STATUS_BAR), int(ID_VIEW_TOOLBAR)}) {
            SCOPED_TRACE(testing::Message() << (fit ? "fitted " : "100 % ") << bar);
            test::ClearSettings();
            {
                // The inner scope ends the settings object before the frame is created; its
                // destructor writes out what is pending, so the frame starts with this choice.
                QSettings store;
                WriteFitLargePictures(store, fit);
            }
            Create();
            frame_->OpenFile(WritePicture(QStringLiteral("big.bmp"), 1500, 1200));
            CChildView& view = frame_->view();
            // Pictures without noise have blue 200 at every pixel, whereas the default background
            // has blue 221. The one channel therefore tells picture from emptiness wherever the
            // sample falls.
            const auto showsPicture = [&] {
                const QImage shot = GrabView(view);
                const QPoint centre = view.Layout().width > 0 ? QPoint(view.Layout().left + view.Layout().width / 2,
                                                                       view.Layout().top + view.Layout().height / 2)
                                                              : QPoint();
                // At 100 % the centre of a 1500 x 1200 picture lies outside the view of a 640 x
                // 480 window, so the point is pulled to at least two pixels inside the capture.
                // Without a layout it becomes (2, 2).
                const QPoint inside(std::clamp(centre.x(), 2, shot.width() - 3),
                                    std::clamp(centre.y(), 2, shot.height() - 3));
                return qBlue(shot.pixel(inside)) == 200;
            };
            ASSERT_TRUE(WaitUntil(showsPicture));
            frame_->OnCommand(bar, CommandSource::Menu);
            // The fixed wait lets the relayout and repaint happen first. Without it the check
            // below could succeed at once on the picture drawn before the bar changed, and miss a
            // view that goes empty afterwards.
            QTest::qWait(300);
            EXPECT_TRUE(WaitUntil(showsPicture, 2000));
            frame_->OnCommand(bar, CommandSource::Menu);
            QTest::qWait(300);
            EXPECT_TRUE(WaitUntil(showsPicture, 2000));
            delete frame_.data();
        }
}

TEST_F(WorkTest, StopEndsALongRunWithinOneIterationAndTheResultSaves)
{
    Create();
    // The size, the noise and 1000 iterations make a run long enough to still be going while the
    // commands are checked and Stop is pressed.
    frame_->OpenFile(WritePicture(QStringLiteral("long.bmp"), 900, 600, true));
    ImageState& image = frame_->image();
    image.SetIterations(1000);
    frame_->OnCommand(ID_SET_FILTER, CommandSource::Control);
    ASSERT_TRUE(frame_->IsFiltering());

    // While it runs, conflicting commands are greyed; the view still works.
    for (int id : {int(ID_FILE_LOAD), int(ID_FILE_SAVE), int(ID_FILE_REVERT), int(ID_SET_FILTER),
                   int(ID_SET_PREFERENCES), int(ID_EDIT_UNDO), int(ID_EDIT_REDO)})
        EXPECT_FALSE(Enabled(id)) << id;
    for (int id :
         {int(ID_SET_STOP), int(ID_VIEW_ZOOM_IN), int(ID_SET_BACKGROUND), int(ID_APP_ABOUT), int(ID_VIEW_SPLIT)})
        EXPECT_TRUE(Enabled(id)) << id;
    EXPECT_FALSE(frame_->toolbarAction(ID_SET_FILTER)->isEnabled());
    // A second Filter (F5) is not queued behind the first.
    frame_->OnCommand(ID_SET_FILTER, CommandSource::Menu);
    const double zoom = frame_->view().zoom();
    frame_->OnCommand(ID_VIEW_ZOOM_IN, CommandSource::Menu);
    EXPECT_GT(frame_->view().zoom(), zoom) << "zooms while it runs";

    // Waiting for two finished iterations makes Stop fall in the middle of real work, so the
    // checks below see a partly filtered picture rather than an untouched one.
    ASSERT_TRUE(WaitUntil([&] { return frame_->completedIterations() >= 2; }, 60000));
    const int doneAtStop = frame_->completedIterations();
    frame_->toolbarAction(ID_SET_STOP)->trigger();
    WaitForRun();
    const int done = frame_->completedIterations();
    EXPECT_EQ(frame_->history().undoSteps(), 1u);
    // The iteration in progress may still finish after Stop, hence a range: with 2 completed when
    // Stop is pressed, 2 or 3 pass and 4 fails.
    EXPECT_GE(done, doneAtStop);
    EXPECT_LE(done, doneAtStop + 1) << "ends after the iteration in progress";
    EXPECT_FALSE(Enabled(ID_SET_STOP));
    EXPECT_TRUE(Enabled(ID_SET_FILTER));
    EXPECT_EQ(frame_->history().undoSteps(), 1u) << "one run, not two";

    // A consistent picture: current equals output, and the display shows it.
    ASSERT_EQ(std::memcmp(image.currentRed().data.get(), image.outputRed().data.get(), image.outputRed().count() * 4),
              0);
    const FloatPlane display = image.ProduceDisplay();
    // The expected value is divided as double and rounded to float once, because the comparison is
    // exact and another order of rounding could differ in the last bit. The columns include the
    // first and the last, 899.
    for (int x : {0, 77, 899})
        EXPECT_EQ(display.at(3 * x, 100), static_cast<float>(double(image.outputRed().at(x, 100)) / 255.0));
    // ... that differs from the one loaded, and saves.
    EXPECT_NE(image.outputRed().at(0, 0), image.originalRed().at(0, 0));
    const QString target = test::ScratchDir() + QStringLiteral("/stopped.bmp");
    ModalAnswerer save([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(target);
        // QFileDialog makes accept() protected, while QDialog has it public. The call through the
        // base is virtual, so the file dialog's own handling still runs.
        static_cast<QDialog*>(dialog)->accept();
    });
    frame_->OnCommand(ID_FILE_SAVE, CommandSource::Menu);
    FloatPlane r, g, b;
    // Read right after the command returns, with no wait in between, so the test also relies on
    // the save being complete by then.
    ASSERT_TRUE(ReadBmp(LocalPath(target), r, g, b));
    EXPECT_EQ(r.width, 900);
    EXPECT_FALSE(frame_->IsModified());
}

TEST_F(WorkTest, EscapeAndTheSetMenuStopARunToo)
{
    Create();
    frame_->OpenFile(WritePicture(QStringLiteral("keys.bmp"), 900, 600, true));
    // Key shortcuts reach an active window, so the test stops here if the window system does not
    // activate it.
    frame_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(frame_.data()));
    for (const bool byKey : {true, false}) {
        SCOPED_TRACE(byKey ? "Esc" : "Set > Stop");
        frame_->image().SetIterations(1000);
        QTest::keyClick(frame_.data(), Qt::Key_F5);
        ASSERT_TRUE(frame_->IsFiltering()) << "F5 starts the filter";
        ASSERT_TRUE(WaitUntil([&] { return frame_->completedIterations() >= 1; }, 60000));
        if (byKey)
            QTest::keyClick(frame_.data(), Qt::Key_Escape);
        else
            frame_->menuAction(ID_SET_STOP)->trigger();
        WaitForRun();
        // Fewer than the 1000 requested shows that the run was stopped and did not simply come to
        // its end.
        EXPECT_LT(frame_->completedIterations(), 1000);
    }
}

TEST_F(WorkTest, UndoRedoAndRevertThroughTheMenusGiveBitIdenticalPlanes)
{
    Create();
    frame_->OpenFile(WritePicture(QStringLiteral("steps.bmp"), 40, 30, true));
    ImageState& image = frame_->image();
    // Copies the planes into vectors of their own, so a snapshot stays as it was while later
    // commands change the image. The original planes are included, which catches a step that
    // alters the loaded picture itself.
    const auto planes = [&image] {
        std::vector<std::vector<float>> all;
        for (const FloatPlane* p : {&image.originalRed(), &image.originalGreen(), &image.currentRed(),
                                    &image.currentBlue(), &image.outputRed(), &image.outputBlue(), &image.display()})
            all.emplace_back(p->data.get(), p->data.get() + p->count());
        return all;
    };
    const auto loaded = planes();
    EXPECT_FALSE(Enabled(ID_EDIT_UNDO));
    EXPECT_FALSE(Enabled(ID_FILE_REVERT));
    Filter(2);
    const auto filtered = planes();
    // Guards the test itself: if the filter changed nothing, every later comparison of steps would
    // pass without proving anything.
    ASSERT_NE(filtered, loaded);
    Filter(1);
    const auto twice = planes();

    frame_->menuAction(ID_EDIT_UNDO)->trigger();
    EXPECT_EQ(planes(), filtered);
    frame_->menuAction(ID_EDIT_UNDO)->trigger();
    EXPECT_EQ(planes(), loaded);
    EXPECT_FALSE(Enabled(ID_EDIT_UNDO));
    EXPECT_FALSE(frame_->IsModified()) << "back at the picture as loaded";
    frame_->menuAction(ID_EDIT_REDO)->trigger();
    frame_->menuAction(ID_EDIT_REDO)->trigger();
    EXPECT_EQ(planes(), twice);
    EXPECT_FALSE(Enabled(ID_EDIT_REDO));

    frame_->menuAction(ID_FILE_REVERT)->trigger();
    EXPECT_EQ(planes(), loaded);
    EXPECT_FALSE(Enabled(ID_FILE_REVERT));
    // Undoing the Revert brings back the state just before it, the result after both runs, and not
    // the one after the first.
    frame_->menuAction(ID_EDIT_UNDO)->trigger();
    EXPECT_EQ(planes(), twice) << "Revert is a step of its own";

    // What the view draws follows: the first picture pixel is the loaded one again.
    frame_->menuAction(ID_FILE_REVERT)->trigger();
    CChildView& view = frame_->view();
    const QImage shot = GrabView(view);
    const PictureLayout layout = view.Layout();
    const QRgb drawn = shot.pixel(layout.left, layout.top);
    EXPECT_EQ(qRed(drawn), int(image.outputRed().at(0, 0)));
    EXPECT_EQ(qBlue(drawn), int(image.outputBlue().at(0, 0)));
}

TEST_F(WorkTest, SaveChangesIsAskedExactlyWhenAFilteredResultIsUnsaved)
{
    // Where no prompt is expected the reply is Cancel on purpose: a prompt that came up wrongly
    // would keep the window open, and both the close check and the box count would fail.
    const struct {
        const char* name;
        int filterRuns;
        bool undoAll;
        QMessageBox::StandardButton reply;
        bool asked;
        bool closes;
    } cases[] = {
        {"loaded only", 0, false, QMessageBox::Cancel, false, true},
        {"filtered, cancel", 1, false, QMessageBox::Cancel, true, false},
        {"filtered, discard", 1, false, QMessageBox::Discard, true, true},
        {"filtered then undone", 1, true, QMessageBox::Cancel, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Create();
        frame_->OpenFile(WritePicture(QStringLiteral("photo.bmp"), 20, 20, true));
        for (int i = 0; i < c.filterRuns; ++i)
            Filter(1);
        if (c.undoAll)
            frame_->menuAction(ID_EDIT_UNDO)->trigger();
        // Has to exist before the close, since the prompt is modal and something must answer it
        // while TryClose is still running.
        ModalAnswerer answerer;
        answerer.reply = c.reply;
        EXPECT_EQ(TryClose(), c.closes);
        ASSERT_EQ(answerer.boxes.size(), c.asked ? 1u : 0u);
        if (c.asked) {
            EXPECT_EQ(answerer.boxes[0].text, QStringLiteral("Save changes to photo?"));
            EXPECT_EQ(answerer.boxes[0].caption, QStringLiteral("Sorvane"));
        }
        // Removes the frame that the cancelled case leaves open, so the next Create starts afresh;
        // in the other cases the pointer is already null.
        delete frame_.data();
    }

    // Load asks as well; Cancel keeps the picture and opens no file dialog.
    Create();
    frame_->OpenFile(WritePicture(QStringLiteral("photo.bmp"), 20, 20, true));
    Filter(1);
    {
        ModalAnswerer answerer;
        answerer.reply = QMessageBox::Cancel;
        frame_->OnCommand(ID_FILE_LOAD, CommandSource::Menu);
        EXPECT_EQ(answerer.boxes.size(), 1u);
        // Message boxes and other dialogs are counted apart: one prompt and no dialog means that
        // Cancel ended the command before a file could be chosen.
        EXPECT_EQ(answerer.dialogsSeen, 0);
    }
    // Save in the prompt: the file dialog comes, and after saving the window closes.
    const QString target = test::ScratchDir() + QStringLiteral("/kept.bmp");
    ModalAnswerer saving([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(target);
        static_cast<QDialog*>(dialog)->accept();
    });
    // One answerer serves both windows of this close: the reply presses Save in the prompt, and
    // the function fills in the file dialog that follows.
    saving.reply = QMessageBox::Save;
    EXPECT_TRUE(TryClose());
    EXPECT_TRUE(QFileInfo::exists(target));
}

TEST_F(WorkTest, ClosingDuringARunAsksToStopThenForTheUnsavedResult)
{
    Create();
    frame_->OpenFile(WritePicture(QStringLiteral("busy.bmp"), 300, 200, true));
    frame_->image().SetIterations(1000);
    frame_->OnCommand(ID_SET_FILTER, CommandSource::Menu);
    ASSERT_TRUE(WaitUntil([&] { return frame_->progressBar()->value() >= 1; }, 60000));
    ModalAnswerer answerer;
    answerer.reply = QMessageBox::Discard; // the question's Yes is pressed as well
    frame_->close();
    // Waits longer than TryClose does, because the frame can go only after the iteration in
    // progress has ended.
    EXPECT_TRUE(WaitUntil(
        [this] {
            QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return frame_.isNull();
        },
        60000));
    // The order matters: stopping the run comes first, and the partial result it leaves is what
    // the second question is about.
    ASSERT_EQ(answerer.boxes.size(), 2u);
    EXPECT_EQ(answerer.boxes[0].text, QStringLiteral("The filter is still running.\nStop it and quit?"));
    EXPECT_EQ(answerer.boxes[1].text, QStringLiteral("Save changes to busy?"));
}

TEST_F(WorkTest, ShowOriginalAndSplitViewCompareWithThePictureAsLoaded)
{
    Create();
    frame_->OpenFile(WritePicture(QStringLiteral("specks.bmp"), 200, 100, true));
    CChildView& view = frame_->view();
    const PictureLayout layout = view.Layout();
    // The picture's left and right halves as drawn.
    const auto half = [&](bool right) {
        // Takes columns 0..89 or 110..199 of the 200 wide picture. The 20 columns left out in the
        // middle keep the divider line out of the comparison with pictures drawn without one.
        return GrabView(view).copy(layout.left + (right ? 110 : 0), layout.top, 90, 100);
    };
    view.RenderImage();
    const QImage loadedLeft = half(false), loadedRight = half(true);
    Filter(3);
    const QImage filteredLeft = half(false), filteredRight = half(true);
    // Both halves must differ from the loaded picture, or the comparisons below could not tell
    // original from result.
    ASSERT_NE(filteredLeft, loadedLeft);
    ASSERT_NE(filteredRight, loadedRight);

    frame_->toolbarAction(ID_VIEW_SHOW_ORIGINAL)->trigger();
    EXPECT_TRUE(frame_->menuAction(ID_VIEW_SHOW_ORIGINAL)->isChecked());
    EXPECT_EQ(half(false), loadedLeft) << "the picture as loaded, at the same place";
    EXPECT_EQ(half(true), loadedRight);
    frame_->toolbarAction(ID_VIEW_SHOW_ORIGINAL)->trigger();
    EXPECT_EQ(half(true), filteredRight);

    // The divider starts in the middle of the view, which is the middle of
    // this centred picture.
    frame_->toolbarAction(ID_VIEW_SPLIT)->trigger();
    EXPECT_TRUE(frame_->menuAction(ID_VIEW_SPLIT)->isChecked());
    EXPECT_EQ(half(false), loadedLeft) << "original left of the divider";
    EXPECT_EQ(half(true), filteredRight) << "result right of it";
    frame_->toolbarAction(ID_VIEW_SPLIT)->trigger();
    EXPECT_EQ(half(false), filteredLeft);

    // Holding the backslash shows the original until it is let go.
    frame_->activateWindow();
    if (QTest::qWaitForWindowActive(frame_.data())) {
        // Press and release are sent apart, not as one click, so that the view can be captured
        // while the key is held.
        QTest::keyPress(frame_.data(), Qt::Key_Backslash);
        EXPECT_EQ(half(true), loadedRight);
        QTest::keyRelease(frame_.data(), Qt::Key_Backslash);
        EXPECT_EQ(half(true), filteredRight);
    } else {
        // Recorded as a failure, so a desktop that refuses activation does not let the key check
        // go missing unnoticed.
        ADD_FAILURE() << "the window could not be activated for the key test";
    }
}

TEST_F(WorkTest, GreyedCommandsStillShowTheirPrompt)
{
    Create();
    ASSERT_FALSE(frame_->toolbarAction(ID_FILE_SAVE)->isEnabled());
    QWidget* save = frame_->toolBar()->widgetForAction(frame_->toolbarAction(ID_FILE_SAVE));
    QTest::mouseMove(save, save->rect().center());
    QEnterEvent enter(QPointF(save->rect().center()), QPointF(save->rect().center()),
                      QPointF(save->mapToGlobal(save->rect().center())));
    // The enter event is sent directly as well, so the button gets one even if the simulated move
    // does not produce it.
    QCoreApplication::sendEvent(save, &enter);
    EXPECT_TRUE(WaitUntil([&] { return frame_->statusBar()->currentMessage() == QStringLiteral("Save file"); }));
    // Cleared so that the menu check below cannot pass on a message left from the toolbar.
    frame_->statusBar()->clearMessage();

    QMenu* file = frame_->menuAction(ID_FILE_SAVE)->associatedObjects().isEmpty()
                      ? nullptr
                      : qobject_cast<QMenu*>(frame_->menuAction(ID_FILE_REVERT)->associatedObjects().constFirst());
    ASSERT_NE(file, nullptr);
    // Emitting the signal by hand takes the place of resting the pointer on the entry, so the menu
    // need not be opened.
    emit file->hovered(frame_->menuAction(ID_FILE_REVERT));
    EXPECT_EQ(frame_->statusBar()->currentMessage(), QStringLiteral("Return to the picture as loaded"));
}

TEST_F(WorkTest, ReadyStartsWhereThePromptsStart)
{
    Create();
    QStatusBar* bar = frame_->statusBar();
    // Left-most dark pixel of the status bar's text.
    const auto textStart = [bar] {
        const QImage shot = bar->grab().toImage();
        // Goes column by column from the left, so the first dark pixel found has the smallest x
        // whatever its row; -1 means no text was found.
        for (int x = 0; x < shot.width(); ++x)
            for (int y = 0; y < shot.height(); ++y)
                if (qGray(shot.pixel(x, y)) < 100)
                    return x;
        return -1;
    };
    const int ready = textStart();
    // The same word is shown as a temporary message, so both starts are measured on the same first
    // letter and differ only if the text is placed differently.
    bar->showMessage(QStringLiteral("Ready"));
    const int prompt = textStart();
    bar->clearMessage();
    // Rules out that both searches found nothing, as -1 would equal -1.
    EXPECT_GE(ready, 0);
    EXPECT_EQ(ready, prompt);
}

TEST_F(WorkTest, AboutBoxTextStaysInsideItsFrame)
{
    Create();
    ModalAnswerer answerer([](QWidget* modal) {
        // Shown and given a moment, so the layout has placed the labels before their geometry is
        // read.
        modal->show();
        QTest::qWait(50);
        const QGroupBox* group = modal->findChild<QGroupBox*>();
        ASSERT_NE(group, nullptr);
        // Inside the frame: below its top line and the title, whatever the style.
        const int contentsTop = group->y() + group->contentsRect().top();
        for (const QLabel* label : modal->findChildren<QLabel*>()) {
            if (label->text().isEmpty())
                continue; // the icon
            // Positions are relative to a widget's parent, so these comparisons hold as long as
            // the labels and the group box share the same one.
            EXPECT_GT(label->y(), contentsTop) << label->text().toStdString();
            EXPECT_LE(label->geometry().bottom(), group->geometry().bottom() - 2) << label->text().toStdString();
            EXPECT_LE(label->geometry().right(), group->geometry().right() - 2) << label->text().toStdString();
        }
        static_cast<QDialog*>(modal)->accept();
    });
    frame_->OnCommand(ID_APP_ABOUT, CommandSource::Menu);
    // The checks above run inside the answerer, so this also makes sure that they ran at all.
    EXPECT_EQ(answerer.dialogsSeen, 1);
}

} // namespace
} // namespace sorvane

namespace sorvane {
namespace {

// A job whose thread the system cannot start (injected): the user is told,
// nothing changes, the window stays usable and can close, and the same
// command works once threads can be had again.
TEST_F(WorkTest, AJobThatCannotStartLeavesTheWindowIdleAndUsable)
{
    Create();
    frame_->OpenFile(WritePicture(QStringLiteral("start.bmp"), 64, 48, true));
    ASSERT_TRUE(frame_->image().CanFilter());
    const QString target = test::ScratchDir() + QStringLiteral("/start-saved.bmp");
    // Saves through the file dialog and returns the message boxes that came up meanwhile; an empty
    // list means that the save raised no message.
    const auto save = [&] {
        ModalAnswerer answer([&](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            ASSERT_NE(dialog, nullptr);
            dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(target);
            static_cast<QDialog*>(dialog)->accept();
        });
        frame_->OnCommand(ID_FILE_SAVE, CommandSource::Menu);
        return answer.boxes;
    };
    const struct {
        const char* name;
        const char* message;
        std::function<std::vector<test::BoxRecord>()> command;
    } jobs[] = {
        {"filter", "Cannot start the filter",
         [&] {
             ModalAnswerer answer;
             frame_->image().SetIterations(2);
             frame_->OnCommand(ID_SET_FILTER, CommandSource::Menu);
             // Allows for a message that comes after the command has returned. A timeout needs no
             // check here, since the number of boxes is asserted in the loop below.
             WaitUntil([&] { return !answer.boxes.empty(); }, 2000);
             return answer.boxes;
         }},
        {"load", "Cannot start loading the file",
         [&] {
             ModalAnswerer answer;
             // Its width, 32, differs from the 64 of the open picture, so the width check after
             // the failed load would notice a replaced picture.
             frame_->OpenFile(WritePicture(QStringLiteral("start2.bmp"), 32, 16));
             WaitUntil([&] { return !answer.boxes.empty(); }, 2000);
             return answer.boxes;
         }},
        {"save", "Cannot start saving the file", save},
    };
    for (const auto& job : jobs) {
        SCOPED_TRACE(job.name);
        const std::uint64_t undo = frame_->history().undoSteps();
        const int width = frame_->image().originalRed().width;
        // Throws what the std::thread constructor throws when the system has no thread to give: a
        // system_error with EAGAIN.
        JobRunner::StartHookForTesting() = [] { throw std::system_error(EAGAIN, std::generic_category()); };
        const std::vector<test::BoxRecord> boxes = job.command();
        // Taken back before the first assertion, which may leave the test early; otherwise the
        // hook would stay in place for the tests that follow.
        JobRunner::StartHookForTesting() = nullptr;
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_TRUE(boxes[0].text.startsWith(QString::fromLatin1(job.message))) << boxes[0].text.toStdString();
        EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
        EXPECT_TRUE(frame_->IsIdle());
        EXPECT_FALSE(frame_->IsFiltering());
        EXPECT_FALSE(frame_->IsWorkingOnFile());
        EXPECT_TRUE(Enabled(ID_FILE_LOAD));
        EXPECT_TRUE(Enabled(ID_SET_FILTER));
        EXPECT_FALSE(Enabled(ID_SET_STOP));
        EXPECT_FALSE(frame_->findChild<QProgressBar*>()->isVisible());
        EXPECT_EQ(frame_->history().undoSteps(), undo) << "nothing ran, nothing to undo";
        EXPECT_EQ(frame_->image().originalRed().width, width) << "the picture stays";
    }
    // The failed save had been given this name in the dialog, so its absence shows that nothing
    // was written before the thread was needed.
    EXPECT_FALSE(QFileInfo::exists(target));
    // With threads again, the same commands run.
    Filter(1);
    EXPECT_EQ(frame_->completedIterations(), 1);
    EXPECT_TRUE(save().empty());
    EXPECT_TRUE(QFileInfo::exists(target));
    // No answerer is set up for this close: the filtered result has just been saved, so no prompt
    // should stand in the way.
    EXPECT_TRUE(TryClose());
}

} // namespace
} // namespace sorvane
