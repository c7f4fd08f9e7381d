// The window's preview state without a window: the region its budget allows
// where the user put it, one start per burst of changes, and stopping.

#include "GuiTestSupport.h"
#include "LivePreview.h"
#include "QuietShell.h"
#include "state/ImageState.h"
#include "state/ImageStateProbe.h"

#include <QCoreApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace sorvane {
namespace {

using test::WaitUntil;
using P = ImageStateProbe;

// A 400 x 300 picture shown whole at 100 % in a larger view, and a preview of it.
class LivePreviewTest : public testing::Test {
protected:
    void SetUp() override
    {
        test::LoadPattern(image_, kW, kH);
        preview_.Create([this](const std::shared_ptr<const PreviewFrame>& frame) { frames_.push_back(frame); },
                        [this] { ++starts_; });
        settings_.iterations = 2;
    }

    bool Start(int planes = 3)
    {
        frames_.clear();
        return preview_.Start(image_, layout_, client_, kW, kH, settings_, planes, 4096);
    }
    // Waits for the whole preview and shows every frame, as the window does.
    void ShowAll()
    {
        ASSERT_TRUE(WaitUntil([&] { return int(frames_.size()) == settings_.iterations && !preview_.busy(); }, 20000));
        for (const auto& frame : frames_)
            preview_.Shown(frame);
    }

    static constexpr std::int32_t kW = 400, kH = 300;
    const Rect32 client_{0, 0, kW + 200, kH + 150};
    const PictureLayout layout_ = LayoutPicture(client_, kW, kH, 1.0, 0, 0);
    test::QuietShell shell_;
    ImageState image_{shell_};
    FilterSettings settings_;
    std::vector<std::shared_ptr<const PreviewFrame>> frames_;
    int starts_ = 0;
    LivePreview preview_;
};

TEST_F(LivePreviewTest, TheRegionFitsTheBudgetWhereTheUserPutItAndStopDropsItsFrame)
{
    const std::int64_t budget = 40000;
    preview_.SetFixedBudget(budget);
    EXPECT_EQ(preview_.Budget(3), budget);
    const auto middle = [](const Rect32& r) { return Point32{(r.left + r.right) / 2, (r.top + r.bottom) / 2}; };
    const struct {
        const char* name;
        std::optional<Point32> centre;
        Point32 expected;
    } rows[] = {
        {"where the user put it", Point32{120, 100}, {120, 100}},
        {"the middle once recentred", std::nullopt, {kW / 2, kH / 2}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.centre)
            preview_.MoveTo(*row.centre);
        else
            preview_.Recentre();
        ASSERT_TRUE(Start());
        ShowAll();
        ASSERT_NE(preview_.frame(), nullptr);
        const PreviewRegion& region = preview_.frame()->region;
        EXPECT_TRUE(region == frames_.back()->region);
        EXPECT_TRUE(region.partial);
        const Rect32& f = region.filtered;
        EXPECT_LE(std::int64_t(f.right - f.left) * (f.bottom - f.top), budget);
        const Point32 at = middle(region.shown);
        EXPECT_LE(std::abs(at.x - row.expected.x), 1) << at.x;
        EXPECT_LE(std::abs(at.y - row.expected.y), 1) << at.y;

        EXPECT_TRUE(preview_.Stop()) << "a frame was shown";
        EXPECT_EQ(preview_.frame(), nullptr);
        EXPECT_FALSE(preview_.Stop());
    }

    // A budget larger than the picture: all of it, no outline.
    preview_.SetFixedBudget(10'000'000);
    ASSERT_TRUE(Start());
    ShowAll();
    ASSERT_NE(preview_.frame(), nullptr);
    EXPECT_FALSE(preview_.frame()->region.partial);
    EXPECT_EQ(preview_.frame()->region.shown.right, kW);
    EXPECT_EQ(preview_.frame()->region.shown.bottom, kH);

    // Nothing shown: nothing to preview.
    frames_.clear();
    EXPECT_FALSE(preview_.Start(image_, PictureLayout{}, client_, 0, 0, settings_, 3, 4096));
    QTest::qWait(50);
    EXPECT_TRUE(frames_.empty());

    // Measured again: the estimate's budget, larger for one plane than three.
    preview_.SetFixedBudget(0);
    EXPECT_GT(preview_.Budget(3), 0);
    EXPECT_GE(preview_.Budget(1), preview_.Budget(3));
}

TEST_F(LivePreviewTest, ABurstOfChangesStartsOnceAndStopEndsThePreviewInProgress)
{
    for (int i = 0; i < 3; ++i) {
        preview_.Restart();
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(WaitUntil([&] { return starts_ == 1; }, 5000));
    QTest::qWait(5 * LivePreview::kPauseMs);
    EXPECT_EQ(starts_, 1) << "one start for the burst";

    // Stopped before the pause is over: it does not start.
    preview_.Restart();
    EXPECT_FALSE(preview_.Stop()) << "no frame was shown";
    QTest::qWait(5 * LivePreview::kPauseMs);
    EXPECT_EQ(starts_, 1);

    // A long preview stopped part way: no frame of it arrives afterwards.
    settings_.iterations = 1000;
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitUntil([&] { return !frames_.empty(); }, 20000));
    preview_.Stop();
    ASSERT_TRUE(WaitUntil([&] { return !preview_.busy(); }, 20000)) << "the 1000 iterations were not stopped";
    const std::size_t seen = frames_.size();
    QTest::qWait(50);
    EXPECT_EQ(frames_.size(), seen);
    EXPECT_LT(seen, 1000u);
    EXPECT_EQ(preview_.cancelled(), 1);
}

} // namespace
} // namespace sorvane
