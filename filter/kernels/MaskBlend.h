#pragma once

// The blend of a picture through a mask, compiled for every instruction-set
// target and picked at run time; the same bits as MaskBlend (core/MaskBlend.h)
// on every target.

#include <cstddef>

namespace sorvane::kernels {

// out[i] = MaskBlend(original[i], filtered[i], mask[i]) for i < n.
void BlendMaskedRun(const float* original, const float* filtered, const float* mask, float* out, std::size_t n);

} // namespace sorvane::kernels
