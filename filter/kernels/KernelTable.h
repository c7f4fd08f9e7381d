#pragma once

// What the filter engine hands the SIMD kernels, and what each
// instruction-set target of them offers. Everything works on raw rows;
// storage is obtained by the engine before any parallel work, so that an
// out-of-memory exception never has to cross a thread.

#include "filter/FilterParameters.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sorvane::kernels {

// Which source row feeds each row of a plane extended by the same margin on
// every side: `interior` for the columns over the source, `corner` for the
// margin columns (left of them the source's first column, right of them its
// last), -1 where the margin cells stay 0. The rows follow the extension's
// own steps: edge rows repeated, then the corner blocks mirrored in order, so
// short sources give exactly what the whole-plane extension gives.
struct RowMap {
    std::vector<std::int32_t> interior;
    std::vector<std::int32_t> corner;
};

RowMap MakeRowMap(std::int32_t height, std::int32_t margin);

// Columns per strip of the column solves' planes: one 64-byte cache line, on
// every target, so that each strip row is written as a whole line.
constexpr std::int32_t kStrip = 16;

// Floats of a plane held strip by strip: strip s holds columns s * kStrip
// onward, row k at (s * rows + k) * kStrip; a strip narrower than kStrip
// repeats its last column.
inline std::size_t StripFloats(std::int32_t W, std::int32_t rows)
{
    const std::size_t strips = (std::size_t(W) + kStrip - 1) / kStrip;
    return strips * std::size_t(rows > 0 ? rows : 0) * kStrip;
}

// The filter parameters as the diffusion tensor reads them: the run's own,
// whole, so that a new one needs no copy here, and what is derived from them.
struct DiffusionParameters : FilterParameters {
    float isoSq; // isotropy squared, rounded to float
};

// One fused filter step on one W x H plane.
struct StepArgs {
    const float* current;  // u, W x H
    const float* original; // W x H
    float* output;         // O, W x H
    std::int32_t W;
    std::int32_t H;
    const RowMap* mapP; // u extended by 2
    const RowMap* mapQ; // the grid extended by 1
    const RowMap* mapU; // u (and the original) extended by 1 onto the grid
    DiffusionParameters params;
    float c;     // -1 / tau
    double a;    // 0.25 * tau, as a float
    float scale; // -0.5 / tau
    float* CW;   // column couplings in strip order, H - 1 rows (StripFloats)
    float* MS;   // mixed term in strip order, H rows (StripFloats)
    // Per band b, at b * kRangeStride: the least and the greatest value the
    // band wrote to O, then 0 when every one of them is finite, else 1.
    float* ranges;
};

// Floats between the ranges of two bands: a cache line, so that threads
// writing neighbouring bands never share one.
constexpr std::int32_t kRangeStride = 16;

// The kernels of one instruction-set target, filled in by the kernel files
// (RowPass.cpp, ColumnPass.cpp, DisplayFill.cpp) through Highway's dispatch.
struct KernelTable {
    // The Highway target bit the kernels were compiled for.
    std::int64_t target;
    // Rows per block of the row solves; FusedRows starts at multiples of it.
    std::int32_t rowBlock;
    // Columns per band of the column solves.
    std::int32_t band;
    // Floats of scratch one thread needs for FusedRows and for ColumnBand
    // (each part of it on its own cache lines when the base is 64-byte aligned).
    std::size_t (*fusedScratch)(std::int32_t W);
    // Doubles of scratch one thread needs for FusedRows: the rows it widens.
    std::size_t (*fusedWideScratch)(std::int32_t W);
    std::size_t (*columnScratch)(std::int32_t H);
    // Rows y0 .. y1 - 1 of the step: the tensors, the mixed term into MS, the
    // row solves into O, the column couplings into CW.
    void (*fusedRows)(const StepArgs& s, std::int32_t y0, std::int32_t y1, float* scratch, double* wide);
    // Makes streaming stores of the calling thread visible to the others.
    void (*streamingDone)();
    // Band b of the column solves: O = (O + v) * scale, the plain step's two
    // roundings, with the band's range of those values into s.ranges.
    void (*columnBand)(const StepArgs& s, std::int32_t b, float* scratch);
    // Rows j0 .. j1 - 1 of the display buffer: red, green, blue interleaved,
    // each divided by 255.
    void (*fillDisplayRows)(const float* red, const float* green, const float* blue, std::int32_t width,
                            std::int32_t j0, std::int32_t j1, float* display);
};

// The targets compiled into the library that this processor runs, best first
// (Highway target bits).
std::vector<std::int64_t> AvailableTargets();
// The kernels of one of them (std::invalid_argument for another).
const KernelTable& KernelsFor(std::int64_t target);

// Each kernel file's part of the table for one target (a Highway target
// bit); a target the file was not compiled for gives the fallback's.
void AddRowPass(KernelTable& table, std::int64_t target);
void AddColumnPass(KernelTable& table, std::int64_t target);
void AddDisplayFill(KernelTable& table, std::int64_t target);

} // namespace sorvane::kernels
