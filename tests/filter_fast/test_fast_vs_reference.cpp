// The fast filter against the plain one, bit for bit: every stage, every
// picture size from 1 x 1 up, parameters inside and far outside the
// Preferences ranges, several iterations, and 1, 2 and 3 threads.

#include "filter/DiffusionTensor.h"
#include "filter/FastFilter.h"
#include "filter/SemiImplicitStep.h"
#include "filter/StructureTensor.h"
#include "filter/Threads.h"
#include "filter/Tridiagonal.h"
#include "reference/ReferenceFilter.h"
#include "state/ImageState.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace sorvane {
namespace {

// ---------------------------------------------------------------------------
// Pictures and parameters.

enum class Content {
    Photo, // 0..255 with edges, ramps and noise, as a loaded picture has
    Wild,  // negative, huge, tiny and non-integer values, where float and double orders part
    Flat,  // constant: flat points everywhere
};

// Steps the caller's state in place, modulo 2^32, and returns its upper 24 bits, so results stay
// below 2^24. The low bits of such a generator repeat after short periods, which is why the shift
// drops them.
std::uint32_t NextRandom(std::uint32_t& state)
{
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

// Draws one random number per sample, row by row, whatever the content, so equal arguments give
// equal pictures. CheckStages relies on that when it builds the original and the current plane
// from the same seed.
FloatPlane MakePicture(std::int32_t w, std::int32_t h, Content content, std::uint32_t seed)
{
    FloatPlane p;
    p.Resize(w, h);
    // The unsigned product wraps modulo 2^32. Its factor is odd, so two different seeds cannot
    // start from the same state.
    std::uint32_t state = seed * 2654435761u + 12345u;
    for (std::int32_t y = 0; y < h; ++y) {
        for (std::int32_t x = 0; x < w; ++x) {
            const std::uint32_t r = NextRandom(state);
            float v = 0.0f;
            switch (content) {
            case Content::Photo: {
                // The bright area is the right third together with the lower part: for 9 x 5,
                // columns 7 and 8 and rows 3 and 4 are at 180, the rest at 40.
                const float edge = (x * 3 > w * 2 || y * 2 > h) ? 180.0f : 40.0f;
                v = std::floor(edge + float(x + 2 * y) * 0.5f + float(r % 23));
                // The ramp can leave the 8-bit range on wide pictures: x = 199, y = 0 gives 180 +
                // 99.5 plus noise, which is cut to 255.
                v = std::min(v, 255.0f);
                break;
            }
            case Content::Wild: {
                // 16777217 is 2^24 + 1, which float cannot hold, so it becomes 16777216. 1e-40 is
                // subnormal, and the product of two samples near 1e30 overflows to infinity.
                static const float kinds[] = {1e30f, -3.5e-20f, 7.0f / 3.0f, 16777217.0f, -255.0f, 1e-40f, 0.1f};
                // One random number decides the kind, a factor from 1 to 5 and a small addend: r =
                // 7000 picks kind 0, factor 3 (437 % 5 = 2, plus 1) and addend 0, giving 3e30. The
                // tiny kinds keep their magnitude only where r % 1000 is 0; elsewhere the addend
                // swallows them.
                v = kinds[r % 7] * float(1 + (r >> 4) % 5) + float(r % 1000) * 0.001f;
                break;
            }
            case Content::Flat:
                v = 77.0f;
                break;
            }
            p.at(x, y) = v;
        }
    }
    return p;
}

// One set of filter settings; the name serves only to label a failure.
struct Parameters {
    const char* name;
    float timeStep;
    float sensitivity;
    float isotropy;
    float threshold;
    bool spaceControl;
};

// FastIterationsTest and ThreadCountDoesNotChangeBits pick entries by position (0, 1, 2, 3, 5 and
// 8), so inserting or moving a row changes what they run. Add new sets at the end.
const Parameters kParameters[] = {
    {"defaults", 2.0f, 0.9f, 2.0f, 30.0f, true},
    {"lower bounds", 0.1f, 0.01f, 1.0f, 1.0f, true},
    {"upper bounds", 10.0f, 1.0f, 10000.0f, 255.0f, true},
    {"no space control", 2.0f, 0.9f, 2.0f, 30.0f, false},
    {"tiny time step", 1e-6f, 0.9f, 2.0f, 30.0f, true},
    {"huge time step", 1e6f, 0.9f, 50.0f, 30.0f, false},
    {"isotropy zero", 3.7f, 0.5f, 0.0f, 30.0f, true},
    {"isotropy negative", 1.3f, 0.7f, -4.0f, 12.0f, false},
    {"threshold zero", 2.0f, 0.9f, 2.0f, 0.0f, true},
    {"threshold negative", 2.0f, 0.9f, 2.0f, -8.0f, true},
    {"sensitivity above one", 0.5f, 7.5f, 300.0f, 2.0f, true},
    {"sensitivity zero", 2.0f, 0.0f, 2.0f, 30.0f, false},
};

// Sets just the five settings and leaves the workspace's planes alone. Both sides of a comparison
// must go through it with the same set, or they compute different things.
void Apply(const Parameters& p, FilterWorkspace& ws)
{
    ws.timeStep = p.timeStep;
    ws.sensitivity = p.sensitivity;
    ws.isotropy = p.isotropy;
    ws.threshold = p.threshold;
    ws.spaceControl = p.spaceControl;
}

struct Size {
    std::int32_t w, h;
};

// Single rows and columns have no neighbours in one direction. Lengths 15 to 17 and 31 to 33 occur
// as width or height, so a loop that works in blocks of 16 or 32 meets a full block as well as one
// sample less and one more.
const Size kSizes[] = {{1, 1},  {1, 2},  {2, 1},   {1, 9},  {9, 1},   {2, 2},   {3, 3},   {2, 5},
                       {5, 2},  {4, 7},  {16, 16}, {17, 3}, {3, 17},  {15, 33}, {33, 15}, {31, 32},
                       {1, 40}, {40, 1}, {47, 50}, {64, 9}, {200, 37}, {37, 210}};

// ---------------------------------------------------------------------------
// Bitwise comparison with the first mismatch named.

std::uint32_t Bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// Equal bits, except that any NaN matches any NaN: which NaN an operation on
// NaNs yields depends on the order the compiler picks for the operands of a
// commutative operation, in the plain code as much as in the fast one.
bool Same(float expected, float actual)
{
    // Comparing bits also tells +0 from -0, which == would accept as equal.
    return Bits(expected) == Bits(actual) || (std::isnan(expected) && std::isnan(actual));
}

// Nine significant digits are enough to tell any two floats apart, and the hexadecimal bits show
// signed zeros and NaN payloads. The longest text is about 30 characters, well within the buffer.
std::string Show(float v)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.9g (0x%08x)", double(v), unsigned(Bits(v)));
    return text;
}

::testing::AssertionResult SameBits(const std::string& what, const FloatPlane& expected, const FloatPlane& actual)
{
    // The sizes must agree before the loops run, since these take their bounds from the expected
    // plane and index the actual one with them.
    if (expected.width != actual.width || expected.height != actual.height)
        return ::testing::AssertionFailure() << what << ": size " << actual.width << " x " << actual.height
                                             << ", expected " << expected.width << " x " << expected.height;
    // Guards the loops against reading samples from a plane that has the right size but reports
    // itself empty.
    if (expected.empty() != actual.empty())
        return ::testing::AssertionFailure() << what << ": storage differs";
    for (std::int32_t y = 0; y < expected.height; ++y)
        for (std::int32_t x = 0; x < expected.width; ++x)
            if (!Same(expected.at(x, y), actual.at(x, y)))
                return ::testing::AssertionFailure()
                       << what << ": first mismatch at pixel (" << x << ", " << y << "): " << Show(actual.at(x, y))
                       << ", expected " << Show(expected.at(x, y));
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult SameBits(const std::string& what, const TensorField& expected, const TensorField& actual)
{
    // Same order of checks as for planes: size first, then entries in row order, so the message
    // names the first differing grid point.
    if (expected.width != actual.width || expected.height != actual.height)
        return ::testing::AssertionFailure() << what << ": tensor size differs";
    static const char* const names[] = {"d11", "d12", "d21", "d22"};
    for (std::int32_t y = 0; y < expected.height; ++y)
        for (std::int32_t x = 0; x < expected.width; ++x) {
            // Walks the tensor's four entries as an array from d11 on. This relies on d11, d12,
            // d21 and d22 lying next to each other as floats in that order, which is also the
            // order of the names above.
            const float* e = &expected.at(x, y).d11;
            const float* a = &actual.at(x, y).d11;
            for (int c = 0; c < 4; ++c)
                if (!Same(e[c], a[c]))
                    return ::testing::AssertionFailure() << what << ": first mismatch at grid point (" << x << ", "
                                                         << y << ") entry " << names[c] << ": " << Show(a[c])
                                                         << ", expected " << Show(e[c]);
        }
    return ::testing::AssertionSuccess();
}

// The implementations under test: the fast stages called directly, and the
// public stages the image state calls.
struct Implementation {
    // Also becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores only.
    const char* name;
    void (*structure)(const FloatPlane&, FilterWorkspace&);
    void (*diffusion)(const FloatPlane&, FilterWorkspace&, const FloatPlane&);
    void (*step)(FloatPlane&, const FloatPlane&, FilterWorkspace&);
    void (*mixed)(FilterWorkspace&);
    // Has the same type as the columns member, so the compiler would not notice if the two were
    // swapped in the table below.
    void (*rows)(FloatPlane&, FilterWorkspace&);
    void (*columns)(FloatPlane&, FilterWorkspace&);
};

// The unqualified names in the second row resolve to the functions of namespace sorvane itself,
// the first row to those of sorvane::fast.
const Implementation kImplementations[] = {
    {"fast", fast::ComputeStructureTensor, fast::ComputeDiffusionTensor, fast::SemiImplicitStep,
     fast::ComputeMixedTerm, fast::SolveRows, fast::SolveColumns},
    {"public", ComputeStructureTensor, ComputeDiffusionTensor, SemiImplicitStep, ComputeMixedTerm, SolveRows,
     SolveColumns},
};

// Holds a filter thread count for one scope. The destructor also runs when an ASSERT leaves the
// function early, but it sets 0 rather than the count in force before, so nested guards would undo
// the outer one.
class ThreadCount {
public:
    explicit ThreadCount(int n) { SetFilterThreads(n); }
    ~ThreadCount() { SetFilterThreads(0); }
};

// Every instruction set the processor has: each has kernels of its own.
std::vector<int> InstructionSets()
{
    std::vector<int> levels;
    // The call returns the level that took effect. If asking for 2 gives back 1, level 2 is left
    // out and the list is 0, 1.
    for (int level = 0; level <= 2; ++level)
        if (fast::LimitInstructionSet(level) == level)
            levels.push_back(level);
    // Ends at the same limit that InstructionSet restores. Callers evaluate this function once in
    // the loop header, before they create a guard, so the probing cannot disturb a level under
    // test.
    fast::LimitInstructionSet(2);
    return levels;
}

// Limits the kernels to one level for a scope and then goes back to 2, not to the earlier limit;
// like ThreadCount it must not be nested.
class InstructionSet {
public:
    explicit InstructionSet(int level) { fast::LimitInstructionSet(level); }
    ~InstructionSet() { fast::LimitInstructionSet(2); }
};

std::string Describe(const Implementation& impl, Size s, const Parameters& p, Content c, int threads)
{
    // The content appears as its enumerator number: 0 is Photo, 1 Wild, 2 Flat.
    return std::string(impl.name) + " " + std::to_string(s.w) + "x" + std::to_string(s.h) + " " + p.name +
           " content " + std::to_string(int(c)) + " threads " + std::to_string(threads);
}

// One iteration of every stage on one plane, the fast stages fed with the
// reference's inputs so that each stage is checked on its own.
void CheckStages(const Implementation& impl, Size size, const Parameters& params, Content content, int threads)
{
    // An ASSERT below ends only this function, so the calling test goes on with its next
    // combination; the trace tells which one failed.
    SCOPED_TRACE(Describe(impl, size, params, content, threads));
    ThreadCount count(threads);
    const FloatPlane original = MakePicture(size.w, size.h, content, 1);
    // The current plane has drifted from the original: space control weighs.
    FloatPlane current = MakePicture(size.w, size.h, content, 1);
    // Shifts every third sample by -9.5 to 29.5: index 0 gets -9.5, index 42 gets 2 - 9.5 = -7.5.
    for (std::size_t i = 0; i < current.count(); i += 3)
        current.data[i] = current.data[i] + float(i % 40) - 9.5f;

    // The local name fast does not hide the namespace: lookup before :: considers only namespaces,
    // types and templates, so fast::FilterStep below still works.
    FilterWorkspace ref, fast;
    Apply(params, ref);
    Apply(params, fast);

    reference::ComputeStructureTensor(current, ref);
    impl.structure(current, fast);
    // The next stage reads these planes from its own workspace. Once they are known to match the
    // reference's, a later mismatch belongs to the later stage.
    ASSERT_TRUE(SameBits("j11", ref.j11, fast.j11));
    ASSERT_TRUE(SameBits("j22", ref.j22, fast.j22));
    ASSERT_TRUE(SameBits("j12", ref.j12, fast.j12));

    // The original comes first and the current plane last. Both have the same type, so swapping
    // them would compile and change the result.
    reference::ComputeDiffusionTensor(original, ref, current);
    impl.diffusion(original, fast, current);
    ASSERT_TRUE(SameBits("tensor", ref.tensor, fast.tensor));

    // The outputs start without a size, so the comparison also covers the size each step gives
    // them.
    FloatPlane refOut, fastOut;
    reference::SemiImplicitStep(refOut, current, ref);
    impl.step(fastOut, current, fast);
    // The intermediate planes are compared before the output, so that a failure names the earliest
    // one that differs.
    ASSERT_TRUE(SameBits("paddedInput", ref.paddedInput, fast.paddedInput));
    ASSERT_TRUE(SameBits("mixedTerm", ref.mixedTerm, fast.mixedTerm));
    ASSERT_TRUE(SameBits("output", refOut, fastOut));

    // The three stages fused, on a workspace of its own.
    FilterWorkspace fused;
    // A fresh workspace keeps the planes left by the separate stages from feeding the fused step.
    // Its result is compared with the reference output only, and it is the fast version whichever
    // implementation is being tested.
    Apply(params, fused);
    FloatPlane fusedOut;
    fast::FilterStep(original, current, fusedOut, fused);
    ASSERT_TRUE(SameBits("fused output", refOut, fusedOut));

    // The step's stages one by one, as the tests of the step call them.
    FloatPlane refPart, fastPart;
    refPart.Resize(size.w, size.h);
    fastPart.Resize(size.w, size.h);
    // This stage gets nothing but the workspace, so it works on what SemiImplicitStep left there
    // and must stay after it.
    reference::ComputeMixedTerm(ref);
    impl.mixed(fast);
    ASSERT_TRUE(SameBits("mixedTerm alone", ref.mixedTerm, fast.mixedTerm));
    reference::SolveRows(refPart, ref);
    impl.rows(fastPart, fast);
    ASSERT_TRUE(SameBits("rows", refPart, fastPart));
    // Runs on the plane that already holds the row result. As the rows have matched by now, a
    // difference here comes from the column solve.
    reference::SolveColumns(refPart, ref);
    impl.columns(fastPart, fast);
    ASSERT_TRUE(SameBits("rows plus columns", refPart, fastPart));
}

class FastStagesTest : public ::testing::TestWithParam<Implementation> {};

// Runs 22 sizes x 12 parameter sets x 2 contents = 528 checks per instruction set level, on a
// single thread.
TEST_P(FastStagesTest, EverySizeAndParameterSetMatchesReference)
{
    for (int level : InstructionSets()) {
        SCOPED_TRACE("instruction set level " + std::to_string(level));
        InstructionSet isa(level);
        for (const Size& size : kSizes)
            for (const Parameters& params : kParameters)
                for (Content content : {Content::Photo, Content::Wild})
                    CheckStages(GetParam(), size, params, content, 1);
    }
}

TEST_P(FastStagesTest, FlatPictureMatchesReference)
{
    // Only the original stays constant at 77: CheckStages still shifts every third sample of the
    // current plane, so index 0 holds 67.5.
    for (const Size& size : {Size{1, 1}, Size{6, 5}, Size{33, 17}})
        for (const Parameters& params : kParameters)
            CheckStages(GetParam(), size, params, Content::Flat, 2);
}

TEST_P(FastStagesTest, ThreadCountDoesNotChangeBits)
{
    // Each count is held against the same reference, so passing means that the counts agree with
    // each other too. The 1 x 1 picture and the one-sample-wide ones leave fewer rows or columns
    // than threads.
    for (int threads : {1, 2, 3})
        for (const Size& size : {Size{1, 1}, Size{1, 37}, Size{37, 1}, Size{35, 49}, Size{130, 97}})
            for (Content content : {Content::Photo, Content::Wild})
                CheckStages(GetParam(), size, kParameters[0], content, threads);
}

// With the empty prefix the tests are called FastStagesTest.<test>/fast and /public; the lambda
// supplies the last part.
INSTANTIATE_TEST_SUITE_P(, FastStagesTest, ::testing::ValuesIn(kImplementations),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Whole iterations through the image state against the plain stages.

class SilentShell : public ShellServices {
public:
    // The message is dropped, so an error in the filter shows here only through the planes
    // compared afterwards.
    void ShowError(const std::string&) override {}
    void UpdateTitle() override {}
    void RedrawView() override { ++redraws; }
    void BeginWaitCursor() override {}
    void EndWaitCursor() override {}
    int redraws = 0;
};

// Brings the state to where no iteration has run: original, current and output planes hold the
// same picture. Each colour has its own seed (10, 11, 12), so mixed-up colour planes would not go
// unnoticed.
void LoadInto(ImageState& state, Size size, Content content)
{
    FloatPlane* originals[] = {&state.originalRed, &state.originalGreen, &state.originalBlue};
    FloatPlane* currents[] = {&state.currentRed, &state.currentGreen, &state.currentBlue};
    FloatPlane* outputs[] = {&state.outputRed, &state.outputGreen, &state.outputBlue};
    for (int c = 0; c < 3; ++c) {
        *originals[c] = MakePicture(size.w, size.h, content, std::uint32_t(10 + c));
        currents[c]->CopyFrom(*originals[c]);
        outputs[c]->CopyFrom(*originals[c]);
    }
    // Three floats per pixel side by side: colour c of pixel x sits at column 3 * x + c.
    state.display.Resize(3 * size.w, size.h);
}

TEST(FastIterationsTest, ImageStateIterationsMatchReference)
{
    const Size sizes[] = {{1, 1}, {2, 3}, {1, 12}, {12, 1}, {19, 23}, {64, 48}};
    const int threadCounts[] = {1, 2, 3};
    int run = 0;
    for (const Size& size : sizes)
        for (const Parameters& params :
             {kParameters[0], kParameters[1], kParameters[2], kParameters[3], kParameters[5], kParameters[8]})
            for (Content content : {Content::Photo, Content::Wild}) {
                // Rotates the thread counts instead of running each case three times. A size has
                // 12 runs, a multiple of 3, so the pairing is the same for each size: defaults
                // with Photo gets 1 thread, with Wild 2.
                const int threads = threadCounts[run++ % 3];
                SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h) + " " + params.name +
                             " threads " + std::to_string(threads));
                ThreadCount count(threads);
                SilentShell shell;
                ImageState state(shell);
                Apply(params, state.workspace);
                LoadInto(state, size, content);

                // One reference workspace serves all three colours and four iterations, so values
                // left over from one plane must not influence the next.
                FilterWorkspace ref;
                Apply(params, ref);
                FloatPlane orig[3], cur[3], out[3];
                orig[0].CopyFrom(state.originalRed);
                orig[1].CopyFrom(state.originalGreen);
                orig[2].CopyFrom(state.originalBlue);
                for (int c = 0; c < 3; ++c)
                    cur[c].CopyFrom(orig[c]);

                for (int iteration = 1; iteration <= 4; ++iteration) {
                    SCOPED_TRACE("iteration " + std::to_string(iteration));
                    // One iteration per call lets the planes be compared after each, and the first
                    // wrong iteration is named. The state continues from its own current planes,
                    // while the reference advances by copying out to cur.
                    state.iterations = 1;
                    state.RunFilter();
                    for (int c = 0; c < 3; ++c) {
                        reference::FilterPlane(orig[c], cur[c], out[c], ref);
                        cur[c].CopyFrom(out[c]);
                    }
                    ASSERT_TRUE(SameBits("red", out[0], state.outputRed));
                    ASSERT_TRUE(SameBits("green", out[1], state.outputGreen));
                    ASSERT_TRUE(SameBits("blue", out[2], state.outputBlue));
                    // Checks that RunFilter also made the output its next input.
                    ASSERT_TRUE(SameBits("current red", out[0], state.currentRed));
                }
            }
}

TEST(FastIterationsTest, DisplayBufferMatchesPlainDivision)
{
    SilentShell shell;
    ImageState state(shell);
    LoadInto(state, {37, 5}, Content::Wild);
    for (int threads : {1, 2, 3})
        for (int level : InstructionSets()) {
        SCOPED_TRACE("threads " + std::to_string(threads) + " instruction set level " + std::to_string(level));
        ThreadCount count(threads);
        InstructionSet isa(level);
        // Wipes the correct values of the previous round, which would otherwise hide samples that
        // this round fails to write.
        std::fill_n(state.display.data.get(), state.display.count(), -1.0f);
        state.FillDisplay();
        for (std::int32_t y = 0; y < 5; ++y)
            for (std::int32_t x = 0; x < 37; ++x) {
                // The expected value is the quotient taken in double and rounded once to float.
                // Multiplying by a float reciprocal of 255 could differ in the last bit.
                const float expected[] = {static_cast<float>(double(state.outputRed.at(x, y)) / 255.0),
                                          static_cast<float>(double(state.outputGreen.at(x, y)) / 255.0),
                                          static_cast<float>(double(state.outputBlue.at(x, y)) / 255.0)};
                for (int c = 0; c < 3; ++c)
                    ASSERT_EQ(Bits(expected[c]), Bits(state.display.at(3 * x + c, y)))
                        << "pixel (" << x << ", " << y << ") plane " << c;
            }
    }
}

// ---------------------------------------------------------------------------
// The banded line solver against the dense one.

TEST(BandedSolverTest, MatchesDenseSolverBitForBit)
{
    for (int n : {1, 2, 3, 8, 33}) {
        for (int variant = 0; variant < 4; ++variant) {
            SCOPED_TRACE("n " + std::to_string(n) + " variant " + std::to_string(variant));
            // Gives each pair of n and variant its own number sequence.
            std::uint32_t state = std::uint32_t(n * 31 + variant);
            FloatPlane matrix, rhs, solution;
            matrix.Resize(n, n);
            rhs.Resize(1, n);
            solution.Resize(1, n);
            // With n = 1 there are no couplings and both vectors stay empty.
            const std::size_t couplings = std::size_t(std::max(n - 1, 0));
            std::vector<float> lower(couplings, 0.0f), upper(couplings, 0.0f), diag(std::size_t(n), 0.0f);
            // Entries off the three diagonals remain NaN, so a solver that used one in its
            // arithmetic would spoil its result and fail the comparison.
            for (int i = 0; i < n * n; ++i)
                matrix.data[i] = std::numeric_limits<float>::quiet_NaN(); // never read
            for (int i = 0; i < n; ++i) {
                const float r = float(NextRandom(state) % 1000) / 7.0f;
                // Variant 0 is the plain case, 1 scales the diagonal by 1e20, 2 scales the
                // right-hand side by 1e-30, and 3 makes the first pivot zero, where the solvers
                // must still agree. Otherwise the diagonal lies between -1 and about -143.7 before
                // scaling and is never zero.
                diag[std::size_t(i)] = variant == 3 && i == 0 ? 0.0f : -(r + 1.0f) * (variant == 1 ? 1e20f : 1.0f);
                matrix.data[i + i * n] = diag[std::size_t(i)];
                rhs.data[i] = float(NextRandom(state) % 255) * (variant == 2 ? 1e-30f : 1.0f);
                if (i + 1 < n) {
                    lower[std::size_t(i)] = float(NextRandom(state) % 100) / 3.0f;
                    upper[std::size_t(i)] = float(NextRandom(state) % 100) / 9.0f;
                    // The matrix is stored as column + row * n. For n = 3 and i = 0, lower[0] goes
                    // to index 3 (row 1, column 0) and upper[0] to index 1 (row 0, column 1).
                    matrix.data[i + (i + 1) * n] = lower[std::size_t(i)];
                    matrix.data[(i + 1) + i * n] = upper[std::size_t(i)];
                }
            }
            reference::SolveTridiagonal(matrix, solution, rhs);
            std::vector<float> banded(std::size_t(n), 0.0f), scratch(std::size_t(n), 0.0f);
            fast::SolveTridiagonalBanded(n, lower.data(), diag.data(), upper.data(), rhs.data.get(), banded.data(),
                                         scratch.data());
            // Compares raw bits, without the allowance for differing NaNs that SameBits makes.
            for (int i = 0; i < n; ++i)
                ASSERT_EQ(Bits(solution.data[i]), Bits(banded[std::size_t(i)])) << "element " << i;
            // The public solver takes the dense matrix, like the reference, and must reach the
            // same solution.
            FloatPlane viaPublic;
            viaPublic.Resize(1, n);
            SolveTridiagonal(matrix, viaPublic, rhs);
            ASSERT_TRUE(SameBits("public solver", solution, viaPublic));
        }
    }
}

} // namespace
} // namespace sorvane
