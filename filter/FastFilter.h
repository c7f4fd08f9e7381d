#pragma once

// Fast forms of the filter stages: the same arithmetic, in the same order for
// every stored value, with lines solved several at a time in SIMD lanes, the
// stencil passes fused row by row, and the work spread over FilterThreads()
// threads. Only the three diagonals of each line system are kept. Every
// result is bit for bit the one of the stage it stands in for.

#include "core/FloatPlane.h"
#include "filter/FilterWorkspace.h"

namespace sorvane::fast {

void ComputeStructureTensor(const FloatPlane& current, FilterWorkspace& workspace);
void ComputeDiffusionTensor(const FloatPlane& original, FilterWorkspace& workspace, const FloatPlane& current);
void ComputeMixedTerm(FilterWorkspace& workspace);
void SolveRows(FloatPlane& output, FilterWorkspace& workspace);
void SolveColumns(FloatPlane& output, FilterWorkspace& workspace);
// Mixed term fused into the row solves, final scaling fused into the column solves.
void SemiImplicitStep(FloatPlane& output, const FloatPlane& current, FilterWorkspace& workspace);

// One whole filter step on a plane: the three stages above fused, so that
// the tensors never leave the caches. output gets exactly the values the
// three stages give it; of the workspace only the parameters are read, and
// nothing is written (the intermediate planes live in per-thread storage).
void FilterStep(const FloatPlane& original, const FloatPlane& current, FloatPlane& output,
                FilterWorkspace& workspace);

// display = red, green, blue interleaved, each divided by 255 (the quotient in
// double precision rounded to float). All four planes sized by the caller:
// three of w x h, display 3w x h.
void FillDisplay(const FloatPlane& red, const FloatPlane& green, const FloatPlane& blue, FloatPlane& display);

// For tests: use kernels of at most this instruction set level (0 baseline,
// 1 AVX2, 2 AVX-512; the processor's own limit still applies). Returns the
// level now in use. The results are the same at every level.
int LimitInstructionSet(int level);

// Banded Thomas algorithm on one line: diag has n entries, lower and upper
// n - 1 (lower[i - 1] = A(i, i - 1), upper[i] = A(i, i + 1)). scratch holds n
// floats. Same results as SolveTridiagonal on the dense form.
void SolveTridiagonalBanded(int n, const float* lower, const float* diag, const float* upper, const float* rhs,
                            float* solution, float* scratch);

} // namespace sorvane::fast
