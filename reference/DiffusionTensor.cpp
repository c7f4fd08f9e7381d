/*
 * Turns the structure fields j11, j22 and j12 in the workspace into one 2x2 diffusion tensor per
 * element, stored in workspace.tensor. The fields must be filled beforehand. Strength falls as the
 * current plane drifts from the original, when space control is on, and falls across an edge as
 * its gradient energy grows.
 */
#include "reference/DiffusionTensor.h"

#include "reference/BorderExtension.h"

#include <algorithm>
#include <cmath>

namespace sorvane {

// One index k addresses the bordered copies and the structure fields alike, so space control
// relies on both having the same enlarged width and height.
void ComputeDiffusionTensor(const FloatPlane& original, FilterWorkspace& workspace, const FloatPlane& current)
{
    FloatPlane O, U;
    ExtendBorders(BorderSpec::Uniform(1), original, O);
    ExtendBorders(BorderSpec::Uniform(1), current, U);

    TensorField& tensor = workspace.tensor;
    tensor.height = workspace.j11.height;
    tensor.width = workspace.j11.width;
    // Frees the previous tensor first, so the old and new arrays are never held together.
    tensor.data.reset();
    const std::size_t n = CheckedElementCount(std::uint64_t(std::max(tensor.height, 0)),
                                              std::uint64_t(std::max(tensor.width, 0)), sizeof(TensorElement));
    tensor.data = std::make_unique_for_overwrite<TensorElement[]>(n);

    const float s = workspace.parameters.sensitivity;
    const float iso = workspace.parameters.isotropy;
    const float threshold = workspace.parameters.threshold;
    const bool spaceControl = workspace.parameters.spaceControl;
    const float isoSq = static_cast<float>(double(iso) * double(iso));
    const float* j11 = workspace.j11.data.get();
    const float* j22 = workspace.j22.data.get();
    const float* j12 = workspace.j12.data.get();

    // Stays 1 throughout when space control is off.
    float w = 1.0f;
    for (std::size_t k = 0; k < n; ++k) {
        if (spaceControl) {
            const float diff = static_cast<float>(double(U.data[k]) - double(O.data[k]));
            const float a = std::fabs(diff);
            // Also keeps a threshold of 0 out of the division below. With threshold 10, a drift of
            // 5 gives w = 0.5.
            if (a >= threshold)
                w = 0.0f;
            else
                w = static_cast<float>(1.0 - double(a) / double(threshold));
        }
        TensorElement& d = tensor.data[k];
        // Handled apart because g would be 0 and the divisions below undefined.
        if (j11[k] == 0.0f && j22[k] == 0.0f) {
            // Flat point: twice s*w on the diagonal.
            d.d11 = d.d22 = static_cast<float>((2.0 * double(s)) * double(w));
            d.d12 = d.d21 = 0.0f;
            continue;
        }
        const float g = static_cast<float>(double(j11[k]) + double(j22[k]));
        // lambda1 = (1 - g^2 / iso^2) * s*w across the edge, 0 above the isotropy bound.
        float lambda1;
        if (iso < g)
            lambda1 = 0.0f;
        else
            lambda1 = static_cast<float>((1.0 - double(g) * double(g) / double(isoSq)) * (double(s) * double(w)));
        // With s = 0.2, w = 0.5, iso = 10, j11 = 5 and the others 0: g = 5, lambda2 = 0.1, lambda1
        // = 0.075, hence d11 = 0.075 and d22 = 0.1.
        const float lambda2 = static_cast<float>(double(s) * double(w));
        // D = lambda2 * I + (lambda1 - lambda2) * J / g
        d.d11 = static_cast<float>((double(j11[k]) * double(lambda1) + double(j22[k]) * double(lambda2)) / double(g));
        d.d12 = static_cast<float>(((double(lambda1) - double(lambda2)) * double(j12[k])) / double(g));
        d.d21 = d.d12;
        d.d22 = static_cast<float>((double(lambda2) * double(j11[k]) + double(lambda1) * double(j22[k])) / double(g));
    }
}

} // namespace sorvane
