/*
 * Pins down the FilterWorkspace that the three filter stages share: its default parameters, the
 * memory order of its members, the size of each plane after a step and the reuse of storage
 * between steps. A step here means ComputeStructureTensor, ComputeDiffusionTensor and
 * SemiImplicitStep, in that order, since each works on what the one before left in the workspace.
 */
#include "FilterTestSupport.h"

#include "reference/DiffusionTensor.h"
#include "reference/SemiImplicitStep.h"
#include "reference/StructureTensor.h"

#include <gtest/gtest.h>

using namespace sorvane;
using sorvane::test::Bits;
using sorvane::test::MakePlane;

namespace {

// Pointers to char can be compared and subtracted in bytes, whatever the type of the member.
const char* Address(const void* p)
{
    return static_cast<const char*>(p);
}

} // namespace

TEST(FilterWorkspace, FreshWorkspaceHoldsDefaultsAndNoStorage)
{
    FilterWorkspace ws;
    EXPECT_EQ(Bits(ws.parameters.timeStep), Bits(2.0f));
    EXPECT_EQ(Bits(ws.parameters.sensitivity), Bits(0.9f));
    EXPECT_EQ(Bits(ws.parameters.isotropy), Bits(2.0f));
    EXPECT_EQ(Bits(ws.parameters.threshold), Bits(30.0f));
    EXPECT_TRUE(ws.parameters.spaceControl);
    EXPECT_EQ(ws.tensor.data, nullptr);
    EXPECT_EQ(ws.tensor.width, 0);
    EXPECT_EQ(ws.tensor.height, 0);
    for (const FloatPlane* p : {&ws.j11, &ws.j22, &ws.j12, &ws.mixedTerm, &ws.paddedInput}) {
        EXPECT_EQ(p->data, nullptr);
        EXPECT_EQ(p->width, 0);
        EXPECT_EQ(p->height, 0);
    }
}

// The layout of the workspace and the tensor is fixed, member by member.
TEST(FilterWorkspace, MembersAreInTheAgreedOrder)
{
    FilterWorkspace ws;
    // Just the relative order is checked, so padding between members is allowed.
    const char* order[] = {Address(&ws.tensor),
                           Address(&ws.j11),
                           Address(&ws.j22),
                           Address(&ws.j12),
                           Address(&ws.mixedTerm),
                           Address(&ws.paddedInput),
                           Address(&ws.parameters.timeStep),
                           Address(&ws.parameters.sensitivity),
                           Address(&ws.parameters.isotropy),
                           Address(&ws.parameters.threshold),
                           Address(&ws.parameters.spaceControl)};
    for (std::size_t i = 1; i < std::size(order); ++i)
        EXPECT_LT(order[i - 1], order[i]) << "member " << i;
    EXPECT_EQ(sizeof ws.parameters.spaceControl, 1u);

    TensorField& t = ws.tensor;
    EXPECT_LT(Address(&t.data), Address(&t.height));
    // The height is stored before the width, the reverse of the usual argument order.
    EXPECT_LT(Address(&t.height), Address(&t.width));

    // Four floats without gaps, at byte offsets 0, 4, 8 and 12.
    TensorElement e{};
    EXPECT_EQ(Address(&e.d12) - Address(&e.d11), 4);
    EXPECT_EQ(Address(&e.d21) - Address(&e.d11), 8);
    EXPECT_EQ(Address(&e.d22) - Address(&e.d11), 12);
}

TEST(FilterWorkspace, PlaneSizesAfterAStep)
{
    // Going from 2 x 9 to 9 x 2 keeps the element count, 18 for the picture and 44 for the grid,
    // so a resize that looked at the count alone would leave the old width and height. The final 7
    // x 5 returns to an earlier size.
    const std::pair<std::int32_t, std::int32_t> sizes[] = {{1, 1}, {7, 5}, {2, 9}, {9, 2}, {7, 5}};
    FilterWorkspace ws; // one workspace across sizes, as the filter loop uses it
    for (auto [w, h] : sizes) {
        SCOPED_TRACE(testing::Message() << w << " x " << h);
        const FloatPlane u =
            MakePlane(w, h, [](std::int32_t x, std::int32_t y) { return float((x * 13 + y * 7) % 11); });
        FloatPlane out;
        ComputeStructureTensor(u, ws);
        ComputeDiffusionTensor(u, ws, u);
        SemiImplicitStep(out, u, ws);
        EXPECT_EQ(ws.tensor.height, h + 2);
        EXPECT_EQ(ws.tensor.width, w + 2);
        for (const FloatPlane* p : {&ws.j11, &ws.j22, &ws.j12, &ws.paddedInput}) {
            EXPECT_EQ(p->width, w + 2);
            EXPECT_EQ(p->height, h + 2);
        }
        // The mixed term has one value per picture pixel and so lacks the ring of one that the
        // planes above carry.
        EXPECT_EQ(ws.mixedTerm.width, w);
        EXPECT_EQ(ws.mixedTerm.height, h);
        EXPECT_EQ(out.width, w);
        EXPECT_EQ(out.height, h);
    }
}

TEST(FilterWorkspace, StepsOnAnUnchangedSizeKeepTheWorkPlanes)
{
    const FloatPlane u = MakePlane(6, 4, [](std::int32_t x, std::int32_t y) { return float(x * y); });
    FilterWorkspace ws;
    FloatPlane out;
    auto step = [&] {
        ComputeStructureTensor(u, ws);
        ComputeDiffusionTensor(u, ws, u);
        SemiImplicitStep(out, u, ws);
    };
    step();
    // Addresses after the first step, which had to allocate. Both lists must name the planes in
    // the same order, as they are compared by index.
    const float* storage[] = {ws.j11.data.get(),       ws.j22.data.get(),         ws.j12.data.get(),
                              ws.mixedTerm.data.get(), ws.paddedInput.data.get(), out.data.get()};
    step();
    const float* after[] = {ws.j11.data.get(),       ws.j22.data.get(),         ws.j12.data.get(),
                            ws.mixedTerm.data.get(), ws.paddedInput.data.get(), out.data.get()};
    for (std::size_t i = 0; i < std::size(storage); ++i)
        EXPECT_EQ(storage[i], after[i]) << "plane " << i;
}
