// Regression guard for the whole filter step. The hashes below were recorded
// from the plain implementation of the stages; every later version (faster
// kernels, other layouts) must reproduce every output bit, so a mismatch here
// is a change of results, never a reason to re-record.

#include "filter/FilterEngine.h"
#include "reference/DiffusionTensor.h"
#include "reference/SemiImplicitStep.h"
#include "reference/StructureTensor.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

using namespace sorvane;

namespace {

FloatPlane Gradient7x5()
{
    // A ramp in both directions with a step of 90 between columns 3 and 4.
    FloatPlane p;
    p.Resize(7, 5);
    for (std::int32_t y = 0; y < 5; ++y)
        for (std::int32_t x = 0; x < 7; ++x)
            p.at(x, y) = 12.5f * float(x) + 3.25f * float(y) + (x >= 4 ? 90.0f : 0.0f);
    return p;
}

FloatPlane Single1x1()
{
    FloatPlane p;
    p.Resize(1, 1);
    p.data[0] = 42.5f;
    return p;
}

FloatPlane Tall2x9()
{
    FloatPlane p;
    p.Resize(2, 9);
    for (std::int32_t y = 0; y < 9; ++y)
        for (std::int32_t x = 0; x < 2; ++x)
            p.at(x, y) = float((x * 37 + y * 11) % 23) * 9.5f + 0.25f * float(y);
    return p;
}

FloatPlane Wide9x2()
{
    FloatPlane p;
    p.Resize(9, 2);
    for (std::int32_t y = 0; y < 2; ++y)
        for (std::int32_t x = 0; x < 9; ++x)
            p.at(x, y) = float((x * 17 + y * 29) % 19) * 11.0f + 0.5f * float(x);
    return p;
}

FloatPlane Gentle16x12()
{
    // Contrast near the default isotropy, so that both branches of the
    // cross-edge diffusivity are taken. Every sample is exact in float, so
    // the picture does not depend on how this expression is compiled.
    FloatPlane p;
    p.Resize(16, 12);
    for (std::int32_t y = 0; y < 12; ++y)
        for (std::int32_t x = 0; x < 16; ++x)
            p.at(x, y) = float(102400 + 768 * x - 410 * y + 31 * x * y + 102 * ((x * 7 + y * 13) % 5)) / 1024.0f;
    return p;
}

FloatPlane Blocks12x10()
{
    // Flat areas wide enough to hold flat points (zero structure tensor),
    // beside a few sharp block edges.
    FloatPlane p;
    p.Resize(12, 10);
    for (std::int32_t y = 0; y < 10; ++y)
        for (std::int32_t x = 0; x < 12; ++x)
            p.at(x, y) = x < 6 ? (y < 5 ? 20.0f : 180.5f) : (y < 3 ? 64.25f : 120.0f);
    return p;
}

FloatPlane Noise64x48()
{
    // Linear congruential generator: samples in [0, 256) with all 24 bits of
    // the mantissa in use, so that products and sums really round.
    std::uint32_t state = 20240611u;
    FloatPlane p;
    p.Resize(64, 48);
    for (std::size_t i = 0; i < p.count(); ++i) {
        state = state * 1664525u + 1013904223u;
        p.data[i] = float(state >> 8) / 65536.0f;
    }
    return p;
}

using Parameters = FilterParameters;

Parameters Defaults()
{
    return {};
}
Parameters SpaceControlOff()
{
    Parameters p;
    p.spaceControl = false;
    return p;
}
Parameters SmallIsotropy()
{
    Parameters p;
    p.isotropy = 0.05f;
    return p;
}
Parameters LargeIsotropy()
{
    Parameters p;
    p.isotropy = 2000.0f;
    return p;
}
Parameters LargeTimeStep()
{
    Parameters p;
    p.timeStep = 37.3f; // not a power of two: the mixed term's factor rounds
    return p;
}
Parameters TinyThreshold()
{
    Parameters p;
    p.threshold = 0.001f;
    return p;
}

constexpr int kIterations = 4;

// FNV-1a, 64 bits, over bytes fed in a fixed (little-endian) order.
struct Fnv1a64 {
    std::uint64_t h = 14695981039346656037ull;
    void Byte(std::uint8_t b)
    {
        h ^= b;
        h *= 1099511628211ull;
    }
    void Word(std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            Byte(std::uint8_t(v >> (8 * i)));
    }
    void Plane(const FloatPlane& p)
    {
        Word(std::uint32_t(p.width));
        Word(std::uint32_t(p.height));
        for (std::size_t i = 0; i < p.count(); ++i) {
            std::uint32_t bits;
            std::memcpy(&bits, &p.data[i], sizeof bits);
            Word(bits);
        }
    }
};

// One filter step on a plane: the three stages in turn, or the fused step
// the image state runs.
enum class Step { Stages, Fused };

// Runs the filter loop on one plane as the image state does, hashing the
// output of every iteration.
std::uint64_t RunAndHash(const FloatPlane& original, const Parameters& params, Step step = Step::Stages)
{
    FilterWorkspace ws;
    ws.parameters = params;
    FilterEngine engine;
    FloatPlane current, output;
    current.CopyFrom(original);
    Fnv1a64 hash;
    for (int i = 0; i < kIterations; ++i) {
        if (step == Step::Fused) {
            engine.FilterStep(original, current, output, ws);
        } else {
            ComputeStructureTensor(current, ws);
            ComputeDiffusionTensor(original, ws, current);
            SemiImplicitStep(output, current, ws);
        }
        hash.Plane(output);
        current.CopyFrom(output);
    }
    return hash.h;
}

struct Golden {
    const char* picture;
    FloatPlane (*makePicture)();
    const char* parameters;
    Parameters (*makeParameters)();
    std::uint64_t hash;
};

// clang-format off
const Golden kGolden[] = {
    {"gradient 7x5", Gradient7x5, "defaults",          Defaults,        0x1266fccde853a4d5ull},
    {"gradient 7x5", Gradient7x5, "space control off", SpaceControlOff, 0x63537446a192656cull},
    {"gradient 7x5", Gradient7x5, "small isotropy",    SmallIsotropy,   0x1266fccde853a4d5ull},
    {"gradient 7x5", Gradient7x5, "large isotropy",    LargeIsotropy,   0xb405c6dc46f789dbull},
    {"gradient 7x5", Gradient7x5, "large time step",   LargeTimeStep,   0xd5f2a8210ad17d36ull},
    {"gradient 7x5", Gradient7x5, "tiny threshold",    TinyThreshold,   0xaac1b6e3a37a046dull},
    {"single 1x1",   Single1x1,   "defaults",          Defaults,        0x72017d9301890265ull},
    {"single 1x1",   Single1x1,   "space control off", SpaceControlOff, 0x72017d9301890265ull},
    {"single 1x1",   Single1x1,   "small isotropy",    SmallIsotropy,   0x72017d9301890265ull},
    {"single 1x1",   Single1x1,   "large isotropy",    LargeIsotropy,   0x72017d9301890265ull},
    {"single 1x1",   Single1x1,   "large time step",   LargeTimeStep,   0x72017d9301890265ull},
    {"single 1x1",   Single1x1,   "tiny threshold",    TinyThreshold,   0x72017d9301890265ull},
    {"tall 2x9",     Tall2x9,     "defaults",          Defaults,        0x7dc253c17c3ed851ull},
    {"tall 2x9",     Tall2x9,     "space control off", SpaceControlOff, 0x0b749ff76e2db197ull},
    {"tall 2x9",     Tall2x9,     "small isotropy",    SmallIsotropy,   0x7dc253c17c3ed851ull},
    {"tall 2x9",     Tall2x9,     "large isotropy",    LargeIsotropy,   0xc1470277beddf01full},
    {"tall 2x9",     Tall2x9,     "large time step",   LargeTimeStep,   0xb982f722554f25efull},
    {"tall 2x9",     Tall2x9,     "tiny threshold",    TinyThreshold,   0xed1e562b769827b5ull},
    {"wide 9x2",     Wide9x2,     "defaults",          Defaults,        0x202169b60b00bd9dull},
    {"wide 9x2",     Wide9x2,     "space control off", SpaceControlOff, 0xe0c42393d460a9beull},
    {"wide 9x2",     Wide9x2,     "small isotropy",    SmallIsotropy,   0x202169b60b00bd9dull},
    {"wide 9x2",     Wide9x2,     "large isotropy",    LargeIsotropy,   0xfb17d98da22c99bdull},
    {"wide 9x2",     Wide9x2,     "large time step",   LargeTimeStep,   0x1b865a40daedcc60ull},
    {"wide 9x2",     Wide9x2,     "tiny threshold",    TinyThreshold,   0xd25f704dda3387bdull},
    {"gentle 16x12", Gentle16x12, "defaults",          Defaults,        0x02da4cb4c71c9f8cull},
    {"gentle 16x12", Gentle16x12, "space control off", SpaceControlOff, 0xfb5ec9dff84f9e2eull},
    {"gentle 16x12", Gentle16x12, "small isotropy",    SmallIsotropy,   0x6f4256fc6b492979ull},
    {"gentle 16x12", Gentle16x12, "large isotropy",    LargeIsotropy,   0xaeb78ad67c029453ull},
    {"gentle 16x12", Gentle16x12, "large time step",   LargeTimeStep,   0xf530acb6f725200dull},
    {"gentle 16x12", Gentle16x12, "tiny threshold",    TinyThreshold,   0xc64ca758fb63aacaull},
    {"blocks 12x10", Blocks12x10, "defaults",          Defaults,        0x5d0335801e163e3bull},
    {"blocks 12x10", Blocks12x10, "space control off", SpaceControlOff, 0xf391f2d3603ba941ull},
    {"blocks 12x10", Blocks12x10, "small isotropy",    SmallIsotropy,   0x62dcb270e7c2d710ull},
    {"blocks 12x10", Blocks12x10, "large isotropy",    LargeIsotropy,   0xb50dd02b311080cbull},
    {"blocks 12x10", Blocks12x10, "large time step",   LargeTimeStep,   0x68e3db52b2e58a94ull},
    {"blocks 12x10", Blocks12x10, "tiny threshold",    TinyThreshold,   0x0029a9929ce1a63dull},
    {"noise 64x48",  Noise64x48,  "defaults",          Defaults,        0xfa84a1f1382d24a1ull},
    {"noise 64x48",  Noise64x48,  "space control off", SpaceControlOff, 0x06e90003e20d938bull},
    {"noise 64x48",  Noise64x48,  "small isotropy",    SmallIsotropy,   0xfa84a1f1382d24a1ull},
    {"noise 64x48",  Noise64x48,  "large isotropy",    LargeIsotropy,   0x4650befb047312c7ull},
    {"noise 64x48",  Noise64x48,  "large time step",   LargeTimeStep,   0x9dcb8dedfa535702ull},
    {"noise 64x48",  Noise64x48,  "tiny threshold",    TinyThreshold,   0xfe66f72e47ec9c75ull},
};
// clang-format on

std::string Hex(std::uint64_t v)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%016" PRIx64, v);
    return text;
}

} // namespace

TEST(FilterGolden, WholeStepReproducesRecordedBits)
{
    for (const Golden& g : kGolden)
        for (Step step : {Step::Stages, Step::Fused}) {
            const std::uint64_t got = RunAndHash(g.makePicture(), g.makeParameters(), step);
            EXPECT_EQ(got, g.hash) << (step == Step::Fused ? "Fused step" : "Stages")
                                   << ": filter output changed for picture \"" << g.picture << "\" with parameters \""
                                   << g.parameters << "\" (" << kIterations << " iterations): expected hash "
                                   << Hex(g.hash) << ", got " << Hex(got)
                                   << ". The step no longer reproduces the recorded results bit for bit.";
        }
}

// The guard is only as good as its sensitivity: flipping the lowest bit of
// one sample of the picture must change the hash.
TEST(FilterGolden, HashSeesASingleBitOfOneSample)
{
    FloatPlane picture = Noise64x48();
    const std::uint64_t before = RunAndHash(picture, Defaults());
    std::uint32_t bits;
    std::memcpy(&bits, &picture.data[1000], sizeof bits);
    bits ^= 1u;
    std::memcpy(&picture.data[1000], &bits, sizeof bits);
    EXPECT_NE(RunAndHash(picture, Defaults()), before);
}
