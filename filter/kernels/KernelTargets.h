#pragma once

// The instruction-set targets every kernel file is compiled for; each
// includes this first, so that their dispatch tables agree.
//
// SSSE3 adds nothing over the fallback for this arithmetic, AVX3_DL nothing
// over AVX3. SVE is left out because the kernels keep small arrays of vectors
// (tiles and lane groups in registers), which SVE's sizeless types forbid;
// aarch64 runs NEON.
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS (HWY_SSSE3 | HWY_AVX3_DL | HWY_SVE | HWY_SVE2 | HWY_SVE_256 | HWY_SVE2_128)
#endif
// The fallback target too, so that it is tested on every processor.
#ifndef HWY_COMPILE_ALL_ATTAINABLE
#define HWY_COMPILE_ALL_ATTAINABLE
#endif
