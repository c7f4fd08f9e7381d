// Undo, Redo and Revert over whole steps: bit-identical planes, bounded memory.

#include "History.h"
#include "PictureHistory.h"
#include "QuietShell.h"
#include "state/ImageState.h"
#include "state/ImageStateProbe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace sorvane {
namespace {

// Every plane of the picture, copied.
struct Planes {
    explicit Planes(const ImageState& s) : monochrome(s.monochrome())
    {
        for (const FloatPlane* p :
             {&s.originalRed(), &s.originalGreen(), &s.originalBlue(), &s.currentRed(), &s.currentGreen(),
              &s.currentBlue(), &s.outputRed(), &s.outputGreen(), &s.outputBlue(), &s.display()})
            copies.emplace_back(p->data.get(), p->data.get() + p->count());
    }
    bool operator==(const Planes& other) const = default;
    std::int32_t monochrome;
    std::vector<std::vector<float>> copies;
};

// A w x h colour picture as loaded, filtered in place.
void Load(ImageState& s, int w, int h)
{
    using P = ImageStateProbe;
    for (FloatPlane* p :
         {&P::originalRed(s), &P::originalGreen(s), &P::originalBlue(s), &P::currentRed(s), &P::currentGreen(s),
          &P::currentBlue(s), &P::outputRed(s), &P::outputGreen(s), &P::outputBlue(s)})
        p->Resize(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float r = float((x * 37 + y * 11) % 256), g = float((x * 5 + y * 73) % 256), b = float((x * y) % 256);
            for (FloatPlane* p : {&P::originalRed(s), &P::currentRed(s), &P::outputRed(s)})
                p->at(x, y) = r;
            for (FloatPlane* p : {&P::originalGreen(s), &P::currentGreen(s), &P::outputGreen(s)})
                p->at(x, y) = g;
            for (FloatPlane* p : {&P::originalBlue(s), &P::currentBlue(s), &P::outputBlue(s)})
                p->at(x, y) = b;
        }
    P::display(s).Resize(3 * w, h);
    s.FillDisplay();
}

class HistoryTest : public testing::Test {
protected:
    void SetUp() override
    {
        Load(image, 12, 9);
        history.Reset(image);
    }
    // A Filter run as the frame records it.
    void Filter(int iterations)
    {
        // Capture has to come before RunFilter, or the step would hold the filtered planes and
        // undo would change nothing. The id passed in is the one Undo later returns for this
        // state; the new state then takes the next number, so the first Filter moves id from 1 to
        // 2.
        auto before = history.Capture(image, false, id);
        image.SetIterations(iterations);
        image.RunFilter();
        history.Push(std::move(before));
        id = next++;
    }
    void Monochrome()
    {
        // Passes true because the conversion also changes the original planes, which a plain
        // filter step does not need to record.
        auto before = history.Capture(image, true, id);
        image.ApplyMonochrome(1);
        history.Push(std::move(before));
        id = next++;
    }

    test::QuietShell shell;
    ImageState image{shell};
    History history;
    std::uint64_t id = 1, next = 2;
};

TEST_F(HistoryTest, UndoRedoAndRevertReturnBitIdenticalStates)
{
    const Planes loaded(image);
    Filter(2);
    const Planes filtered(image);
    // Without a real change here, the undo checks below would pass even if Undo did nothing.
    ASSERT_NE(filtered, loaded);
    Monochrome();
    const Planes grey(image);
    ASSERT_NE(grey.copies[0], loaded.copies[0]) << "the conversion greys the originals";
    Filter(1);
    const Planes greyFiltered(image);

    // Back through every step, and forward again.
    const std::vector<const Planes*> states{&loaded, &filtered, &grey, &greyFiltered};
    for (int i = 2; i >= 0; --i) {
        ASSERT_TRUE(history.CanUndo());
        id = history.Undo(image, id);
        EXPECT_EQ(Planes(image), *states[std::size_t(i)]) << "undo to state " << i;
        // The loaded picture had id 1 and the three steps gave 2, 3 and 4, so undoing from 4 must
        // yield 3, 2 and 1.
        EXPECT_EQ(id, std::uint64_t(i + 1));
    }
    EXPECT_FALSE(history.CanUndo());
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(history.CanRedo());
        id = history.Redo(image, id);
        EXPECT_EQ(Planes(image), *states[std::size_t(i)]) << "redo to state " << i;
    }
    EXPECT_FALSE(history.CanRedo());

    // Revert gives the colour picture as loaded, and Undo takes it back.
    history.Revert(image, id);
    EXPECT_EQ(Planes(image), loaded);
    EXPECT_EQ(image.monochrome(), 0);
    // Passes 1 as the current id, since the reverted picture is the loaded state again.
    history.Undo(image, 1);
    EXPECT_EQ(Planes(image), greyFiltered);
}

TEST_F(HistoryTest, ASavedPictureComesBackClampedAndAFilterAfterUndoDropsRedo)
{
    Filter(1);
    using P = ImageStateProbe;
    P::outputRed(image).at(0, 0) = 300.0f; // as if the filter overshot
    P::currentRed(image).at(0, 0) = 300.0f;
    P::outputRed(image).Clamp(0.0f, 255.0f); // what Save does
    P::outputGreen(image).Clamp(0.0f, 255.0f);
    P::outputBlue(image).Clamp(0.0f, 255.0f);
    image.FillDisplay();
    // At (0, 0) the current red is still 300 while the output red is 255, so undo must bring back
    // two different values; copying one plane over the other would fail.
    const Planes saved(image);
    Filter(1);
    id = history.Undo(image, id);
    EXPECT_EQ(Planes(image), saved);
    EXPECT_TRUE(history.CanRedo());
    Filter(1);
    EXPECT_FALSE(history.CanRedo());
}

TEST(HistoryBudget, KeepsTheLastStepsWithinTheBudgetAndSkipsWhatDoesNotFit)
{
    test::QuietShell shell;
    ImageState image{shell};
    Load(image, 10, 10);
    // Bits that do not compress, so a step holds one set of current planes in full.
    std::uint32_t seed = 5;
    using P = ImageStateProbe;
    for (FloatPlane* p : {&P::currentRed(image), &P::currentGreen(image), &P::currentBlue(image)})
        for (std::size_t i = 0; i < p->count(); ++i) {
            seed = seed * 1664525u + 1013904223u;
            std::memcpy(&p->data[i], &seed, sizeof seed);
        }
    const std::size_t step = 3 * 10 * 10 * sizeof(float);
    ASSERT_EQ(History().Capture(image, false, 0)->Bytes(), step);
    {
        // Room for two filter steps: the third pushes out the first.
        History history(2 * step, 10);
        history.Reset(image);
        for (int i = 0; i < 3; ++i) {
            auto before = history.Capture(image, false, std::uint64_t(i));
            ASSERT_NE(before, nullptr);
            history.Push(std::move(before));
        }
        EXPECT_EQ(history.undoSteps(), 2u);
        EXPECT_LE(history.bytes(), 2 * step);
    }
    {
        // At most three steps, whatever the memory.
        History history(100 * step, 3);
        for (int i = 0; i < 5; ++i)
            history.Push(history.Capture(image, false, std::uint64_t(i)));
        EXPECT_EQ(history.undoSteps(), 3u);
    }
    {
        // A conversion step needs twice the room: not kept, nothing else lost.
        History history(step, 10);
        history.Reset(image);
        history.Push(history.Capture(image, false, 1));
        EXPECT_EQ(history.Capture(image, true, 2), nullptr);
        EXPECT_EQ(history.undoSteps(), 1u);
    }
}

TEST(HistoryMask, MaskStepsKeepOnlyTheMaskCountInTheBudgetAndInterleaveWithPlaneSteps)
{
    test::QuietShell shell;
    ImageState image{shell};
    Load(image, 10, 10);
    const auto maskOf = [](float v) {
        FloatPlane m;
        m.Resize(10, 10);
        std::fill(m.data.get(), m.data.get() + m.count(), v);
        return m;
    };
    // What the steps hold, packed.
    const std::size_t planeStep = History().Capture(image, false, 0)->Bytes();
    const std::size_t maskStep = PackedPlane::Pack(maskOf(0.25f)).Bytes();
    ASSERT_GT(planeStep, maskStep);
    const auto maskNow = [&image] {
        return image.HasMask() ? std::vector<float>(image.mask().data.get(), image.mask().data.get() + 100)
                               : std::vector<float>{};
    };
    // Room for two mask steps, or a plane step alone.
    const std::size_t budget = planeStep + maskStep - 1;
    History history(budget, 10);
    history.Reset(image);

    auto before = history.CaptureMask(image, 1); // no mask yet
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(before->Bytes(), 0u);
    image.SetMask(maskOf(0.25f));
    history.Push(std::move(before));
    const std::vector<float> quarter = maskNow();
    const Planes planes(image);

    // A stroke's step, made from the mask it started with.
    auto stroke = std::make_unique<PictureSnapshot>();
    stroke->mask = maskOf(0.25f);
    image.SetMask(maskOf(0.75f));
    history.PushMask(std::move(stroke), 2);
    const std::vector<float> threeQuarters = maskNow();
    EXPECT_EQ(history.bytes(), maskStep);

    EXPECT_EQ(history.Undo(image, 3), 2u);
    EXPECT_EQ(maskNow(), quarter);
    EXPECT_TRUE(Planes(image) == planes) << "a mask step leaves the planes";
    EXPECT_EQ(history.Undo(image, 2), 1u);
    EXPECT_FALSE(image.HasMask());
    history.Redo(image, 1);
    history.Redo(image, 2);
    EXPECT_EQ(maskNow(), threeQuarters);

    // A plane step next: the mask steps go to make room.
    history.Push(history.Capture(image, false, 3));
    EXPECT_EQ(history.undoSteps(), 1u);
    EXPECT_LE(history.bytes(), budget);
    EXPECT_FALSE(history.CanRedo());
}

// The window's history on its own: which state is unsaved and where Revert
// leads, also when the budget keeps no step at all.
TEST(PictureHistoryStates, UnsavedAndRevertFollowUndoRedoSaveAndTheBudget)
{
    test::QuietShell shell;
    ImageState image{shell};
    Load(image, 10, 10);
    const auto filter = [&image](PictureHistory& history) {
        auto before = history.Capture(image, false);
        image.SetIterations(1);
        image.RunFilter();
        history.Changed(std::move(before));
    };
    {
        PictureHistory history;
        history.Loaded(image);
        const Planes loaded(image);
        EXPECT_FALSE(history.Unsaved());
        EXPECT_FALSE(history.AwayFromLoaded());
        filter(history);
        const Planes filtered(image);
        EXPECT_TRUE(history.Unsaved());
        EXPECT_TRUE(history.AwayFromLoaded());
        history.Saved();
        EXPECT_FALSE(history.Unsaved()) << "saved";
        history.Undo(image);
        EXPECT_EQ(Planes(image), loaded);
        EXPECT_TRUE(history.Unsaved()) << "the loaded picture is not the one saved last";
        EXPECT_FALSE(history.AwayFromLoaded());
        history.Redo(image);
        EXPECT_EQ(Planes(image), filtered);
        EXPECT_FALSE(history.Unsaved()) << "redo returns to the saved state";
        history.Revert(image);
        EXPECT_EQ(Planes(image), loaded);
        EXPECT_FALSE(history.AwayFromLoaded());
        EXPECT_TRUE(history.Unsaved());
        EXPECT_TRUE(history.CanUndo()) << "Revert is a step of its own";
        history.Undo(image);
        EXPECT_EQ(Planes(image), filtered);
        EXPECT_FALSE(history.Unsaved());
        EXPECT_TRUE(history.AwayFromLoaded());

        // A new picture starts afresh.
        history.Loaded(image);
        EXPECT_FALSE(history.CanUndo());
        EXPECT_FALSE(history.CanRedo());
        EXPECT_FALSE(history.Unsaved());
        EXPECT_FALSE(history.AwayFromLoaded());
    }
    {
        // No room for any step: the picture changes all the same, unsaved,
        // with nothing to undo, and Revert still returns to it as loaded.
        Load(image, 10, 10);
        const Planes loaded(image);
        PictureHistory history(0, 10);
        history.Loaded(image);
        filter(history);
        EXPECT_NE(Planes(image), loaded);
        EXPECT_FALSE(history.CanUndo());
        EXPECT_TRUE(history.Unsaved());
        EXPECT_TRUE(history.AwayFromLoaded());
        history.Revert(image);
        EXPECT_EQ(Planes(image), loaded);
        EXPECT_FALSE(history.AwayFromLoaded());
        EXPECT_FALSE(history.Unsaved());
        EXPECT_FALSE(history.CanUndo());
        EXPECT_EQ(history.steps().bytes(), 0u);
    }
}

} // namespace
} // namespace sorvane
