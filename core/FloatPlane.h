#pragma once

#include <cstdint>
#include <memory>

namespace sorvane {

// Owned, row-major array of 32-bit floats. Element (x, y) is data[x + y * width].
// Either empty (no storage, 0 x 0) or holding exactly width * height elements.
// Frees a plane's storage the way it was obtained (see FloatPlane::Resize):
// through the function of the code that allocated it, so that a plane made
// in a loaded module and freed in the program (or the other way round) goes
// back where it came from.
struct PlaneFree {
    void (*release)(float* samples, std::size_t bytes) noexcept = nullptr;
    std::size_t bytes = 0;
    void operator()(float* samples) const noexcept
    {
        if (samples != nullptr)
            release(samples, bytes);
    }
};

// Storage of freed large planes kept for reuse by the next plane of the same
// size (see FloatPlane::Resize), and a way to give it back to the system.
std::size_t CachedPlaneBytes();
void ReleaseCachedPlanes() noexcept;

struct FloatPlane {
    std::unique_ptr<float[], PlaneFree> data;
    std::int32_t width = 0;
    std::int32_t height = 0;

    FloatPlane() = default;
    FloatPlane(FloatPlane&&) noexcept = default;
    FloatPlane& operator=(FloatPlane&&) noexcept = default;
    // A plane never shares or implicitly duplicates its storage: use CopyFrom.
    FloatPlane(const FloatPlane&) = delete;
    FloatPlane& operator=(const FloatPlane&) = delete;

    struct Size {
        std::int32_t width;
        std::int32_t height;
    };

    // Keeps the storage (and contents) when the size is unchanged; otherwise
    // releases it, then obtains uninitialised storage (large planes: 2 MiB
    // aligned, on huge pages where the kernel offers them, and taken from
    // the storage of a freed plane of the same size where there is one). A non-positive side
    // empties the plane. Throws std::bad_alloc with the plane left empty.
    void Resize(Size size);
    void Resize(std::int32_t newWidth, std::int32_t newHeight);

    FloatPlane& CopyFrom(const FloatPlane& source);
    void Scale(float factor);
    void Clamp(float low, float high);

    bool empty() const { return data == nullptr; }
    std::size_t count() const { return std::size_t(width) * std::size_t(height); }
    Size size() const { return {width, height}; }

    float& at(std::int32_t x, std::int32_t y) { return data[std::size_t(x) + std::size_t(y) * std::size_t(width)]; }
    float at(std::int32_t x, std::int32_t y) const
    {
        return data[std::size_t(x) + std::size_t(y) * std::size_t(width)];
    }
    float* row(std::int32_t y) { return data.get() + std::size_t(y) * std::size_t(width); }
    const float* row(std::int32_t y) const { return data.get() + std::size_t(y) * std::size_t(width); }
};

// Number of elements of a w x h array of elementSize-byte elements, or
// std::bad_alloc when the element or byte count does not fit std::size_t.
std::size_t CheckedElementCount(std::uint64_t w, std::uint64_t h, std::size_t elementSize);

} // namespace sorvane
