#pragma once

// One sample of a picture seen through a mask: the original where the mask
// is 0, the filtered sample where it is 1, a mix in between.

namespace sorvane {

// original * (1 - m) + filtered * m in double, rounded to float once. A mask
// of 0 (or less) and of 1 (or more) gives the sample itself, bit for bit:
// the formula would turn a filtered -0 into +0 at m = 1.
inline float MaskBlend(float original, float filtered, float m)
{
    if (!(m > 0.0f))
        return original;
    if (m >= 1.0f)
        return filtered;
    const double w = m;
    return static_cast<float>(double(original) * (1.0 - w) + double(filtered) * w);
}

} // namespace sorvane
