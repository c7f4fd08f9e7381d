#pragma once

#include "core/FloatPlane.h"
#include "filter/FilterParameters.h"

#include <cstdint>
#include <memory>

namespace sorvane {

// One diffusion tensor [[d11, d12], [d21, d22]]; d21 is always stored equal to d12.
// Index 1 runs along a row (x), index 2 across rows (y).
struct TensorElement {
    float d11;
    float d12;
    float d21;
    float d22;
};
static_assert(sizeof(TensorElement) == 16);

// Diffusion tensor on the padded grid; element (x, y) is data[y * width + x].
struct TensorField {
    std::unique_ptr<TensorElement[]> data;
    std::int32_t height = 0;
    std::int32_t width = 0;

    TensorElement& at(std::int32_t x, std::int32_t y)
    {
        return data[std::size_t(y) * std::size_t(width) + std::size_t(x)];
    }
    const TensorElement& at(std::int32_t x, std::int32_t y) const
    {
        return data[std::size_t(y) * std::size_t(width) + std::size_t(x)];
    }
};

// The record through which the filter stages hand results to each other,
// with the filter parameters. Only the parameters carry meaning between calls.
struct FilterWorkspace {
    TensorField tensor;
    FloatPlane j11;
    FloatPlane j22;
    FloatPlane j12;
    FloatPlane mixedTerm;
    FloatPlane paddedInput;
    // Held whole, so that a new parameter reaches the stages without a copy here.
    FilterParameters parameters;

    // The parameters alone, as the engine takes them; tests run the plain
    // stages and the engine on one workspace.
    operator FilterParameters() const { return parameters; }

    FilterWorkspace() = default;
    FilterWorkspace(const FilterWorkspace&) = delete;
    FilterWorkspace& operator=(const FilterWorkspace&) = delete;
    // The tensor goes first, then the planes in reverse order of declaration.
    ~FilterWorkspace();
};

} // namespace sorvane
