// The window's Filter Settings panel, preview, histogram, readout and colour
// management, and the faults new users met in the window, through the real widgets.

#include "ChildView.h"
#include "FilterSettingsPanel.h"
#include "GuiTestSupport.h"
#include "Histogram.h"
#include "MainFrame.h"
#include "PixelReadout.h"
#include "QuietShell.h"
#include "Settings.h"
#include "TestProfiles.h"
#include "io/Bmp.h"
#include "io/PictureFile.h"
#include "StableBand.h"
#include "IoResults.h"

#include <QElapsedTimer>
#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSlider>
#include <QStatusBar>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace sorvane {
namespace {

using planecheck::SameBits;

using test::LocalPath;
using test::ModalAnswerer;
using test::WaitUntil;
using test::WriteBmpPicture;

// Renders before grabbing, so that the pixels compared belong to the view's state at the time of
// the call.
QImage Grab(CChildView& view)
{
    view.RenderImage();
    return test::GrabView(view);
}

// Settings are cleared before each test because some tests write them, such as the one that turns
// colour management off. The window is not made in SetUp, since the start-up test has to build it
// in an order of its own.
class DeskTest : public testing::Test {
protected:
    void SetUp() override { test::ClearSettings(); }
    // A test may already have closed or deleted the window. The QPointer is null by then, and
    // deleting null does nothing.
    void TearDown() override { delete frame_.data(); }

    void Create(int w = 900, int h = 600)
    {
        frame_ = new CMainFrame;
        // A close that is accepted also deletes the window, so a test can tell from frame_ whether
        // it was closed or kept.
        frame_->setAttribute(Qt::WA_DeleteOnClose);
        QString error;
        ASSERT_TRUE(frame_->OnCreate(&error)) << error.toStdString();
        frame_->resize(w, h);
        frame_->show();
        // The tests read layouts and grab pixels, which need a window that is really on the
        // screen.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(frame_.data()));
    }
    // The run goes on while events are handled, so tests must wait here before they read the
    // output planes. The minute is a limit for slow machines.
    void WaitForRun()
    {
        ASSERT_TRUE(WaitUntil([this] { return !frame_->IsFiltering(); }, 60000));
    }
    CFilterSettingsPanel& Panel() { return *frame_->settingsPanel(); }

    QPointer<CMainFrame> frame_;
};

TEST_F(DeskTest, PreviewShowsTheVisiblePartAndIsRedoneOnAChange)
{
    Create();
    const QString path = WriteBmpPicture(QStringLiteral("preview.bmp"), 240, 160);
    frame_->OpenFile(path);
    CChildView& view = frame_->view();
    // The reference with the result on screen; it is compared again after the preview is switched
    // off.
    const QImage before = Grab(view);
    Panel().previewCheck()->click();
    // A frame with done at 1 is awaited because the plain run it is compared with further down
    // makes one iteration.
    ASSERT_TRUE(WaitUntil([&] { return frame_->previewFrame() != nullptr && frame_->previewFrame()->done == 1; }));
    const PreviewFrame* first = frame_->previewFrame();
    // The whole small picture is visible: the preview is all of it.
    EXPECT_EQ(first->region.shown.right - first->region.shown.left, 240);
    const QImage shown = Grab(view);
    const PictureLayout layout = view.Layout();
    EXPECT_NE(shown.copy(layout.left, layout.top, 240, 160), before.copy(layout.left, layout.top, 240, 160))
        << "the preview is drawn in place of the result";
    EXPECT_EQ(shown.pixel(9, 9), qRgb(40, 40, 40)) << "labelled";
    EXPECT_EQ(frame_->image().outputRed().at(5, 5), frame_->image().originalRed().at(5, 5))
        << "the result is untouched";
    EXPECT_EQ(frame_->histogramWidget()->histogram(), first->histogram) << "the histogram follows the preview";

    // A change: the preview is stopped and done again with the new value.
    const std::uint64_t generation = first->generation;
    // A slider has whole positions, so 5.0 may fall between two of them. The expected threshold is
    // therefore computed back from the position and not taken as 5.0.
    const int position = SliderPosition(kThreshold, 5.0);
    Panel().slider(3)->setValue(position);
    // The generation number is compared rather than the frame's address, as a new frame could be
    // placed where the old one was.
    ASSERT_TRUE(WaitUntil(
        [&] { return frame_->previewFrame() != nullptr && frame_->previewFrame()->generation != generation; }));
    const PreviewFrame* again = frame_->previewFrame();
    EXPECT_EQ(Panel().values().threshold, static_cast<float>(SliderValue(kThreshold, position)));
    test::QuietShell shell;
    ImageState plain(shell);
    ASSERT_TRUE(plain.LoadFile(LocalPath(path)));
    RestoreFilterSettings(Panel().values(), plain);
    // Must come after RestoreFilterSettings, which sets the panel's iteration count too and would
    // overwrite the 1.
    plain.SetIterations(1);
    plain.RunFilter();
    // The comparison is bit for bit, without a tolerance. It can hold because the whole picture is
    // visible, so the previewed part has no cut edges.
    EXPECT_TRUE(SameBits(again->red, plain.outputRed())) << "the whole picture previewed: exactly the real filter";

    // Off: the result comes back.
    Panel().previewCheck()->click();
    // Checked without a wait: the frame must be gone as soon as the click has been handled.
    EXPECT_EQ(frame_->previewFrame(), nullptr);
    EXPECT_EQ(Grab(view).copy(layout.left, layout.top, 240, 160), before.copy(layout.left, layout.top, 240, 160));
}

TEST_F(DeskTest, ApplyRunsThePanelsValuesLikeAPlainRunAndKeepsThemAsSettings)
{
    Create();
    const QString path = WriteBmpPicture(QStringLiteral("apply.bmp"), 64, 48);
    frame_->OpenFile(path);
    // Starting from the panel's own values keeps each field not set below equal on both sides of
    // the comparison.
    FilterSettings values = Panel().values();
    values.timeStep = 4.25f;
    values.isotropy = 7.5f;
    values.iterations = 3;
    values.spaceControl = false;
    Panel().SetValues(values);
    // One value goes in through the slider and the others through SetValues, so Apply has to
    // gather both. This position must give back exactly 0.5, since the plain run below uses 0.5f.
    Panel().slider(2)->setValue(SliderPosition(kSensitivity, 0.5)); // edited by the user
    // The preview is switched on first so that Apply has one to end; otherwise the two checks
    // after the run would prove nothing.
    Panel().previewCheck()->click();
    ASSERT_TRUE(WaitUntil([&] { return frame_->previewFrame() != nullptr; }));
    Panel().applyButton()->click();
    WaitForRun();
    EXPECT_FALSE(Panel().previewOn()) << "the preview gives way to the result";
    EXPECT_EQ(frame_->previewFrame(), nullptr);

    test::QuietShell shell;
    ImageState plain(shell);
    ASSERT_TRUE(plain.LoadFile(LocalPath(path)));
    // The slider changed only the panel, so the local copy has to be brought in line before the
    // plain run uses it.
    values.sensitivity = 0.5f;
    RestoreFilterSettings(values, plain);
    EXPECT_EQ(plain.RunFilter(), 3);
    const ImageState& image = frame_->image();
    EXPECT_TRUE(SameBits(image.outputRed(), plain.outputRed()));
    EXPECT_TRUE(SameBits(image.outputGreen(), plain.outputGreen()));
    EXPECT_TRUE(SameBits(image.outputBlue(), plain.outputBlue()));
    // The histogram showed the preview before Apply. It must now match one computed from the
    // separate run's planes.
    EXPECT_EQ(frame_->histogramWidget()->histogram(),
              ComputeHistogram(plain.outputRed(), plain.outputGreen(), plain.outputBlue()));
    // Kept as the settings, as Preferences keeps them: written at exit.
    EXPECT_EQ(image.parameters().timeStep, 4.25f);
    EXPECT_EQ(image.parameters().sensitivity, 0.5f);
    EXPECT_EQ(image.iterations(), 3);
    EXPECT_FALSE(image.parameters().spaceControl);
    {
        // The answerer has to exist before close(), which does not return until the question about
        // the unsaved result is answered.
        ModalAnswerer discard; // the unsaved result
        discard.reply = QMessageBox::Discard;
        frame_->close();
        ASSERT_TRUE(WaitUntil([this] {
            // Delete-on-close only posts a deferred delete, and ordinary event processing at this
            // level may leave that waiting. Sending it explicitly lets frame_ become null.
            QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return frame_.isNull();
        }));
    }
    // Read only after the window is gone, because the values are written when it goes.
    QSettings store;
    FilterSettings stored;
    ReadFilterSettings(store, stored);
    EXPECT_EQ(stored.timeStep, 4.25f);
    EXPECT_EQ(stored.sensitivity, 0.5f);
    EXPECT_EQ(stored.iterations, 3);
}

TEST_F(DeskTest, ReadoutGivesOriginalAndCurrentValuesUnderThePointer)
{
    Create();
    frame_->OpenFile(WriteBmpPicture(QStringLiteral("readout.bmp"), 50, 40));
    frame_->image().SetIterations(1);
    frame_->OnCommand(ID_SET_FILTER, CommandSource::Menu);
    WaitForRun();
    CChildView& view = frame_->view();
    const ImageState& image = frame_->image();
    for (const double zoom : {1.0, 3.0}) {
        SCOPED_TRACE(zoom);
        // Zooming moves the picture's corner, so the layout is read again after it for each zoom.
        view.ZoomAbout(zoom, QPointF(view.ClientRect().right / 2.0, view.ClientRect().bottom / 2.0));
        const PictureLayout layout = view.Layout();
        const int scale = int(zoom);
        // Aims inside picture pixel (7, 4). At zoom 3 that is 7 * 3 + 1 = 22 across and 4 * 3 + 1
        // = 13 down from the picture's corner; at zoom 1 the half-pixel term is 0.
        QTest::mouseMove(&view, QPoint(layout.left + 7 * scale + scale / 2, layout.top + 4 * scale + scale / 2));
        const FloatPlane* original[3] = {&image.originalRed(), &image.originalGreen(), &image.originalBlue()};
        const FloatPlane* current[3] = {&image.outputRed(), &image.outputGreen(), &image.outputBlue()};
        const QString expected = ReadoutText({7, 4}, original, current);
        // Checks the expected text itself, so that the label is not merely compared with another
        // wrong string.
        ASSERT_TRUE(expected.startsWith(QStringLiteral("x 7, y 4   Original ")));
        // The label may change only once the mouse move has passed through the event loop, so its
        // text is awaited.
        EXPECT_TRUE(WaitUntil([&] { return frame_->readoutLabel()->text() == expected; }))
            << frame_->readoutLabel()->text().toStdString();
    }
}

TEST_F(DeskTest, ColourManagementDrawsThroughTheEmbeddedProfileUntilTurnedOff)
{
    const std::string p3 = test::WideGamutProfile();
    FloatPlane r, g, b, a;
    for (FloatPlane* p : {&r, &g, &b})
        p->Resize(40, 30);
    // One flat colour, so the pixel in the middle stands for the picture and no neighbour can
    // blend into it.
    for (std::size_t i = 0; i < r.count(); ++i) {
        r.data[i] = 200.0f;
        g.data[i] = 100.0f;
        b.data[i] = 50.0f;
    }
    PictureFormat format;
    format.format = "png";
    PictureMetadata metadata;
    metadata.icc = p3;
    const QString path = test::ScratchDir() + QStringLiteral("/wide.png");
    FileError error;
    if (OutputFormatForPath("x.png", "") != "png")
        GTEST_SKIP() << "no PNG writer in this build";
    ASSERT_TRUE(
        test::Succeeded(WritePicture(LocalPath(path), "png", r, g, b, a, format, metadata, SaveOptions{}), &error))
        << error.reason;

    Create();
    ASSERT_TRUE(frame_->menuAction(ID_VIEW_COLOUR_MANAGEMENT)->isChecked()) << "on by default";
    frame_->OpenFile(path);
    CChildView& view = frame_->view();
    const PictureLayout layout = view.Layout();
    // The middle of the 40 x 30 picture in view coordinates, which holds while it is drawn at one
    // screen pixel per picture pixel.
    const QPoint middle(layout.left + 20, layout.top + 15);
    const std::vector<std::uint8_t> expected = test::LcmsTransform(p3, "", {200, 100, 50});
    QRgb drawn = Grab(view).pixel(middle);
    EXPECT_EQ(qRed(drawn), expected[0]);
    EXPECT_EQ(qGreen(drawn), expected[1]);
    EXPECT_EQ(qBlue(drawn), expected[2]);
    // The transform belongs to the drawing alone: the planes that are filtered and saved keep the
    // file's numbers.
    EXPECT_EQ(frame_->image().outputRed().at(3, 3), 200.0f) << "the numbers stay";

    frame_->menuAction(ID_VIEW_COLOUR_MANAGEMENT)->trigger();
    EXPECT_FALSE(frame_->menuAction(ID_VIEW_COLOUR_MANAGEMENT)->isChecked());
    EXPECT_EQ(Grab(view).pixel(middle), qRgb(200, 100, 50));
    // The window is destroyed before the settings are read, so that anything it stores on its way
    // out is there. frame_ turns null, which keeps TearDown from deleting it twice.
    delete frame_.data();
    QSettings store;
    EXPECT_FALSE(ReadColourManagement(store)) << "kept between sessions";
}

// One test per fault that lives in the window.
// The title names the loaded file without its extension, and changes only
// when another file is read: not by filtering, saving under another name or undo.
TEST_F(DeskTest, TitleNamesTheLoadedFileThroughFilterSaveAndUndo)
{
    Create();
    frame_->OpenFile(WriteBmpPicture(QStringLiteral("title.bmp"), 20, 10));
    EXPECT_EQ(frame_->windowTitle(), QStringLiteral("Sorvane Filter - title"));
    frame_->image().SetIterations(1);
    frame_->OnCommand(ID_SET_FILTER, CommandSource::Menu);
    WaitForRun();
    EXPECT_EQ(frame_->windowTitle(), QStringLiteral("Sorvane Filter - title"));
    const QString target = test::ScratchDir() + QStringLiteral("/saved as.png");
    // Called for the modal windows that come up during the save. The one with a fileNameEdit
    // child, as Qt's own file dialog has, gets the target name; one without it is accepted as it
    // stands.
    ModalAnswerer answerer([&](QWidget* modal) {
        if (auto* name = modal->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
            name->setText(target);
        static_cast<QDialog*>(modal)->accept();
    });
    frame_->OnCommand(ID_FILE_SAVE, CommandSource::Menu);
    // Proves that the save took place, without which the unchanged title would mean nothing.
    ASSERT_TRUE(QFile::exists(target));
    EXPECT_EQ(frame_->windowTitle(), QStringLiteral("Sorvane Filter - title"));
    frame_->OnCommand(ID_EDIT_UNDO, CommandSource::Menu);
    EXPECT_EQ(frame_->windowTitle(), QStringLiteral("Sorvane Filter - title"));
}

TEST_F(DeskTest, StatusBarSaysWhatTheWindowShowsAndDoes)
{
    Create();
    frame_->OpenFile(WriteBmpPicture(QStringLiteral("status.bmp"), 300, 200));
    QLabel* status = frame_->readyLabel();
    EXPECT_EQ(status->text(), QStringLiteral("Ready"));
    // Enough iterations that the run is still going when the label is read and the stop is sent.
    frame_->image().SetIterations(1000);
    frame_->OnCommand(ID_SET_FILTER, CommandSource::Menu);
    EXPECT_EQ(status->text(), QStringLiteral("Filtering..."));
    frame_->OnCommand(ID_SET_STOP, CommandSource::Menu);
    // Stop is a request that the run follows a little later, so the label is read only after it
    // has ended.
    WaitForRun();
    EXPECT_EQ(status->text(), QStringLiteral("Ready"));
    frame_->OnCommand(ID_VIEW_SHOW_ORIGINAL, CommandSource::Menu);
    EXPECT_EQ(status->text(), QStringLiteral("Showing the picture as loaded"));
    frame_->OnCommand(ID_VIEW_SPLIT, CommandSource::Menu);
    EXPECT_TRUE(status->text().startsWith(QStringLiteral("Split View"))) << status->text().toStdString();
    frame_->OnCommand(ID_VIEW_SPLIT, CommandSource::Menu);
    // Leaving Split View goes back to the result, not to the original that was showing before it.
    EXPECT_EQ(status->text(), QStringLiteral("Ready"));
}

TEST_F(DeskTest, QuitQuestionSaysSoWhenTheRunEndsWhileItIsOpen)
{
    Create();
    frame_->OpenFile(WriteBmpPicture(QStringLiteral("quit.bmp"), 200, 150));
    frame_->image().SetIterations(1000);
    frame_->OnCommand(ID_SET_FILTER, CommandSource::Menu);
    QString asked, after;
    // Set up before close(), which blocks in the question's own event loop; the timer fires inside
    // that loop. It can capture locals by reference because No is clicked before close() returns.
    QTimer::singleShot(100, frame_.data(), [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        asked = box->text();
        frame_->OnCommand(ID_SET_STOP, CommandSource::Control);
        // Waits with the question still open, so the run ends under it and the same box has to
        // change its text.
        WaitUntil([&] { return !frame_->IsFiltering(); }, 60000);
        after = box->text();
        box->button(QMessageBox::No)->click();
    });
    frame_->close();
    EXPECT_EQ(asked, QStringLiteral("The filter is still running.\nStop it and quit?"));
    EXPECT_EQ(after, QStringLiteral("The filter has finished.\nQuit?"));
    // A refused close does not set off delete-on-close, so the pointer must still be set.
    EXPECT_FALSE(frame_.isNull()) << "No keeps the window";
}

TEST_F(DeskTest, NoiseNamedPngGetsBothLinesThroughTheWindow)
{
    Create();
    const QString path = test::ScratchDir() + QStringLiteral("/noise.png");
    {
        // The inner block closes the stream, so all the bytes are in the file before the window
        // opens it.
        std::ofstream out(LocalPath(path), std::ios::binary);
        // A fixed sequence, the same on each run. It begins 13, 151, which is neither the
        // signature of a PNG nor that of a BMP.
        for (int i = 0; i < 3000; ++i)
            out.put(char((i * 7919 + 13) % 251));
    }
    ModalAnswerer answerer;
    frame_->OpenFile(path);
    // Both lines have to come in one box; a second box would make the count 2.
    ASSERT_EQ(answerer.boxes.size(), 1u);
    const QStringList lines = answerer.boxes[0].text.split(QLatin1Char('\n'));
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines[0], QStringLiteral("Not bmp file"));
    EXPECT_EQ(lines[1], QStringLiteral("The file is not a picture in any format Sorvane Filter reads."));
    EXPECT_EQ(answerer.boxes[0].text.count(path), 1) << answerer.boxes[0].text.toStdString();
}

TEST_F(DeskTest, StartUpFitEqualsFitInWindow)
{
    const QString big = WriteBmpPicture(QStringLiteral("big.bmp"), 4000, 3000);
    // As the program starts: the picture is opened just after the window is
    // shown, before its layout has settled.
    frame_ = new CMainFrame;
    // Create is not used here, as it waits until the window is exposed and would hide the early
    // open that this test is about.
    frame_->setAttribute(Qt::WA_DeleteOnClose);
    QString error;
    ASSERT_TRUE(frame_->OnCreate(&error)) << error.toStdString();
    frame_->resize(900, 680);
    frame_->show();
    frame_->OpenFile(big);
    // Once it is open and the view has held its zoom for a while (the docks
    // settle later on a loaded machine, and the fitted view follows them).
    ASSERT_TRUE(WaitUntil([&] { return !frame_->IsWorkingOnFile() && frame_->image().CanFilter(); }, 20000));
    double opened = frame_->view().zoom();
    QElapsedTimer still;
    still.start();
    ASSERT_TRUE(WaitUntil([&] {
        // Each change of zoom starts the 300 ms again, so the wait ends only after an unbroken
        // quiet spell and opened holds the settled value.
        if (frame_->view().zoom() != opened)
            still.restart();
        opened = frame_->view().zoom();
        return still.elapsed() >= 300;
    }));
    // Leaves the fitted zoom first, so that the Fit command has to work it out again.
    frame_->OnCommand(ID_VIEW_ACTUAL_SIZE, CommandSource::Menu);
    frame_->OnCommand(ID_VIEW_FIT, CommandSource::Menu);
    QTest::qWait(100);
    EXPECT_DOUBLE_EQ(opened, frame_->view().zoom());
    // The label shows whole per cents: a zoom of 0.1875 would read 19 %.
    EXPECT_EQ(frame_->zoomLabel()->text(), QStringLiteral("%1 %").arg(std::lround(frame_->view().zoom() * 100)));
}

} // namespace
} // namespace sorvane

namespace sorvane {
namespace {

TEST_F(DeskTest, ZoomAndPanWorkOnTheOpenPictureWhileALargeOneLoads)
{
    Create(700, 500);
    frame_->OpenFile(WriteBmpPicture(QStringLiteral("open.bmp"), 300, 200));
    FloatPlane r, g, b, a;
    // Large enough that loading should outlast several ticks of the timer below.
    test::PatternPlanes(3000, 2000, true, r, g, b);
    const QString large = test::ScratchDir() + QStringLiteral("/loading.png");
    FileError error;
    PictureFormat format;
    format.format = "png";
    if (OutputFormatForPath("x.png", "") != "png")
        GTEST_SKIP() << "no PNG writer in this build";
    ASSERT_TRUE(test::Succeeded(WritePicture(LocalPath(large), "png", r, g, b, a, format, {}, SaveOptions{}), &error))
        << error.reason;

    CChildView& view = frame_->view();
    // The callback only records. The checks come after OpenFile has returned, where a failure can
    // end the test itself.
    struct {
        bool tried = false;
        double zoomBefore = 0, zoomAfter = 0;
        std::int32_t scrollBefore = 0, scrollAfter = 0;
        QRgb pixelBefore = 0, pixelAfter = 0;
    } seen;
    QTimer timer;
    timer.setInterval(5);
    // OpenFile handles events while it loads, so this callback runs inside the call below. It acts
    // once, on the first tick that finds the load in progress, when the small picture is still the
    // one shown.
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (seen.tried || !frame_->IsWorkingOnFile())
            return;
        seen.tried = true;
        seen.zoomBefore = view.zoom();
        // The layout from before the zoom serves both grabs, so they read the same point of the
        // view and a different pixel means a new drawing.
        const PictureLayout layout = view.Layout();
        seen.pixelBefore = Grab(view).pixel(layout.left + 10, layout.top + 10);
        frame_->OnCommand(ID_VIEW_ZOOM_IN, CommandSource::Menu);
        // Two steps are expected to give 4 times the zoom, so each doubles it.
        frame_->OnCommand(ID_VIEW_ZOOM_IN, CommandSource::Menu);
        seen.zoomAfter = view.zoom();
        seen.scrollBefore = view.Layout().scrollX;
        // The pan follows the zoom because it needs room: at zoom 1 the 300 pixel picture fits the
        // 700 pixel window, at zoom 4 it is 1200 wide.
        view.SetScroll(view.Layout().scrollX + 40, view.Layout().scrollY);
        seen.scrollAfter = view.Layout().scrollX;
        seen.pixelAfter = Grab(view).pixel(layout.left + 10, layout.top + 10);
    });
    timer.start();
    frame_->OpenFile(large);
    timer.stop();
    ASSERT_TRUE(seen.tried) << "the load was over before the timer came";
    EXPECT_EQ(seen.zoomAfter, 4.0 * seen.zoomBefore);
    EXPECT_EQ(seen.scrollAfter, seen.scrollBefore + 40);
    EXPECT_NE(seen.pixelAfter, seen.pixelBefore) << "the zoom and the pan are drawn";
    // Zooming and panning during the load must not stop the large picture from taking over at the
    // end.
    EXPECT_EQ(frame_->image().originalRed().width, 3000);
}

} // namespace
} // namespace sorvane
