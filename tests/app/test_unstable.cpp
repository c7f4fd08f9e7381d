// A filter run that goes unstable in the window: it stops at the first
// unstable iteration, keeps the one before as the result (undone as a
// stopped run is) and says so in a message box; the preview stops alike and
// says so in the panel; the time-step fields carry the hint.

#include "FilterSettingsPanel.h"
#include "GuiTestSupport.h"
#include "MainFrame.h"
#include "Preview.h"
#include "PreferencesDlg.h"
#include "io/Bmp.h"
#include "state/ImageStateProbe.h"
#include "StableBand.h"

#include <QAction>
#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace sorvane {
namespace {

using planecheck::SameBits;

using test::ModalAnswerer;
using test::WaitUntil;

// Random noise, whole numbers 0..255: at time step 10 it diverges within a
// few iterations.
void Noise(int w, int h, FloatPlane* planes)
{
    // The fixed seed gives the same picture in each run, and the state carries on from plane to
    // plane, so the three planes differ. The arithmetic wraps at 32 bits and the top byte is the
    // sample: the first state is 31 * 1664525 + 1013904223 = 1065504498, whose top byte is 63.
    std::uint32_t state = 31;
    for (int c = 0; c < 3; ++c) {
        planes[c].Resize(w, h);
        for (std::size_t i = 0; i < planes[c].count(); ++i) {
            state = state * 1664525u + 1013904223u;
            planes[c].data[i] = float(state >> 24);
        }
    }
}

// The bare engine's iterations until one breaks the rule.
struct Reference {
    // Stays 0 when no iteration within the limit breaks the rule.
    int unstableAt = 0;
    // The last bounded iteration, or the loaded planes if the first one already breaks the rule.
    FloatPlane kept[3];
};

// Steps the three planes together and measures each result against the loaded picture, not against
// the iteration before. It returns before the swap, so the failing values never reach `kept`: with
// unstableAt 4, `kept` holds iteration 3.
Reference Diverge(const FloatPlane* loaded, const FilterParameters& parameters, int most)
{
    FilterEngine engine(1);
    Reference r;
    for (int c = 0; c < 3; ++c)
        r.kept[c].CopyFrom(loaded[c]);
    for (int i = 1; i <= most; ++i) {
        FloatPlane next[3];
        bool bounded = true;
        for (int c = 0; c < 3; ++c) {
            engine.FilterStep(loaded[c], r.kept[c], next[c], parameters);
            // One plane out of the band is enough to make the whole iteration unstable.
            bounded = bounded && planecheck::InStableBand(loaded[c], next[c]);
        }
        if (!bounded) {
            r.unstableAt = i;
            return r;
        }
        for (int c = 0; c < 3; ++c)
            std::swap(r.kept[c], next[c]);
    }
    return r;
}

// Changes the time step alone and leaves the other parameters at their defaults; 10 is the top of
// the field's range.
FilterParameters Steep()
{
    FilterParameters p;
    p.timeStep = 10.0f;
    return p;
}

// Works out the expected outcome with the bare engine before a test starts, so the window and the
// preview runner are both measured against the same reference.
class UnstableRun : public testing::Test {
protected:
    void SetUp() override
    {
        test::ClearSettings();
        Noise(160, 120, loaded_);
        expected_ = Diverge(loaded_, Steep(), 60);
        // Fails for 0, no divergence within 60 iterations, and for 1, where the iteration before
        // would be the loaded picture itself and prove little.
        ASSERT_GT(expected_.unstableAt, 1) << "the picture must diverge after a few bounded iterations";
    }
    void TearDown() override { delete frame_.data(); }

    // Passes the noise through a real file. The later bit-for-bit comparisons need the load to
    // give back loaded_ exactly, which whole numbers from 0 to 255 allow in 8-bit samples.
    void Create()
    {
        test::CreateFrame(frame_);
        const QString path = test::ScratchDir() + QStringLiteral("/noise.bmp");
        ASSERT_TRUE(
            WriteBmp(std::filesystem::path(QFile::encodeName(path).toStdString()), loaded_[0], loaded_[1], loaded_[2]));
        frame_->OpenFile(path);
        ASSERT_TRUE(WaitUntil([this] { return frame_->image().CanFilter() && !frame_->IsWorkingOnFile(); }));
    }

    FloatPlane loaded_[3];
    Reference expected_;
    QPointer<CMainFrame> frame_;
};

TEST_F(UnstableRun, TheRunStopsKeepsTheIterationBeforeAndSaysWhich)
{
    Create();
    ImageState& image = frame_->image();
    image.SetParameters(Steep());
    // The same limit as the reference run in SetUp, so both can reach the unstable iteration.
    image.SetIterations(60);
    // Has to exist before the command, so that it is there to answer the box the run raises.
    ModalAnswerer answerer;
    frame_->OnCommand(ID_SET_FILTER, CommandSource::Menu);
    ASSERT_TRUE(WaitUntil([this] { return !frame_->IsFiltering(); }, 60000));
    // The end of the run and the answered box are waited for separately, as the box may be
    // recorded after filtering has ended.
    ASSERT_TRUE(WaitUntil([&] { return answerer.boxes.size() == 1; }));

    const int unstableAt = expected_.unstableAt;
    const test::BoxRecord& box = answerer.boxes[0];
    EXPECT_EQ(box.icon, QMessageBox::Warning);
    EXPECT_TRUE(box.text.startsWith(QStringLiteral("Iteration %1 went unstable at time step 10: ").arg(unstableAt)))
        << box.text.toStdString();
    // The text is cut after "iteration", so it matches the singular and the plural alike.
    EXPECT_TRUE(box.text.contains(
        QStringLiteral("The filter stopped there; the picture shows the %1 iteration").arg(unstableAt - 1)))
        << box.text.toStdString();
    EXPECT_TRUE(box.text.endsWith(QStringLiteral("A smaller time step avoids it."))) << box.text.toStdString();

    // The result is the last bounded iteration, bit for bit, and is shown.
    EXPECT_EQ(frame_->completedIterations(), unstableAt - 1);
    // These pointers are read again after the undo, where they must show the restored samples.
    const FloatPlane* outputs[] = {&image.outputRed(), &image.outputGreen(), &image.outputBlue()};
    const FloatPlane* currents[] = {&image.currentRed(), &image.currentGreen(), &image.currentBlue()};
    for (int c = 0; c < 3; ++c) {
        EXPECT_TRUE(SameBits(*outputs[c], expected_.kept[c])) << "output " << c;
        EXPECT_TRUE(SameBits(*currents[c], expected_.kept[c])) << "current " << c;
    }
    // The display holds three floats per pixel, so index 3 * 159 + 1 = 478 is the green sample of
    // the last column. The expected value is divided in double and rounded to float once, to match
    // exactly.
    EXPECT_EQ(image.ProduceDisplay().at(3 * 159 + 1, 119),
              static_cast<float>(double(expected_.kept[1].at(159, 119)) / 255.0));
    EXPECT_TRUE(frame_->IsModified());

    // Undo returns to the picture before the run, as after a stopped run.
    EXPECT_EQ(frame_->history().undoSteps(), 1u);
    // A disabled action ignores trigger(), so the states are refreshed before Undo is used.
    frame_->UpdateCommandStates();
    frame_->menuAction(ID_EDIT_UNDO)->trigger();
    for (int c = 0; c < 3; ++c)
        EXPECT_TRUE(SameBits(*outputs[c], loaded_[c])) << "undone " << c;
}

TEST_F(UnstableRun, ThePreviewStopsAlikeAndSaysSoInThePanel)
{
    Create();
    CFilterSettingsPanel& panel = *frame_->settingsPanel();
    FilterSettings steep = panel.values();
    steep.timeStep = 10.0f;
    steep.iterations = 60;
    panel.SetValues(steep);
    // Switched on after the values are in place, so the preview starts from the steep time step.
    panel.SetPreviewOn(true);
    // The whole picture is in view, so the preview filters all of it.
    const QString said =
        QStringLiteral("Preview stopped: iteration %1 went unstable at time step 10: ").arg(expected_.unstableAt);
    ASSERT_TRUE(WaitUntil([&] { return panel.previewStatus()->text().startsWith(said); }, 60000))
        << panel.previewStatus()->text().toStdString();
    EXPECT_TRUE(panel.previewStatus()->text().endsWith(QStringLiteral("; a smaller time step avoids it.")));
    EXPECT_EQ(frame_->image().outputRed().at(5, 5), loaded_[0].at(5, 5)) << "the picture itself is untouched";
}

// The runner's last frame: the iterations before the unstable one, bit for
// bit, with the report; none of the unstable iteration's values.
TEST_F(UnstableRun, ThePreviewsLastFrameHoldsTheIterationsBefore)
{
    using P = ImageStateProbe;
    // Does nothing on each call, so an ImageState can be built without a window.
    class Quiet : public ShellServices {
        void ShowPictureError(const PictureError&) override {}
        void UpdateTitle() override {}
        void RedrawView() override {}
        void BeginWaitCursor() override {}
        void EndWaitCursor() override {}
    } shell;
    ImageState image(shell);
    FloatPlane* originals[] = {&P::originalRed(image), &P::originalGreen(image), &P::originalBlue(image)};
    FloatPlane* currents[] = {&P::currentRed(image), &P::currentGreen(image), &P::currentBlue(image)};
    FloatPlane* outputs[] = {&P::outputRed(image), &P::outputGreen(image), &P::outputBlue(image)};
    // All three sets get the same samples, the state of a picture that no filter has changed yet.
    for (int c = 0; c < 3; ++c) {
        originals[c]->CopyFrom(loaded_[c]);
        currents[c]->CopyFrom(loaded_[c]);
        outputs[c]->CopyFrom(loaded_[c]);
    }
    CPreviewRunner runner;
    std::vector<std::shared_ptr<const PreviewFrame>> frames;
    // Holding the shared pointers keeps the earlier frames alive for the checks at the end.
    runner.m_onFrame = [&](const std::shared_ptr<const PreviewFrame>& frame) { frames.push_back(frame); };
    FilterSettings steep;
    steep.timeStep = 10.0f;
    steep.iterations = 60;
    const PreviewRegion whole{{0, 0, 160, 120}, {0, 0, 160, 120}};
    runner.Request(MakePreviewJob(image, whole, steep, 4096));
    // With unstableAt 5 there are four bounded frames and one report, five in all.
    const std::size_t count = std::size_t(expected_.unstableAt);
    ASSERT_TRUE(WaitUntil([&] { return frames.size() == count && !runner.busy(); }, 60000)) << frames.size();
    // Leaves time for a surplus frame to arrive, which the count below would then catch.
    QTest::qWait(50);
    ASSERT_EQ(frames.size(), count) << "one frame per bounded iteration, then the report";
    const PreviewFrame& last = *frames.back();
    ASSERT_TRUE(last.unstable.has_value());
    EXPECT_EQ(last.unstable->iteration, expected_.unstableAt);
    EXPECT_EQ(last.done, expected_.unstableAt - 1);
    EXPECT_TRUE(SameBits(last.red, expected_.kept[0]));
    EXPECT_TRUE(SameBits(last.blue, expected_.kept[2]));
    // The last ordinary frame. The index is valid because SetUp requires unstableAt to be above 1.
    EXPECT_FALSE(frames[count - 2]->unstable.has_value());
    EXPECT_EQ(runner.m_cancelled.load(), 0);
}

// Both time-step fields carry the same hint, which no range follows.
TEST_F(UnstableRun, TheTimeStepFieldsSayHowFarTheSamplesStayedStable)
{
    Create();
    const QString value = QLatin1String(kStableTimeStepText);
    const QLabel* panelHint = frame_->settingsPanel()->stableHint();
    ASSERT_NE(panelHint, nullptr);
    EXPECT_TRUE(panelHint->isVisible());
    EXPECT_EQ(panelHint->text(), QStringLiteral("stable up to ") + value);
    // The dialog is only constructed, not run, which is enough to read its label.
    CPreferencesDlg dialog(frame_.data());
    EXPECT_TRUE(dialog.stableHint()->text().startsWith(QStringLiteral("Time steps up to ") + value));
    // The hint is text, so it is turned into a number to check that it lies above the bottom of
    // the range.
    EXPECT_GT(value.toFloat(), kTimeStep.low);
    EXPECT_EQ(kTimeStep.high, 10.0f) << "a hint, not a new limit";
}

} // namespace
} // namespace sorvane
