/*
 * Puts an ImageState through loads, filter runs, saves, monochrome switches, masks and undo
 * exchanges, and compares its planes exactly, since two ways of reaching a result must agree to
 * the last bit. A recording shell stands behind the state and notes each service call as a letter,
 * so the order of title, redraw, cursor and message calls can be checked as a string. Snapshots
 * copy the planes before a step that should leave them alone. The memory tests first count the
 * allocations of an undisturbed run, then repeat the run on a fresh state for each one and fail
 * it. The later tests run a plain state and a memory-saving one side by side through the same
 * steps. Options are set before the load, because they decide which planes the state keeps.
 */
#include "state/ImageState.h"
#include "state/ImageStateProbe.h"

#include "FailingAllocator.h"
#include "TestFiles.h"
#include "io/Bmp.h"
#include "io/FormatModule.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <climits>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace sorvane {
namespace {

using testing::BmpBytes;
using testing::PatternPixels;
using testing::ReadBytes;
using testing::Rgb;
using testing::SamePlane;
using testing::TempDir;
using testing::WriteBytes;

// Records every service call. It allocates nothing while the filter runs, so
// allocation-failure tests hit only the code under test.
class RecordingShell : public ShellServices {
public:
    // Stores the complete text, so a test can check the status line, the path and the system's
    // reason together and not just that some message came.
    void ShowPictureError(const PictureError& error) override
    {
        Log('M');
        errors.push_back(PictureErrorText(error));
    }
    void UpdateTitle() override { Log('T'); }
    // The cursor test comes before the callback, so the flag describes the moment of the call. A
    // load also redraws, with no cursor up, and that sets the flag; a test that checks it has to
    // call Clear after loading. The callback is tested first because calling an empty
    // std::function throws.
    void RedrawView() override
    {
        Log('R');
        if (cursorDepth == 0)
            redrawWithoutCursor = true;
        if (onRedraw)
            onRedraw();
    }
    void BeginWaitCursor() override
    {
        Log('B');
        ++cursorDepth;
    }
    void EndWaitCursor() override
    {
        Log('E');
        --cursorDepth;
    }
    // Index counts from 1: in a run of two iterations the first redraw finds lastIndex 1 and
    // lastCount 2.
    void IterationStarting(std::int32_t index, std::int32_t count) override
    {
        Log('I');
        lastIndex = index;
        lastCount = count;
    }

    // Sees what Log kept since the last Clear. The count of 'R' doubles as the number of
    // iterations shown, which the allocation tests use to learn how far a run got before it
    // failed.
    int Count(char c) const
    {
        int n = 0;
        for (std::size_t i = 0; i < length; ++i)
            n += events[i] == c;
        return n;
    }
    std::string Events() const { return std::string(events.data(), length); }
    // Forgets the events and errors but leaves cursorDepth and onRedraw alone. A cursor left on by
    // an earlier run therefore still shows up in a later check, and a callback stays in force
    // until a test removes it. The letters stay in the array; length 0 is what hides them.
    void Clear()
    {
        length = 0;
        errors.clear();
        redrawWithoutCursor = false;
    }

    std::vector<std::string> errors;
    // Goes up with each begin and down with each end, so it must be back at 0 after a run, also
    // when the run ends in an exception.
    int cursorDepth = 0;
    bool redrawWithoutCursor = false;
    std::int32_t lastIndex = 0, lastCount = 0;
    std::function<void()> onRedraw;

private:
    // Writes into a fixed array so that recording needs no heap. The letter after the 512th is
    // dropped without notice, so a test that counts or compares events should start from a Clear.
    void Log(char c)
    {
        if (length < events.size())
            events[length++] = c;
    }
    std::array<char, 512> events{};
    std::size_t length = 0;
};

// All ten planes of a state, copied, to prove that something left them alone.
struct Snapshot {
    // Copies the values with CopyFrom, so the snapshot shares no storage with the state and stays
    // as it was when the state filters, clamps or replaces its planes. Each plane is created empty
    // in the vector first and then filled in place.
    explicit Snapshot(const ImageState& s) : title(s.fileTitle()), canSave(s.CanSave()), canFilter(s.CanFilter())
    {
        for (const FloatPlane* p : Planes(s)) {
            planes.emplace_back();
            planes.back().CopyFrom(*p);
        }
    }
    // The order is a contract with the tests that index into it: 0 to 2 are the originals, 3 to 5
    // the current planes, 6 to 8 the outputs, each as red, green, blue, and 9 is the display.
    // Changing it would make checks such as planes[6] compare the wrong stage.
    static std::array<const FloatPlane*, 10> Planes(const ImageState& s)
    {
        return {&s.originalRed(), &s.originalGreen(), &s.originalBlue(), &s.currentRed(), &s.currentGreen(),
                &s.currentBlue(), &s.outputRed(),     &s.outputGreen(),  &s.outputBlue(), &s.display()};
    }
    // Asks the state for its planes again rather than keeping pointers from before, since a step
    // may have replaced them. The non-fatal checks let one failure report every plane that
    // differs.
    void ExpectSame(const ImageState& s) const
    {
        EXPECT_EQ(s.fileTitle(), title);
        EXPECT_EQ(s.CanSave(), canSave);
        EXPECT_EQ(s.CanFilter(), canFilter);
        const auto now = Planes(s);
        for (std::size_t i = 0; i < now.size(); ++i)
            EXPECT_TRUE(SamePlane(*now[i], planes[i])) << "plane " << i;
    }
    std::string title;
    bool canSave, canFilter;
    std::vector<FloatPlane> planes;
};

// Holds after a load or a completed run. It does not hold after a save that clamped or while a
// mask is blended in, because those change the outputs and leave the current planes as they are.
void ExpectStagesEqual(const ImageState& s)
{
    EXPECT_TRUE(SamePlane(s.currentRed(), s.outputRed()));
    EXPECT_TRUE(SamePlane(s.currentGreen(), s.outputGreen()));
    EXPECT_TRUE(SamePlane(s.currentBlue(), s.outputBlue()));
}

// The display is one plane three times as wide as the picture, with red, green and blue side by
// side: pixel (2, 1) sits in columns 6, 7 and 8 of row 1. The fatal checks leave this helper only,
// so the calling test goes on after a failure here.
void ExpectDisplayShowsOutput(const ImageState& s)
{
    const std::int32_t w = s.outputRed().width, h = s.outputRed().height;
    ASSERT_EQ(s.display().width, 3 * w);
    ASSERT_EQ(s.display().height, h);
    for (std::int32_t y = 0; y < h; ++y)
        for (std::int32_t x = 0; x < w; ++x) {
            // Divides in double and rounds to float once, the same arithmetic the display is
            // expected to use. Dividing in float could differ in the last bit, and the comparison
            // is exact.
            ASSERT_EQ(s.display().at(3 * x, y), static_cast<float>(double(s.outputRed().at(x, y)) / 255.0));
            ASSERT_EQ(s.display().at(3 * x + 1, y), static_cast<float>(double(s.outputGreen().at(x, y)) / 255.0));
            ASSERT_EQ(s.display().at(3 * x + 2, y), static_cast<float>(double(s.outputBlue().at(x, y)) / 255.0));
        }
}

class ImageStateTest : public ::testing::Test {
protected:
    // The height goes into the header as given, and in a BMP a negative one marks rows stored from
    // the top down. The pixels are listed from the top row in both cases. A second call with the
    // same name replaces the file.
    std::filesystem::path MakeBmp(const std::string& name, std::int32_t width, std::int32_t heightField,
                                  const std::vector<Rgb>& pixels)
    {
        const auto path = dir / name;
        WriteBytes(path, BmpBytes(width, heightField, pixels));
        return path;
    }
    // A 7 x 5 picture (odd width, so rows are padded) loaded into `state`.
    std::filesystem::path LoadPattern(ImageState& s, const std::string& name = "pattern.bmp")
    {
        const auto path = MakeBmp(name, 7, 5, PatternPixels(7, 5));
        // A non-fatal check, because the fatal kind returns without a value and cannot be used in
        // a function that returns a path.
        EXPECT_TRUE(s.LoadFile(path));
        return path;
    }

    TempDir dir;
    // Declared before the state, which takes a reference to it: members are built in this order
    // and destroyed in reverse, so the shell outlives the state that calls it.
    RecordingShell shell;
    ImageState state{shell};
};

// Other tests lean on these defaults. Where they call RunFilter without setting a count, they
// expect one iteration.
TEST_F(ImageStateTest, StartsEmptyWithDefaults)
{
    EXPECT_EQ(state.fileTitle(), "");
    EXPECT_EQ(state.monochrome(), 0);
    EXPECT_EQ(state.iterations(), 1);
    EXPECT_FALSE(state.CanSave());
    EXPECT_FALSE(state.CanFilter());
}

TEST_F(ImageStateTest, MonochromeLoadAveragesInDoubleIntoAllNinePlanes)
{
    // Set before the load, so the reader's bytes are averaged on the way in and no colour plane is
    // left.
    state.SetMonochrome(1);
    // Pixel (0, 0) is red 1, green 2, blue 4; the others check the per-pixel average.
    const auto path = MakeBmp("grey.bmp", 2, 2, {{1, 2, 4}, {255, 0, 1}, {10, 20, 31}, {0, 0, 0}});
    ASSERT_TRUE(state.LoadFile(path));

    // Pixel (0, 0) sums to 1 + 2 + 4 = 7, and 7 / 3 is rounded to float once, at the end. Rounding
    // to a whole byte would give 2 and fail here.
    const float grey = static_cast<float>(7.0 / 3.0);
    EXPECT_FLOAT_EQ(grey, 2.3333333f);
    for (const FloatPlane* p :
         {&state.originalRed(), &state.originalGreen(), &state.originalBlue(), &state.currentRed(),
          &state.currentGreen(), &state.currentBlue(), &state.outputRed(), &state.outputGreen(), &state.outputBlue()}) {
        ASSERT_EQ(p->width, 2);
        ASSERT_EQ(p->height, 2);
        EXPECT_EQ(p->at(0, 0), grey);
        // Pixel (1, 0) is 255 + 0 + 1 = 256, a sum that no longer fits in a byte; adding in 8 bits
        // would wrap it to 0.
        EXPECT_EQ(p->at(1, 0), static_cast<float>(256.0 / 3.0));
        EXPECT_EQ(p->at(0, 1), static_cast<float>(61.0 / 3.0));
        EXPECT_EQ(p->at(1, 1), 0.0f);
    }
    // Row 0 begins with the red, green and blue parts of pixel (0, 0), which must be equal for a
    // grey picture.
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(state.display().at(c, 0), static_cast<float>(double(grey) / 255.0));
    ExpectDisplayShowsOutput(state);
}

TEST_F(ImageStateTest, ColourLoadKeepsBytesInEveryStage)
{
    // Both row orders must give the same planes.
    for (std::int32_t heightField : {5, -5}) {
        SCOPED_TRACE(heightField);
        const auto pixels = PatternPixels(7, 5);
        ASSERT_TRUE(state.LoadFile(MakeBmp("colour.bmp", 7, heightField, pixels)));
        for (std::int32_t y = 0; y < 5; ++y)
            for (std::int32_t x = 0; x < 7; ++x) {
                // The pixel list runs row by row from the top, so (3, 2) is entry 2 * 7 + 3 = 17.
                // If one of the two row orders were read upside down, row 0 would meet the values
                // of row 4.
                const Rgb& p = pixels[std::size_t(y) * 7 + std::size_t(x)];
                for (const FloatPlane* r : {&state.originalRed(), &state.currentRed(), &state.outputRed()})
                    ASSERT_EQ(r->at(x, y), float(p.r));
                for (const FloatPlane* g : {&state.originalGreen(), &state.currentGreen(), &state.outputGreen()})
                    ASSERT_EQ(g->at(x, y), float(p.g));
                for (const FloatPlane* b : {&state.originalBlue(), &state.currentBlue(), &state.outputBlue()})
                    ASSERT_EQ(b->at(x, y), float(p.b));
                ASSERT_EQ(state.display().at(3 * x, y), static_cast<float>(double(p.r) / 255.0));
                ASSERT_EQ(state.display().at(3 * x + 1, y), static_cast<float>(double(p.g) / 255.0));
                ASSERT_EQ(state.display().at(3 * x + 2, y), static_cast<float>(double(p.b) / 255.0));
            }
    }
    EXPECT_EQ(state.fileTitle(), "colour");
    // Title first, then the redraw; no cursor for a load.
    EXPECT_EQ(shell.Events(), "TRTR");
}

// A save-only state keeps no display buffer and no current planes, and gets
// the same outputs, in colour, monochrome and after switching to monochrome;
// a BMP load, run and save never loads the format module.
TEST_F(ImageStateTest, SaveOnlyGivesTheSameResultAndNeedsNoFormatModule)
{
    for (const int mode : {0, 1, 2}) { // colour, monochrome from the start, switched after loading
        SCOPED_TRACE(mode);
        const auto path = MakeBmp("pattern.bmp", 7, 5, PatternPixels(7, 5));
        RecordingShell shownShell, otherShell;
        ImageState shown(shownShell), hidden(otherShell);
        // Set before the load, so the display and the current planes are not built in the first
        // place.
        hidden.SetSaveOnly(true);
        for (ImageState* state : {&shown, &hidden}) {
            state->SetIterations(3);
            // Mode 2 passes 0 here and so loads in colour. SetMonochrome decides how the coming
            // load is read, while ApplyMonochrome below converts a picture that is already there.
            state->SetMonochrome(mode == 1 ? 1 : 0);
        }
        ASSERT_TRUE(shown.LoadFile(path));
        ASSERT_TRUE(hidden.LoadFile(path));
        if (mode == 2) {
            shown.ApplyMonochrome(1);
            hidden.ApplyMonochrome(1);
        }
        EXPECT_TRUE(hidden.display().empty());
        EXPECT_TRUE(hidden.currentRed().empty() && hidden.currentGreen().empty() && hidden.currentBlue().empty());
        EXPECT_EQ(shown.RunFilter(), 3);
        EXPECT_EQ(hidden.RunFilter(), 3);
        EXPECT_TRUE(hidden.display().empty());
        // The state without a display still asks for its redraws and reports its progress, so the
        // shell cannot tell the two apart.
        EXPECT_EQ(otherShell.Events(), shownShell.Events());
        // The list holds pointers to the accessors, which lets the same one be called on both
        // states. The current planes are left out because the save-only state has none.
        for (auto plane : {&ImageState::outputRed, &ImageState::outputGreen, &ImageState::outputBlue,
                           &ImageState::originalRed, &ImageState::originalGreen, &ImageState::originalBlue})
            EXPECT_TRUE(SamePlane((shown.*plane)(), (hidden.*plane)()));
        EXPECT_TRUE(hidden.SaveFile(dir / "out.bmp"));
    }
    EXPECT_FALSE(formats::ModuleLoaded());
}

// A save-only state that only its outputs are wanted from filters each
// colour plane through all its iterations in turn: the same outputs bit for
// bit and the same progress as the window's state, in colour and monochrome,
// with and without space control (which alone reads the originals). Only
// the outputs are held afterwards, and they save.
TEST_F(ImageStateTest, OutputsOnlyRunGivesTheSameOutputsAndKeepsNothingElse)
{
    struct Case {
        const char* name;
        int monochrome;
        bool spaceControl;
        bool savedAsBytes;
    };
    for (const Case c :
         {Case{"colour", 0, true, false}, Case{"colour, no space control", 0, false, false},
          Case{"monochrome", 1, true, false}, Case{"monochrome, no space control", 1, false, false},
          Case{"colour, as bytes", 0, true, true}, Case{"colour, as bytes, no space control", 0, false, true},
          Case{"monochrome, as bytes", 1, true, true}}) {
        SCOPED_TRACE(c.name);
        const auto path = MakeBmp("pattern.bmp", 23, 17, PatternPixels(23, 17));
        RecordingShell shownShell, onlyShell;
        ImageState shown(shownShell), only(onlyShell);
        // The three switches go in before the load. Outputs-only goes together with save-only, and
        // the third lets the run hold finished planes as bytes instead of floats.
        only.SetSaveOnly(true);
        only.SetOutputsOnly(true);
        only.SetSavedAsBytes(c.savedAsBytes);
        FilterParameters parameters;
        parameters.spaceControl = c.spaceControl;
        for (ImageState* state : {&shown, &only}) {
            state->SetParameters(parameters);
            state->SetIterations(3);
            state->SetMonochrome(c.monochrome);
            ASSERT_TRUE(state->LoadFile(path));
        }
        // A run that may stop between iterations does not fit a run that
        // goes plane by plane.
        std::atomic<bool> stop{false};
        FilterRunControl stoppable;
        stoppable.stop = &stop;
        // The refusal must come before any plane is touched: the same state then completes its
        // normal run below and must still match the plain one.
        EXPECT_THROW(only.RunFilter(stoppable), std::logic_error);
        // Drops the letters of the load, and whatever the refused call logged, so that the event
        // strings compare the two runs alone.
        shownShell.Clear();
        onlyShell.Clear();
        // Each plane's output as it is done: the full floats, once each.
        std::vector<std::pair<int, FloatPlane>> done;
        // The plane is copied inside the callback because the reference is good for that moment
        // only. With bytes held, what the state keeps for red and green afterwards differs from
        // the floats passed here.
        only.SetPlaneDone([&](int plane, const FloatPlane& output) {
            done.emplace_back(plane, FloatPlane());
            done.back().second.CopyFrom(output);
        });
        EXPECT_EQ(shown.RunFilter(), 3);
        EXPECT_EQ(only.RunFilter(), 3);
        // Working plane by plane must not show in the progress: three iterations are announced as
        // three, not as nine for three planes.
        EXPECT_EQ(onlyShell.Events(), shownShell.Events());
        EXPECT_EQ(onlyShell.lastIndex, 3);
        // In monochrome one plane is filtered and serves for all three colours, so there is one
        // callback, with index 0. In colour they come as red, green, blue.
        ASSERT_EQ(done.size(), c.monochrome != 0 ? 1u : 3u);
        for (std::size_t p = 0; p < done.size(); ++p) {
            EXPECT_EQ(done[p].first, int(p));
            const FloatPlane& expected = p == 0 ? shown.outputRed() : p == 1 ? shown.outputGreen() : shown.outputBlue();
            EXPECT_TRUE(SamePlane(done[p].second, expected)) << "plane " << p;
        }
        // Held as bytes, the planes done before the last are what a save
        // stores for them.
        const bool bytesHeld = c.savedAsBytes && c.monochrome == 0;
        // The expected value is false when bytes are held, so the check also fails if the planes
        // were kept as floats and the memory was not saved.
        for (auto plane : {&ImageState::outputRed, &ImageState::outputGreen})
            EXPECT_EQ(SamePlane((shown.*plane)(), (only.*plane)()), !bytesHeld);
        EXPECT_TRUE(SamePlane(shown.outputBlue(), only.outputBlue()));
        for (auto plane : {&ImageState::originalRed, &ImageState::originalGreen, &ImageState::originalBlue,
                           &ImageState::currentRed, &ImageState::currentGreen, &ImageState::currentBlue})
            EXPECT_TRUE((only.*plane)().empty());
        // The engine's work planes must be given back too, not just the picture's own stages.
        EXPECT_EQ(only.engine().ScratchBytes(), 0u);
        EXPECT_FALSE(only.CanFilter());
        // With the originals and current planes gone there is nothing to start from, so a second
        // run completes 0 iterations instead of failing.
        EXPECT_EQ(only.RunFilter(), 0);
        ASSERT_TRUE(shown.SaveFile(dir / "shown.bmp"));
        ASSERT_TRUE(only.SaveFile(dir / "only.bmp"));
        // Whole files are compared, which shows that turning red and green into bytes early stores
        // the same values as a save from floats.
        EXPECT_EQ(ReadBytes(dir / "only.bmp"), ReadBytes(dir / "shown.bmp"));
    }
}

// A mask set before an outputs-only run blends each plane as soon as it is
// done: the same outputs, float map planes and saved bytes as a save-only
// run masked afterwards, over masks with black, white and grey between (one
// as an 8-bit mask file gives it, which the run holds as bytes),
// with 0 and 3 iterations, in colour and monochrome, with and without
// space control (without it the original is kept for the blend alone).
// Once the run is over the state takes no mask.
TEST_F(ImageStateTest, OutputsOnlyRunBlendsEachPlaneThroughTheMask)
{
    constexpr std::int32_t w = 23, h = 17;
    const auto path = MakeBmp("pattern.bmp", w, h, PatternPixels(w, h));
    FloatPlane fine, eightBit;
    fine.Resize(w, h);
    eightBit.Resize(w, h);
    for (std::int32_t y = 0; y < h; ++y)
        for (std::int32_t x = 0; x < w; ++x) {
            // The left four columns are 0, those past 18 are 1, and between them the value rises
            // without reaching either end: (4, 0) gives 28 / 160 = 0.175 and (18, 16) gives 142 /
            // 160 = 0.8875. These are generally not multiples of 1 / 255, so holding this mask as
            // bytes would lose precision.
            fine.row(y)[x] = x < 4 ? 0.0f : x > 18 ? 1.0f : float(x * 7 + y) / 160.0f;
            // Each value is a whole number over 255, as a byte of a mask file would give: (4, 0)
            // is 44 / 255 and (18, 16) is 214 / 255. Such a mask can go to bytes and back
            // unchanged.
            eightBit.row(y)[x] = x < 4 ? 0.0f : x > 18 ? 1.0f : float(double(x * 11 + y) / 255.0);
        }
    struct Case {
        const char* name;
        int monochrome;
        bool spaceControl;
        bool savedAsBytes;
        std::int32_t iterations;
        // Null stands for the fine mask, so only the rows that want the 8-bit one name it.
        const FloatPlane* mask = nullptr;
    };
    for (const Case c :
         {Case{"colour", 0, true, false, 3}, Case{"colour, no space control", 0, false, false, 3},
          Case{"colour, as bytes", 0, true, true, 3}, Case{"colour, as bytes, no space control", 0, false, true, 3},
          Case{"colour, no iterations", 0, true, true, 0}, Case{"monochrome", 1, true, true, 3},
          Case{"monochrome, no space control", 1, false, false, 3},
          Case{"monochrome, no iterations", 1, false, true, 0}, Case{"8-bit mask", 0, true, true, 3, &eightBit},
          Case{"8-bit mask, no space control", 0, false, false, 3, &eightBit},
          Case{"8-bit mask, monochrome", 1, true, true, 3, &eightBit}}) {
        SCOPED_TRACE(c.name);
        const FloatPlane& mask = c.mask != nullptr ? *c.mask : fine;
        // Both states report to the one shell, which is fine here because this test compares
        // planes and files and not events.
        ImageState after(shell), only(shell);
        after.SetSaveOnly(true);
        only.SetSaveOnly(true);
        only.SetOutputsOnly(true);
        only.SetSavedAsBytes(c.savedAsBytes);
        FilterParameters parameters;
        parameters.spaceControl = c.spaceControl;
        for (ImageState* state : {&after, &only}) {
            state->SetParameters(parameters);
            state->SetIterations(c.iterations);
            state->SetMonochrome(c.monochrome);
            ASSERT_TRUE(state->LoadFile(path));
        }
        FloatPlane copy;
        copy.CopyFrom(mask);
        // The mask is moved into the state, so each state needs its own copy. It has to be there
        // before the run, which blends a plane right after its last iteration and then lets go of
        // what the blend needs.
        only.SetMask(std::move(copy));
        std::vector<FloatPlane> done;
        only.SetPlaneDone([&](int, const FloatPlane& output) {
            done.emplace_back();
            done.back().CopyFrom(output);
        });
        EXPECT_EQ(after.RunFilter(), c.iterations);
        EXPECT_EQ(only.RunFilter(), c.iterations);
        // Fills the moved-from plane again for the second state. This one gets its mask after the
        // run, when SetMask blends all its outputs at once; that result is the reference.
        copy.CopyFrom(mask);
        after.SetMask(std::move(copy));
        const FloatPlane* expected[] = {&after.outputRed(), &after.outputGreen(), &after.outputBlue()};
        // A run of 0 iterations also reports its planes: they are blended and handed over though
        // no filter pass was made.
        ASSERT_EQ(done.size(), c.monochrome != 0 ? 1u : 3u);
        for (std::size_t p = 0; p < done.size(); ++p)
            EXPECT_TRUE(SamePlane(done[p], *expected[p])) << "plane " << p;
        // With bytes held the finished planes no longer read back as these floats. The copies
        // taken in the callback and the saved files cover those rows instead.
        if (!c.savedAsBytes) {
            const FloatPlane* outputs[] = {&only.outputRed(), &only.outputGreen(), &only.outputBlue()};
            for (std::size_t p = 0; p < 3; ++p)
                EXPECT_TRUE(SamePlane(*outputs[p], *expected[p])) << "plane " << p;
        }
        // The run uses up the mask, so its memory is free again when the run ends.
        EXPECT_FALSE(only.HasMask());
        EXPECT_EQ(only.engine().ScratchBytes(), 0u);
        FloatPlane late;
        late.Resize(w, h);
        // A blend needs the originals, and the run has given them up. The late mask is refused
        // with an exception rather than accepted without effect.
        EXPECT_THROW(only.SetMask(std::move(late)), std::logic_error);
        ASSERT_TRUE(after.SaveFile(dir / "after.bmp"));
        ASSERT_TRUE(only.SaveFile(dir / "only.bmp"));
        EXPECT_EQ(ReadBytes(dir / "only.bmp"), ReadBytes(dir / "after.bmp"));
    }
}

// Plane by plane, a run at time step 10 goes unstable exactly where the
// interleaved run does: the earliest iteration at which any plane leaves its
// band, the first such plane on a tie (the same message), and the same count
// kept; nothing is left to save. Fewer iterations stay bounded and save the
// same bytes. Noise diverges within a few iterations, smooth planes later or
// never, so the table puts the first unstable plane first, last and in a tie.
TEST_F(ImageStateTest, OutputsOnlyRunGoesUnstableWhereTheInterleavedRunDoes)
{
    const auto noise = [](std::uint32_t& seed) {
        // Unsigned arithmetic wraps, so the sequence is the same on every platform. The byte comes
        // from the top of the seed because the low bits of such a generator repeat after a short
        // period.
        seed = seed * 1664525u + 1013904223u;
        return std::uint8_t(seed >> 24);
    };
    struct Row {
        const char* name;
        int monochrome;
        std::size_t plane; // the first plane outside its band
        // The table's functions capture the noise generator by reference, so it has to stay
        // declared ahead of the rows and outlive them. The seed is passed in by reference and
        // carries on from pixel to pixel.
        std::function<testing::Rgb(std::int32_t x, std::int32_t y, std::uint32_t& seed)> pixel;
    };
    const Row rows[] = {
        {"noise in every plane", 0, 0,
         [&](std::int32_t, std::int32_t, std::uint32_t& seed) {
             // Values inside braces are worked out from left to right, so red, green and blue draw
             // from the seed in a fixed order. As arguments of a plain function call their order
             // would be open.
             return testing::Rgb{noise(seed), noise(seed), noise(seed)};
         }},
        {"noise in blue alone: found on the last plane", 0, 2,
         [&](std::int32_t x, std::int32_t y, std::uint32_t& seed) {
             // Red is a smooth ramp that stays within a byte, at most 3 * 47 + 39 = 180, and green
             // is flat. A ramp that wrapped would have sharp edges and might go unstable before
             // blue.
             return testing::Rgb{std::uint8_t(3 * x + y), std::uint8_t(100), noise(seed)};
         }},
        {"the same noise in green and blue: the tie goes to green", 0, 1,
         [&](std::int32_t x, std::int32_t, std::uint32_t& seed) {
             // One draw goes to both planes, so green and blue hold equal values and leave their
             // band in the same iteration. The report must then name plane 1, the lower of the
             // two.
             const std::uint8_t n = noise(seed);
             return testing::Rgb{std::uint8_t(5 * x), n, n};
         }},
        {"monochrome", 1, 0,
         [&](std::int32_t, std::int32_t, std::uint32_t& seed) {
             return testing::Rgb{noise(seed), noise(seed), noise(seed)};
         }},
    };
    FilterParameters steep;
    steep.timeStep = 10.0f;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<testing::Rgb> pixels;
        // Starts again for each row, so a row's picture does not depend on the rows before it.
        std::uint32_t seed = 99;
        for (std::int32_t y = 0; y < 40; ++y)
            for (std::int32_t x = 0; x < 48; ++x)
                pixels.push_back(row.pixel(x, y, seed));
        const auto path = MakeBmp("noise.bmp", 48, 40, pixels);
        // Sets everything before the load and hands back the load's result, so that the caller can
        // stop the test if the file was refused.
        const auto prepare = [&](ImageState& s, bool outputsOnly, bool asBytes, std::int32_t iterations) {
            s.SetSaveOnly(true);
            s.SetOutputsOnly(outputsOnly);
            s.SetSavedAsBytes(asBytes);
            s.SetParameters(steep);
            s.SetIterations(iterations);
            s.SetMonochrome(row.monochrome);
            return s.LoadFile(path);
        };
        ImageState interleaved(shell);
        ASSERT_TRUE(prepare(interleaved, false, false, 60));
        const std::int32_t kept = interleaved.RunFilter();
        ASSERT_TRUE(interleaved.unstable().has_value());
        // An instability in the first or second iteration would leave too little to tell the two
        // orders of work apart, so the picture must get through at least two iterations first.
        ASSERT_GT(kept, 1);
        // The reported iteration counts from 1 and is the one that failed, so it is not kept:
        // unstable at iteration 7 means that 6 were completed.
        EXPECT_EQ(kept, interleaved.unstable()->iteration - 1);
        EXPECT_EQ(interleaved.unstable()->plane, row.plane) << "the table's case";
        for (const bool asBytes : {false, true}) {
            SCOPED_TRACE(asBytes ? "held as bytes" : "held as floats");
            ImageState byPlane(shell);
            ASSERT_TRUE(prepare(byPlane, true, asBytes, 60));
            EXPECT_EQ(byPlane.RunFilter(), kept);
            ASSERT_TRUE(byPlane.unstable().has_value());
            EXPECT_EQ(byPlane.unstable()->plane, row.plane);
            EXPECT_EQ(UnstableText(*byPlane.unstable()), UnstableText(*interleaved.unstable()));
            // The planes were filtered in turn, so when blue turns out unstable, red and green are
            // no longer at the last good iteration they would share with it. The interleaved run
            // can step back to a common iteration, and this one cannot.
            EXPECT_FALSE(byPlane.CanSave());

            ImageState bounded(shell), boundedByPlane(shell);
            // Runs exactly the number of iterations that stayed within the band, the longest run
            // of this picture that can still be saved, and compares the two ways of working at
            // that edge.
            ASSERT_TRUE(prepare(bounded, false, false, kept));
            ASSERT_TRUE(prepare(boundedByPlane, true, asBytes, kept));
            EXPECT_EQ(bounded.RunFilter(), kept);
            EXPECT_EQ(boundedByPlane.RunFilter(), kept);
            EXPECT_FALSE(boundedByPlane.unstable().has_value());
            ASSERT_TRUE(bounded.SaveFile(dir / "interleaved.bmp"));
            ASSERT_TRUE(boundedByPlane.SaveFile(dir / "by-plane.bmp"));
            EXPECT_EQ(ReadBytes(dir / "by-plane.bmp"), ReadBytes(dir / "interleaved.bmp"));
        }
    }
}

// An outputs-only run that runs out of memory anywhere has given back
// planes or filtered some only part way: it leaves nothing to save, rather
// than a picture of mixed iterations.
TEST_F(ImageStateTest, OutputsOnlyRunOutOfMemoryLeavesNothingToSave)
{
    // The load comes last, after the switches, and outside the counted part, so the allocations
    // that are failed belong to the run alone.
    const auto prepare = [&](ImageState& s) {
        s.SetSaveOnly(true);
        s.SetOutputsOnly(true);
        s.SetIterations(2);
        LoadPattern(s);
    };
    std::int64_t total = 0;
    {
        ImageState probe(shell);
        prepare(probe);
        // Counting starts when the injector is built, after the state is prepared, and the total
        // is read while it still exists. The run takes the same path each time, so allocation k
        // here is allocation k in the loop below.
        testalloc::Injector count;
        probe.RunFilter();
        total = count.Count();
    }
    ASSERT_GT(total, 0);
    for (std::int64_t k = 0; k < total; ++k) {
        SCOPED_TRACE(::testing::Message() << "allocation " << k);
        ImageState s(shell);
        prepare(s);
        shell.Clear();
        const bool threw = testalloc::FailsWithBadAlloc(k, [&] { s.RunFilter(); });
        // No allocation of this run may be done without: each failure has to reach the caller as
        // std::bad_alloc and not end in a quiet, incomplete result.
        EXPECT_TRUE(threw);
        EXPECT_EQ(shell.cursorDepth, 0);
        EXPECT_FALSE(s.CanSave());
    }
}

TEST_F(ImageStateTest, TitleDropsFolderAndLastExtensionOnly)
{
    // The folder name has a dot as well, so a title cut at the first or last dot of the whole
    // path, without dropping the folder first, would be found out.
    std::filesystem::create_directory(dir / "sub.dir");
    ASSERT_TRUE(state.LoadFile(MakeBmp("sub.dir/holiday.2024.bmp", 1, 1, {{1, 2, 3}})));
    EXPECT_EQ(state.fileTitle(), "holiday.2024");
    // The load goes by the file's content, so a name without an extension still opens, and its
    // title is the whole name.
    ASSERT_TRUE(state.LoadFile(MakeBmp("noext", 1, 1, {{1, 2, 3}})));
    EXPECT_EQ(state.fileTitle(), "noext");
}

TEST_F(ImageStateTest, RunFilterRedrawsOncePerIterationUnderOneWaitCursor)
{
    LoadPattern(state);
    struct Case {
        std::int32_t iterations;
        int redraws;
    };
    // Zero and negative counts make no iteration, yet the cursor still goes on and off once.
    // INT_MIN is there because negating it or counting down from it would overflow.
    for (const Case c : {Case{3, 3}, Case{1, 1}, Case{0, 0}, Case{-1, 0}, Case{INT_MIN, 0}}) {
        SCOPED_TRACE(c.iterations);
        // The load has redrawn without a cursor, so the flag must be reset here or the check below
        // would fail for the load and not for the run.
        shell.Clear();
        state.SetIterations(c.iterations);
        state.RunFilter();
        EXPECT_EQ(shell.Count('R'), c.redraws);
        EXPECT_EQ(shell.Count('B'), 1);
        EXPECT_EQ(shell.Count('E'), 1);
        EXPECT_EQ(shell.Count('T'), 0);
        EXPECT_TRUE(shell.errors.empty());
        EXPECT_FALSE(shell.redrawWithoutCursor);
        const std::string events = shell.Events();
        // The cursor call must come before everything else and its end after everything else, so a
        // slow first iteration or a late redraw is covered too.
        EXPECT_EQ(events.front(), 'B');
        EXPECT_EQ(events.back(), 'E');
    }
    EXPECT_EQ(shell.cursorDepth, 0);
}

TEST_F(ImageStateTest, IterationsAdvanceCurrentAndOutputTogether)
{
    LoadPattern(state);
    // Keeps the loaded planes so that the end can show both halves: the originals (index 0) are
    // unchanged while the outputs (index 6) have moved.
    Snapshot loaded(state);
    state.SetIterations(2);
    int seen = 0;
    // The checks run inside the redraw, where the view would read the state. Looking only after
    // the run would miss a redraw sent before the display was filled.
    shell.onRedraw = [&] {
        ++seen;
        // At the redraw the display already shows this iteration's output.
        ExpectDisplayShowsOutput(state);
        EXPECT_EQ(shell.lastIndex, seen);
        EXPECT_EQ(shell.lastCount, 2);
    };
    state.RunFilter();
    EXPECT_EQ(seen, 2);
    ExpectStagesEqual(state);
    EXPECT_TRUE(SamePlane(state.originalRed(), loaded.planes[0])) << "the filter never writes the originals";
    EXPECT_FALSE(SamePlane(state.outputRed(), loaded.planes[6])) << "the filter changed nothing";

    // Two runs of one iteration equal one run of two.
    shell.onRedraw = nullptr;
    // Reports to the same shell, so the callback has to be gone by now; it would count this
    // state's redraws and check the first one's planes.
    ImageState other(shell);
    LoadPattern(other, "again.bmp");
    // Each call does the default single iteration. The second has to go on from the current
    // planes; starting from the originals again would repeat the first result.
    other.RunFilter();
    other.RunFilter();
    for (std::size_t i = 0; i < 10; ++i)
        EXPECT_TRUE(SamePlane(*Snapshot::Planes(state)[i], *Snapshot::Planes(other)[i])) << "plane " << i;
}

TEST_F(ImageStateTest, MonochromeOutputsAreCopiesAfterEveryIteration)
{
    state.SetMonochrome(1);
    LoadPattern(state);
    state.SetIterations(3);
    int seen = 0;
    // Checked at each redraw, so the copies to green and blue must be in place before the view is
    // repainted and not just when the run ends.
    shell.onRedraw = [&] {
        ++seen;
        EXPECT_TRUE(SamePlane(state.outputGreen(), state.outputRed()));
        EXPECT_TRUE(SamePlane(state.outputBlue(), state.outputRed()));
    };
    state.RunFilter();
    EXPECT_EQ(seen, 3);
    ExpectStagesEqual(state);
}

TEST_F(ImageStateTest, SwitchingMonochromeOnAveragesFilteredPlanesAndOffLeavesGrey)
{
    LoadPattern(state);
    state.SetIterations(2);
    state.RunFilter();
    // Taken after two iterations, when the originals and the current planes differ. An average
    // made from the wrong stage would then give wrong numbers.
    Snapshot filtered(state);
    shell.Clear();

    state.ApplyMonochrome(1);
    EXPECT_EQ(state.monochrome(), 1);
    EXPECT_EQ(shell.Events(), "R");
    // Expected grey computed here from the copies: ((g + r) + b) / 3 in double.
    auto grey = [](const FloatPlane& r, const FloatPlane& g, const FloatPlane& b, std::size_t i) {
        // Adds green and red first, then blue, in double, and rounds once. Another order could
        // round differently in the last bit, and the checks below are exact.
        return static_cast<float>(((double(g.data[i]) + double(r.data[i])) + double(b.data[i])) / 3.0);
    };
    const auto& p = filtered.planes;
    for (std::size_t i = 0; i < state.outputRed().count(); ++i) {
        // Each stage is averaged from its own planes: the originals from indices 0 to 2, the
        // current planes from 3 to 5. The outputs equal the current planes at this point, so they
        // share the expected value.
        const float original = grey(p[0], p[1], p[2], i);
        const float current = grey(p[3], p[4], p[5], i);
        for (const FloatPlane* o : {&state.originalRed(), &state.originalGreen(), &state.originalBlue()})
            ASSERT_EQ(o->data[i], original);
        for (const FloatPlane* c : {&state.currentRed(), &state.currentGreen(), &state.currentBlue(),
                                    &state.outputRed(), &state.outputGreen(), &state.outputBlue()})
            ASSERT_EQ(c->data[i], current) << "the filter's progress must carry over in grey";
    }
    ExpectDisplayShowsOutput(state);

    // Another non-zero value only stores the value.
    Snapshot grey1(state);
    shell.Clear();
    // The picture is already grey, so going from 1 to 7 must neither average it again nor redraw.
    // What counts is whether the value is zero.
    state.ApplyMonochrome(7);
    EXPECT_EQ(state.monochrome(), 7);
    EXPECT_EQ(shell.Events(), "");
    grey1.ExpectSame(state);

    // Off: nothing changes but the switch; colour comes back only with a load.
    state.ApplyMonochrome(0);
    EXPECT_EQ(state.monochrome(), 0);
    EXPECT_EQ(shell.Events(), "");
    grey1.ExpectSame(state);

    // Filtering three equal planes separately gives three equal results.
    state.SetIterations(1);
    state.RunFilter();
    EXPECT_TRUE(SamePlane(state.outputGreen(), state.outputRed()));
    EXPECT_TRUE(SamePlane(state.outputBlue(), state.outputRed()));
    ExpectStagesEqual(state);
}

// The switch is stored and one redraw is asked for even with no picture, so averaging empty planes
// has to be harmless.
TEST_F(ImageStateTest, MonochromeWithoutPictureOnlySwitches)
{
    state.ApplyMonochrome(1);
    EXPECT_EQ(state.monochrome(), 1);
    EXPECT_EQ(shell.Events(), "R");
    EXPECT_FALSE(state.CanSave());
}

TEST_F(ImageStateTest, SaveClampsOutputOnly)
{
    LoadPattern(state);
    // Values the filter can produce: below 0, above 255, fractional.
    for (FloatPlane* p : {&ImageStateProbe::currentRed(state), &ImageStateProbe::outputRed(state)}) {
        // Written to the current and the output plane alike, because the two agree after a run.
        // The save below is then the step that pulls them apart.
        p->at(0, 0) = -3.5f;
        p->at(1, 0) = 260.25f;
        p->at(2, 0) = 254.999f;
    }
    // Brings the display in line with the edited planes. Otherwise it would be out of date before
    // the save, and a refill by the save would be mistaken for the reason it changed.
    state.FillDisplay();
    Snapshot before(state);

    ASSERT_TRUE(state.SaveFile(dir / "first.bmp"));
    // The clamp touches only what lies outside 0 to 255: -3.5 becomes 0 and 260.25 becomes 255,
    // while 254.999 keeps its fraction in the plane.
    EXPECT_EQ(state.outputRed().at(0, 0), 0.0f);
    EXPECT_EQ(state.outputRed().at(1, 0), 255.0f);
    EXPECT_EQ(state.outputRed().at(2, 0), 254.999f);
    EXPECT_EQ(state.currentRed().at(0, 0), -3.5f);
    EXPECT_EQ(state.currentRed().at(1, 0), 260.25f);
    EXPECT_TRUE(SamePlane(state.display(), before.planes[9])) << "save must not refill the display";
    EXPECT_TRUE(SamePlane(state.currentRed(), before.planes[3]));
    EXPECT_EQ(shell.Count('R'), 1) << "only the load redrew";
    EXPECT_TRUE(shell.errors.empty());

    const auto bytes = ReadBytes(dir / "first.bmp");
    // Top-down file: first pixel row at offset 54, blue, green, red.
    ASSERT_GE(bytes.size(), 54u + 9u);
    // A pixel takes three bytes, so the red values of the first three pixels are at 56, 59 and 62.
    // The third was 254.999 and is stored as 254: the fraction is cut off, not rounded up.
    EXPECT_EQ(bytes[54 + 2], 0);
    EXPECT_EQ(bytes[54 + 5], 255);
    EXPECT_EQ(bytes[54 + 8], 254);

    // The outputs are already clamped, so a second save finds nothing to change and must write the
    // same bytes.
    ASSERT_TRUE(state.SaveFile(dir / "second.bmp"));
    EXPECT_EQ(ReadBytes(dir / "second.bmp"), bytes);

    // The next iteration starts from the unclamped current planes.
    ImageState unsaved(shell);
    LoadPattern(unsaved, "unsaved.bmp");
    for (FloatPlane* p : {&ImageStateProbe::currentRed(unsaved), &ImageStateProbe::outputRed(unsaved)}) {
        p->at(0, 0) = -3.5f;
        p->at(1, 0) = 260.25f;
        p->at(2, 0) = 254.999f;
    }
    state.RunFilter();
    unsaved.RunFilter();
    EXPECT_TRUE(SamePlane(state.outputRed(), unsaved.outputRed()));
}

TEST_F(ImageStateTest, FailedSaveShowsMessageAndKeepsClamp)
{
    LoadPattern(state);
    // Only the output is changed, since that is the plane a save clamps and writes.
    ImageStateProbe::outputRed(state).at(0, 0) = 999.0f;
    EXPECT_FALSE(state.SaveFile(dir / "missing-folder" / "out.bmp"));
    ASSERT_EQ(shell.errors.size(), 1u);
    // The status text first, then the file and the system's reason.
    EXPECT_EQ(shell.errors[0], "Cannot open file\n" + (dir / "missing-folder" / "out.bmp").string() +
                                   ": cannot write: No such file or directory");
    // The clamp is done before the file is opened, so it stays in place although nothing was
    // written.
    EXPECT_EQ(state.outputRed().at(0, 0), 255.0f);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing-folder"));
}

TEST_F(ImageStateTest, FailedReadLeavesPreviousPicture)
{
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes; // empty: the file does not exist
        const char* message;              // the status text; a reason follows for a missing file
    };
    const auto good = BmpBytes(3, 2, PatternPixels(3, 2));
    std::vector<unsigned char> notBmp(good);
    // Breaks the first byte of the file's signature and leaves the rest valid, so the signature
    // check must be what refuses it.
    notBmp[0] = 'X';
    // A row of 3 pixels is 9 bytes padded to 12. Taking 5 bytes off the end removes the 3 padding
    // bytes and 2 bytes of real pixels, so the cut cannot be taken for missing padding.
    std::vector<unsigned char> truncated(good.begin(), good.end() - 5); // ends inside the last row's pixels
    // The file header of a BMP is 14 bytes. A file of 13 fails inside it, and one of 14 gets past
    // it and fails at the info header that follows, which gives the two different messages.
    const std::vector<Case> cases = {
        {"missing", {}, "Cannot open file"},
        {"short header", std::vector<unsigned char>(good.begin(), good.begin() + 13), "Cannot read file header"},
        {"not bmp", notBmp, "Not bmp file"},
        {"short info", std::vector<unsigned char>(good.begin(), good.begin() + 14), "Cannot read file info"},
        {"32-bit", BmpBytes(3, 2, PatternPixels(3, 2), 32), "Not 24-bit uncompressed file"},
        {"compressed", BmpBytes(3, 2, PatternPixels(3, 2), 24, 3), "Not 24-bit uncompressed file"},
        {"truncated pixels", truncated, "Cannot read pixels"},
        // Same size as the loaded picture: the reader would reuse its planes.
        {"truncated same size", std::vector<unsigned char>(good.begin(), good.end() - 5), "Cannot read pixels"},
    };
    for (bool mono : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (mono ? " mono" : " colour"));
            ImageState s(shell);
            s.SetMonochrome(mono);
            // The name is compared as a std::string because comparing two char pointers would
            // compare addresses. The previous picture has the same size in that one case and
            // another size in the rest.
            const auto previous = c.name == std::string("truncated same size")
                                      ? MakeBmp("before.bmp", 3, 2, PatternPixels(3, 2))
                                      : MakeBmp("before.bmp", 4, 3, PatternPixels(4, 3));
            ASSERT_TRUE(s.LoadFile(previous));
            // Moves the current planes away from the originals, so a failed load that put the
            // previous picture back from its originals would be noticed.
            s.RunFilter();
            Snapshot before(s);
            shell.Clear();

            const auto path = dir / (std::string(c.name) + ".bmp");
            if (!c.bytes.empty())
                WriteBytes(path, c.bytes);
            EXPECT_FALSE(s.LoadFile(path));
            ASSERT_EQ(shell.errors.size(), 1u);
            const std::string reason = c.bytes.empty() ? ": cannot read: No such file or directory" : "";
            // The inner brackets are needed: they make a std::string first, since a char pointer
            // and a string literal cannot be added.
            EXPECT_EQ(shell.errors[0], c.message + ("\n" + path.string()) + reason);
            EXPECT_EQ(shell.Events(), "M") << "no title update, no redraw";
            // Includes the title and both capability flags, so a load that failed late must not
            // have changed those either.
            before.ExpectSame(s);
            EXPECT_TRUE(s.CanFilter());
        }
    }
}

TEST_F(ImageStateTest, EmptyPictureLoadsWithTitleButNothingToSaveOrFilter)
{
    LoadPattern(state);
    // No width, a negative width and no height each count as an empty picture and not as an error.
    // The load succeeds and replaces the previous picture, whose planes must be gone.
    for (const auto& [width, height] : {std::pair{0, 5}, std::pair{-3, 5}, std::pair{4, 0}}) {
        SCOPED_TRACE(::testing::Message() << width << "x" << height);
        shell.Clear();
        ASSERT_TRUE(state.LoadFile(MakeBmp("empty.bmp", width, height, {})));
        EXPECT_EQ(state.fileTitle(), "empty");
        EXPECT_EQ(shell.Events(), "TR");
        EXPECT_FALSE(state.CanSave());
        EXPECT_FALSE(state.CanFilter());
        for (const FloatPlane* p : Snapshot::Planes(state))
            EXPECT_TRUE(p->empty());
        // Filter with no picture: the cursor, and nothing else.
        shell.Clear();
        state.SetIterations(2);
        state.RunFilter();
        EXPECT_EQ(shell.Events(), "BE");
    }
}

TEST_F(ImageStateTest, CanFilterNeedsOriginalPlanes)
{
    // Fills the output through the probe and leaves the originals empty, a state no load produces.
    // It shows that saving depends on the output and filtering on the originals as well.
    ImageStateProbe::outputRed(state).Resize(2, 2);
    EXPECT_TRUE(state.CanSave());
    EXPECT_FALSE(state.CanFilter());
    ImageStateProbe::originalRed(state).Resize(2, 2);
    EXPECT_TRUE(state.CanFilter());
}

TEST_F(ImageStateTest, EnormousHeaderFailsLoadWithoutTouchingPicture)
{
    LoadPattern(state);
    Snapshot before(state);
    shell.Clear();
    // Sizes whose storage cannot be represented, or cannot exist: refused
    // from the header with the size declared, one message, nothing redrawn.
    for (const auto& [width, height] :
         {std::pair{INT32_MAX, INT32_MAX}, std::pair{1 << 30, -(1 << 30)}, std::pair{1, INT32_MIN}}) {
        SCOPED_TRACE(::testing::Message() << width << "x" << height);
        const auto path = dir / "huge.bmp";
        auto bytes = BmpBytes(0, 0, {});
        // Puts width and height into the info header at offsets 18 and 22, lowest byte first:
        // INT32_MAX becomes FF FF FF 7F. The shift is made on an unsigned value so that negative
        // heights are cut into bytes cleanly.
        for (int i = 0; i < 4; ++i) {
            bytes[18 + i] = std::uint8_t(std::uint32_t(width) >> (8 * i));
            bytes[22 + i] = std::uint8_t(std::uint32_t(height) >> (8 * i));
        }
        // The file ends after its headers. The message must therefore come from the declared size
        // and not from missing pixels, and no plane of that size may be asked for first.
        WriteBytes(path, bytes);
        shell.Clear();
        EXPECT_FALSE(state.LoadFile(path));
        before.ExpectSame(state);
        ASSERT_EQ(shell.errors.size(), 1u);
        // Widened to 64 bits before the sign is dropped, because INT32_MIN has no positive
        // counterpart in 32 bits. The text then reads 2147483648.
        const std::string declared = std::to_string(width) + " x " + std::to_string(std::abs(std::int64_t(height)));
        // Looking backwards from position 0 can match only at the very start, so this checks the
        // beginning of the message and leaves its ending open.
        EXPECT_EQ(shell.errors[0].rfind("Cannot read " + path.string() + ": it declares " + declared + " pixels", 0),
                  0u)
            << shell.errors[0];
        EXPECT_EQ(shell.Events(), "M") << "no title update, no redraw";
    }
}

// Every allocation that LoadFile makes, failed in turn.
TEST_F(ImageStateTest, AllocationFailureAnywhereInLoadKeepsPreviousPicture)
{
    // Another size than the 7 x 5 pattern, so a partly taken-over picture would show in the plane
    // sizes as well as in the values.
    const auto next = MakeBmp("next.bmp", 6, 4, PatternPixels(6, 4));
    std::int64_t total = 0;
    {
        ImageState probe(shell);
        // Counted on an empty state in colour. The total is then used for monochrome and for a
        // state that holds a picture, and each allocation up to it must fail there too.
        testalloc::Injector count;
        ASSERT_TRUE(probe.LoadFile(next));
        total = count.Count();
    }
    ASSERT_GT(total, 0);
    for (bool mono : {false, true})
        for (std::int64_t k = 0; k < total; ++k) {
            SCOPED_TRACE(::testing::Message() << "allocation " << k << (mono ? " mono" : " colour"));
            ImageState s(shell);
            s.SetMonochrome(mono);
            LoadPattern(s);
            s.RunFilter();
            Snapshot before(s);
            shell.Clear();
            const bool threw = testalloc::FailsWithBadAlloc(k, [&] { s.LoadFile(next); });
            ASSERT_TRUE(threw);
            // Running out of memory leaves LoadFile as an exception and not through the shell: no
            // message, no title and no redraw.
            EXPECT_EQ(shell.Events(), "");
            before.ExpectSame(s);
        }
}

// Every allocation that a filter iteration makes, failed in turn: the
// cursor comes back, the output planes hold the last completed iteration,
// and the next Filter command goes on as if nothing had happened.
TEST_F(ImageStateTest, AllocationFailureInFilterKeepsPictureConsistent)
{
    for (bool mono : {false, true}) {
        SCOPED_TRACE(mono ? "mono" : "colour");
        // References: the picture after 0, 1, 2 and 3 clean iterations.
        std::vector<Snapshot> reference;
        std::int64_t total = 0;
        {
            ImageState clean(shell);
            clean.SetMonochrome(mono);
            LoadPattern(clean);
            // Stored before the first run, so that the index of a reference equals its number of
            // completed iterations.
            reference.emplace_back(clean);
            for (int i = 0; i < 3; ++i) {
                clean.RunFilter();
                reference.emplace_back(clean);
            }
        }
        {
            // Allocations of two iterations on a fresh state (the second reuses
            // the workspace planes of the first).
            ImageState probe(shell);
            probe.SetMonochrome(mono);
            LoadPattern(probe);
            // Two iterations, so that a failure can also strike when one iteration is already
            // complete and has to be kept.
            probe.SetIterations(2);
            testalloc::Injector count;
            probe.RunFilter();
            total = count.Count();
        }
        ASSERT_GT(total, 0);

        int failedInFirst = 0, failedInSecond = 0;
        for (std::int64_t k = 0; k < total; ++k) {
            SCOPED_TRACE(::testing::Message() << "allocation " << k);
            ImageState s(shell);
            s.SetMonochrome(mono);
            LoadPattern(s);
            s.SetIterations(2);
            shell.Clear();
            const bool threw = testalloc::FailsWithBadAlloc(k, [&] { s.RunFilter(); });
            ASSERT_TRUE(threw);
            EXPECT_EQ(shell.Count('B'), 1);
            EXPECT_EQ(shell.Count('E'), 1);
            EXPECT_EQ(shell.cursorDepth, 0);
            // Each completed iteration redraws once, so the number of redraws says which reference
            // the planes must match.
            const int done = shell.Count('R');
            (done == 0 ? failedInFirst : failedInSecond)++;
            // Two redraws would mean that both iterations were completed, which does not go with
            // the exception just seen. It also keeps the index below within the references.
            ASSERT_LE(done, 1);
            // Every plane as after `done` clean iterations; the originals untouched.
            reference[std::size_t(done)].ExpectSame(s);

            // The next Filter command works.
            s.SetIterations(1);
            // Reference done + 1 must be reached in one step, which shows that the failure left
            // nothing half-written in the planes or in the engine's work space.
            s.RunFilter();
            reference[std::size_t(done) + 1].ExpectSame(s);
        }
        // Both kinds must occur. If the allocations all fell in the first iteration, the case with
        // one iteration to keep would go untested.
        EXPECT_GT(failedInFirst, 0);
        EXPECT_GT(failedInSecond, 0);
    }
}

TEST(AverageToGreyTest, SumsGreenRedBlueInDouble)
{
    FloatPlane r, g, b;
    for (FloatPlane* p : {&r, &g, &b})
        p->Resize(3, 1);
    // Values whose float sum in another order or precision would differ.
    const float rv[] = {1.0f, 16777216.0f, 0.1f};
    // The middle values are chosen for precision: 16777216 is 2 to the 24th, where a float can no
    // longer add 1. A float sum would stay at 16777216, while double gives 16777218.
    const float gv[] = {2.0f, 1.0f, 0.2f};
    const float bv[] = {4.0f, 1.0f, 0.3f};
    for (int i = 0; i < 3; ++i) {
        r.data[i] = rv[i];
        g.data[i] = gv[i];
        b.data[i] = bv[i];
    }
    // Works in place: the three planes are inputs and outputs at once, so the expected values are
    // computed from the arrays and not from the planes.
    AverageToGrey(r, g, b);
    for (int i = 0; i < 3; ++i) {
        const float expected = static_cast<float>(((double(gv[i]) + double(rv[i])) + double(bv[i])) / 3.0);
        EXPECT_EQ(r.data[i], expected);
        EXPECT_EQ(g.data[i], expected);
        EXPECT_EQ(b.data[i], expected);
    }
    // Exactly 5592406. The float sum would have led to about 5592405.3, which the loop above could
    // miss if its own formula were changed along with the code.
    EXPECT_EQ(r.data[1], static_cast<float>(16777218.0 / 3.0));
}

} // namespace
} // namespace sorvane

namespace sorvane {
namespace {

// The window's lean state (no display buffer, the current planes held in the
// outputs while they agree) against the plain one, through the same steps:
// every plane, the clamp flag and the display agree bit for bit.
TEST_F(ImageStateTest, ALeanStateReadsAsThePlainOneThroughRunsSavesMasksAndExchanges)
{
    using P = ImageStateProbe;
    RecordingShell leanShell;
    ImageState plain(shell), lean(leanShell);
    // Both switches are set before the load, so the lean state shares its planes from the start
    // and does not have to give any up later.
    lean.SetKeepDisplay(false);
    lean.SetShareCurrent(true);
    const auto same = [&](const char* step) {
        const auto planes = [](ImageState& s) {
            return std::array<const FloatPlane*, 9>{&s.originalRed(), &s.originalGreen(), &s.originalBlue(),
                                                    &s.currentRed(),  &s.currentGreen(),  &s.currentBlue(),
                                                    &s.outputRed(),   &s.outputGreen(),   &s.outputBlue()};
        };
        const auto a = planes(plain), b = planes(lean);
        for (std::size_t i = 0; i < a.size(); ++i)
            EXPECT_TRUE(SamePlane(*a[i], *b[i])) << step << ", plane " << i;
        EXPECT_EQ(plain.OutputClamped(), lean.OutputClamped()) << step;
        // Brings the plain display up to date first. The lean state builds its own from the
        // outputs at the moment it is asked, so a stale one would differ.
        plain.FillDisplay(); // (a save and the probe leave it as it was)
        EXPECT_TRUE(SamePlane(plain.display(), lean.ProduceDisplay())) << step;
        // What ProduceDisplay builds is handed out and not kept, so the state's own display stays
        // empty afterwards.
        EXPECT_TRUE(lean.display().empty()) << step;
    };
    // Compares addresses, not values: equal contents in two buffers would mean that the memory is
    // not saved.
    const auto shared = [&] { return lean.currentRed().data.get() == lean.outputRed().data.get(); };
    // Runs a step on the plain state and then on the lean one. A fatal check inside a step leaves
    // that step only, and the comparison after it still runs.
    const auto both = [&](const std::function<void(ImageState&)>& step) {
        step(plain);
        step(lean);
    };

    const auto path = MakeBmp("lean.bmp", 9, 6, PatternPixels(9, 6));
    both([&](ImageState& s) { ASSERT_TRUE(s.LoadFile(path)); });
    same("loaded");
    EXPECT_TRUE(shared());
    EXPECT_EQ(lean.originalRed().data.get(), lean.outputRed().data.get()) << "one set of planes";

    // Made grey straight after loading, and taken back as Undo does.
    PlaneSet colourPlain = plain.CopyCurrent(), colourLean = lean.CopyCurrent();
    PlaneSet colourOriginalsPlain = plain.CopyOriginals(), colourOriginalsLean = lean.CopyOriginals();
    both([](ImageState& s) { s.ApplyMonochrome(1); });
    same("grey");
    // Holding 0 rather than being empty, it makes the exchange set the monochrome switch as well,
    // so undoing the grey brings back the colours and the switch together.
    std::optional<std::int32_t> plainSwitch = 0, leanSwitch = 0;
    plain.Exchange(colourPlain, &colourOriginalsPlain, plainSwitch, false);
    lean.Exchange(colourLean, &colourOriginalsLean, leanSwitch, false);
    same("grey undone");
    EXPECT_EQ(lean.monochrome(), 0);
    EXPECT_TRUE(shared());
    // The loaded colour picture, copied before the run so that the undo further down has something
    // to return to.
    PlaneSet loadedPlain = plain.CopyCurrent(), loadedLean = lean.CopyCurrent();

    both([](ImageState& s) {
        s.SetIterations(2);
        s.RunFilter();
    });
    same("filtered");
    EXPECT_TRUE(shared()) << "joined again after the run";

    // As if the filter overshot; a BMP save clamps the outputs alone.
    both([](ImageState& s) {
        // In the lean state this reaches the current planes too, because they are held in the
        // outputs.
        P::outputRed(s).at(2, 3) = 300.0f;
        P::outputBlue(s).at(0, 0) = -4.0f;
        // The probe shows the field itself, which is empty in the lean state while it shares.
        // Writing to it would be out of bounds, so only a state with current planes of its own is
        // edited here.
        if (!P::currentRed(s).empty()) {
            P::currentRed(s).at(2, 3) = 300.0f;
            P::currentBlue(s).at(0, 0) = -4.0f;
        }
    });
    both([&](ImageState& s) { ASSERT_TRUE(s.SaveFile(dir / "saved.bmp")); });
    same("saved, clamped");
    // Clamping in place would have changed the current planes along with the outputs. The lean
    // state must part them first, so 300 survives in one while the other holds 255.
    EXPECT_EQ(lean.currentRed().at(2, 3), 300.0f);
    EXPECT_FALSE(shared());

    // Undo to the loaded picture, and back to the clamped one.
    PlaneSet filteredPlain = plain.CopyCurrent(), filteredLean = lean.CopyCurrent();
    // Empty, so these exchanges leave the monochrome switch alone; the null pointer beside it does
    // the same for the originals.
    std::optional<std::int32_t> none;
    plain.Exchange(loadedPlain, nullptr, none, false);
    lean.Exchange(loadedLean, nullptr, none, false);
    same("undone");
    EXPECT_TRUE(shared());
    plain.Exchange(filteredPlain, nullptr, none, true);
    lean.Exchange(filteredLean, nullptr, none, true);
    same("redone, clamped");

    // A mask, a brush dab, the mask cleared.
    FloatPlane mask;
    mask.Resize(9, 6);
    // Runs through 0, 0.25, 0.5, 0.75 and 1. The width of 9 is no multiple of 5, so the steps
    // shift from row to row and each colour meets different strengths.
    for (std::size_t i = 0; i < mask.count(); ++i)
        mask.data[i] = float(i % 5) / 4.0f;
    both([&](ImageState& s) {
        // SetMask takes its plane over, so each state is given a copy of its own.
        FloatPlane m;
        m.CopyFrom(mask);
        s.SetMask(std::move(m));
    });
    same("masked");
    // The change is made inside the area passed with it, so blending that area again is enough to
    // bring the outputs up to date.
    both([](ImageState& s) { s.EditMask(1, 1, 4, 3, [](FloatPlane& m) { m.at(2, 2) = 1.0f; }); });
    same("dabbed");
    both([](ImageState& s) { s.RunFilter(); });
    same("filtered under the mask");
    // An empty plane takes the mask away. The outputs go back to the unblended result, equal the
    // current planes again and can share with them.
    both([](ImageState& s) { s.SetMask(FloatPlane()); });
    same("mask cleared");
    EXPECT_TRUE(shared());

    both([](ImageState& s) { s.ApplyMonochrome(1); });
    same("monochrome");
}

// The window's first run of a picture starts from its originals, without
// current planes of its own, and its last iteration is not copied: every
// way a run ends (kept, stopped, unstable in its first iteration or a later
// one, out of memory anywhere) leaves the planes the plain state has, and
// the next run goes on from there alike.
TEST_F(ImageStateTest, ALeanFirstRunEndsAsThePlainOneHoweverItEnds)
{
    using P = ImageStateProbe;
    std::vector<testing::Rgb> pixels;
    std::uint32_t seed = 7;
    for (int i = 0; i < 48 * 40; ++i) {
        const auto next = [&] {
            seed = seed * 1664525u + 1013904223u;
            return std::uint8_t(seed >> 24);
        };
        // Braces fix the order of the three draws, so the picture is the same in each run of the
        // test.
        pixels.push_back({next(), next(), next()});
    }
    const auto path = MakeBmp("noise.bmp", 48, 40, pixels);
    const auto lean = [](ImageState& s) {
        s.SetKeepDisplay(false);
        s.SetShareCurrent(true);
    };
    const auto prepare = [&](ImageState& s, int monochrome, float timeStep, std::int32_t iterations) {
        FilterParameters parameters;
        parameters.timeStep = timeStep;
        s.SetParameters(parameters);
        s.SetIterations(iterations);
        s.SetMonochrome(monochrome);
        return s.LoadFile(path);
    };
    // The plain state is const here, so its display is compared just as the run left it and is not
    // filled again first.
    const auto expectSame = [](const ImageState& plain, ImageState& lean) {
        const auto planes = [](const ImageState& s) {
            return std::array<const FloatPlane*, 9>{&s.originalRed(), &s.originalGreen(), &s.originalBlue(),
                                                    &s.currentRed(),  &s.currentGreen(),  &s.currentBlue(),
                                                    &s.outputRed(),   &s.outputGreen(),   &s.outputBlue()};
        };
        const auto a = planes(plain), b = planes(lean);
        for (std::size_t i = 0; i < a.size(); ++i)
            EXPECT_TRUE(SamePlane(*a[i], *b[i])) << "plane " << i;
        EXPECT_TRUE(SamePlane(plain.display(), lean.ProduceDisplay()));
        EXPECT_EQ(lean.currentRed().data.get(), lean.outputRed().data.get()) << "current planes held in the outputs";
    };

    struct Row {
        const char* name;
        int monochrome;
        float timeStep;
        std::int32_t iterations;
        std::int32_t stopAfter; // 0: no stop
        // The value -1 stands for a count the table does not fix; the test then asks only that
        // more than one iteration was kept.
        std::int32_t kept;
        bool unstable;
    };
    const Row rows[] = {
        {"one iteration", 0, 5.0f, 1, 0, 1, false},
        {"three iterations", 0, 5.0f, 3, 0, 3, false},
        {"grey, two iterations", 1, 5.0f, 2, 0, 2, false},
        {"stopped after the first of three", 0, 5.0f, 3, 1, 1, false},
        {"grey, stopped after the first of three", 1, 5.0f, 3, 1, 1, false},
        {"unstable in its first iteration", 0, 1e6f, 3, 0, 0, true},
        {"grey, unstable in its first iteration", 1, 1e6f, 3, 0, 0, true},
        {"unstable later", 0, 10.0f, 60, 0, -1, true},
        {"grey, unstable later", 1, 10.0f, 60, 0, -1, true},
    };
    for (const Row& row : rows) {
        // Each row runs with the planes still shared when the run starts and again with them
        // parted beforehand. Both ways must end alike.
        for (const bool separatedFirst : {false, true}) {
            SCOPED_TRACE(::testing::Message() << row.name << (separatedFirst ? ", apart before the run" : ""));
            ImageState plain(shell), leanState(shell);
            lean(leanState);
            ASSERT_TRUE(prepare(plain, row.monochrome, row.timeStep, row.iterations));
            ASSERT_TRUE(prepare(leanState, row.monochrome, row.timeStep, row.iterations));
            if (separatedFirst)
                leanState.SeparateForRun(); // as the window does before its worker runs
            const auto run = [&](ImageState& s) {
                // Belongs to this one run and outlives the call that reads it, so a stop asked for
                // in one run cannot carry over to the next.
                std::atomic<bool> stop{false};
                FilterRunControl control;
                control.stop = &stop;
                control.iterationDone = [&](std::int32_t done, std::int32_t) {
                    // The count starts at 1, so a stopAfter of 0 matches nothing. With 1 the flag
                    // goes up during the first callback, and the run ends with one of its three
                    // iterations kept.
                    if (done == row.stopAfter)
                        stop = true;
                    // A lean run of one iteration copies its outputs nowhere.
                    if (&s == &leanState && row.iterations == 1) {
                        // Looks at the field itself through the probe. The accessor would show the
                        // outputs while the two are shared and so hide whether a copy had been
                        // made.
                        EXPECT_TRUE(P::currentRed(s).empty() && P::currentBlue(s).empty());
                    }
                };
                return s.RunFilter(control);
            };
            const std::int32_t kept = run(plain);
            if (row.kept >= 0)
                EXPECT_EQ(kept, row.kept) << "the table's case";
            else
                EXPECT_GT(kept, 1) << "the table's case";
            EXPECT_EQ(plain.unstable().has_value(), row.unstable) << "the table's case";
            EXPECT_EQ(run(leanState), kept);
            ASSERT_EQ(leanState.unstable().has_value(), row.unstable);
            if (row.unstable) {
                EXPECT_EQ(UnstableText(*leanState.unstable()), UnstableText(*plain.unstable()));
            }
            expectSame(plain, leanState);

            // Default parameters replace the steep time step, so the run that follows completes
            // both iterations even in the rows that went unstable.
            FilterParameters gentle;
            plain.SetParameters(gentle);
            leanState.SetParameters(gentle);
            plain.SetIterations(2);
            leanState.SetIterations(2);
            EXPECT_EQ(plain.RunFilter(), 2);
            EXPECT_EQ(leanState.RunFilter(), 2);
            expectSame(plain, leanState);
        }
    }
}

// A first run of the lean state that runs out of memory anywhere leaves
// every plane as after the iterations it completed.
TEST_F(ImageStateTest, ALeanFirstRunOutOfMemoryKeepsItsCompletedIterations)
{
    for (bool mono : {false, true}) {
        SCOPED_TRACE(mono ? "mono" : "colour");
        const auto lean = [&](ImageState& s) {
            s.SetKeepDisplay(false);
            s.SetShareCurrent(true);
            s.SetMonochrome(mono);
            LoadPattern(s);
        };
        std::vector<PlaneSet> reference;
        {
            ImageState clean(shell);
            clean.SetMonochrome(mono);
            LoadPattern(clean);
            for (int i = 0; i < 3; ++i) {
                // Copied before each run, so entry 0 is the loaded picture and entry 2 has two
                // iterations. Three entries are enough, as a failed run completes at most one and
                // the check then takes one more.
                reference.push_back(clean.CopyCurrent());
                clean.RunFilter();
            }
        }
        std::int64_t total = 0;
        {
            ImageState probe(shell);
            lean(probe);
            probe.SetIterations(2);
            testalloc::Injector count;
            probe.RunFilter();
            total = count.Count();
        }
        ASSERT_GT(total, 0);
        int failedInFirst = 0, failedInSecond = 0;
        for (std::int64_t k = 0; k < total; ++k) {
            SCOPED_TRACE(::testing::Message() << "allocation " << k);
            ImageState s(shell);
            lean(s);
            s.SetIterations(2);
            shell.Clear();
            if (!testalloc::FailsWithBadAlloc(k, [&] { s.RunFilter(); }))
                continue; // (an allocation the run may do without)
            // The lean state redraws once for each completed iteration even though it keeps no
            // display, so the count still tells how far the run got.
            const int done = shell.Count('R');
            ASSERT_LE(done, 1);
            (done == 0 ? failedInFirst : failedInSecond)++;
            const PlaneSet& expected = reference[std::size_t(done)];
            for (const FloatPlane* p : {&s.currentRed(), &s.outputRed()})
                EXPECT_TRUE(SamePlane(*p, expected.red));
            for (const FloatPlane* p : {&s.currentGreen(), &s.outputGreen()})
                EXPECT_TRUE(SamePlane(*p, expected.green));
            for (const FloatPlane* p : {&s.currentBlue(), &s.outputBlue()})
                EXPECT_TRUE(SamePlane(*p, expected.blue));
            // The copy of the current planes made right after the load equals the originals, so
            // entry 0 serves for both.
            EXPECT_TRUE(SamePlane(s.originalRed(), reference[0].red));
            s.SetIterations(1);
            s.RunFilter();
            // One more iteration must land on the next reference, which shows that the current
            // planes were still right whether or not they were shared when the memory ran out.
            EXPECT_TRUE(SamePlane(s.outputRed(), reference[std::size_t(done) + 1].red));
            EXPECT_TRUE(SamePlane(s.currentBlue(), reference[std::size_t(done) + 1].blue));
        }
        // The loop skips an allocation whose failure the run survives. Without these two checks it
        // could skip them all and pass without having tested anything.
        EXPECT_GT(failedInFirst, 0);
        EXPECT_GT(failedInSecond, 0);
    }
}

} // namespace
} // namespace sorvane
