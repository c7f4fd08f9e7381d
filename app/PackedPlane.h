// A float plane held compressed, for the undo steps.
#pragma once

#include "core/FloatPlane.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace sorvane {

// The samples of a plane, losslessly compressed: in pieces of 1 Mi samples,
// each with its four bytes of every sample gathered in four runs (the sign
// and exponent bytes of neighbours repeat, so they pack far better than
// interleaved), then zstd; a piece that does not shrink stays as it was.
// Copies share the compressed bytes.
class PackedPlane {
public:
    PackedPlane() = default;
    // Throws std::bad_alloc.
    static PackedPlane Pack(const FloatPlane& plane);
    // The samples back, bit for bit, in `plane` (resized). Throws
    // std::bad_alloc with `plane` empty.
    void Unpack(FloatPlane& plane) const;

    bool empty() const { return pieces_ == nullptr; }
    std::int32_t width() const { return width_; }
    std::int32_t height() const { return height_; }
    // The compressed bytes held.
    std::size_t Bytes() const;
    // The same compressed bytes (a copy of this one).
    bool Shares(const PackedPlane& other) const { return pieces_ != nullptr && pieces_ == other.pieces_; }

private:
    struct Piece {
        std::vector<std::uint8_t> bytes;
        bool compressed = false;
    };
    std::shared_ptr<const std::vector<Piece>> pieces_;
    std::int32_t width_ = 0, height_ = 0;
};

// Red, green and blue packed; a plane with the same samples as one before
// it shares its bytes (a grey picture's three planes are packed once).
struct PackedPlanes {
    PackedPlane red, green, blue;
    std::size_t Bytes() const;
};

// Throws std::bad_alloc. A plane equal to one of `alike` (when given)
// shares its bytes too.
PackedPlanes PackPlanes(const FloatPlane& red, const FloatPlane& green, const FloatPlane& blue,
                        const PackedPlanes* alike = nullptr, const FloatPlane* const* alikeSamples = nullptr);

} // namespace sorvane
