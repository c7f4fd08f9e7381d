// A float plane held compressed, for the undo steps.

#include "PackedPlane.h"
#include "Parallel.h"

#include <zstd.h>

#include <cstring>
#include <new>

namespace sorvane {

namespace {

// Compresses planes for the undo steps and restores them bit for bit. Pack cuts the samples into
// pieces, regroups the bytes of each and compresses the pieces in parallel; Unpack walks the same
// pieces and reverses both steps, so the two must agree on kPieceSamples and on the byte order.
// PackPlanes calls Pack only for a plane whose samples match none it can share with, and otherwise
// copies a PackedPlane, which shares its bytes. PackedPlanes::Bytes counts such shared bytes once.
constexpr std::size_t kPieceSamples = std::size_t(1) << 20;
// Level 1: the steps are packed on the filter's thread before a run starts
// and unpacked on Undo, where speed counts more than the last few percent.
constexpr int kLevel = 1;

// Compares bits, not values: 0.0 and -0.0 differ, while NaNs with equal bits match, so sharing
// stays lossless. Planes without storage never match.
bool SameSamples(const FloatPlane& a, const FloatPlane& b)
{
    return a.width == b.width && a.height == b.height && a.data && b.data &&
           std::memcmp(a.data.get(), b.data.get(), a.count() * sizeof(float)) == 0;
}

} // namespace

PackedPlane PackedPlane::Pack(const FloatPlane& plane)
{
    PackedPlane packed;
    packed.width_ = plane.width;
    packed.height_ = plane.height;
    const std::size_t count = plane.count();
    // Rounded up, with a shorter last piece where needed: 2,500,000 samples make 3 pieces, the
    // last of 402,848.
    const std::size_t pieces = (count + kPieceSamples - 1) / kPieceSamples;
    // The pieces all exist before the loop starts, so each call fills its own elements without a
    // lock and the vector never reallocates under it.
    auto all = std::make_shared<std::vector<Piece>>(pieces);
    bool failed = false;
    ParallelFor(0, pieces, 1, [&](std::size_t first, std::size_t end) {
        try {
            std::vector<std::uint8_t> gathered, out;
            for (std::size_t p = first; p < end; ++p) {
                const std::size_t begin = p * kPieceSamples;
                const std::size_t n = std::min(kPieceSamples, count - begin);
                const auto* samples = reinterpret_cast<const std::uint8_t*>(plane.data.get() + begin);
                gathered.resize(4 * n);
                // Byte k of sample i moves from 4 * i + k to k * n + i: with n = 1000, byte 3 of
                // sample 5 goes from 23 to 3005.
                for (std::size_t i = 0; i < n; ++i)
                    for (std::size_t k = 0; k < 4; ++k)
                        gathered[k * n + i] = samples[4 * i + k];
                out.resize(ZSTD_compressBound(gathered.size()));
                const std::size_t size =
                    ZSTD_compress(out.data(), out.size(), gathered.data(), gathered.size(), kLevel);
                Piece& piece = (*all)[p];
                if (!ZSTD_isError(size) && size < gathered.size()) {
                    piece.bytes.assign(out.begin(), out.begin() + std::ptrdiff_t(size));
                    piece.compressed = true;
                } else {
                    // Stored uncompressed but still in gathered order, so Unpack puts the bytes
                    // back the same way for both kinds of piece.
                    piece.bytes = gathered;
                }
            }
        } catch (const std::bad_alloc&) {
            failed = true; // each piece is written by one call only; any failure fails the plane
        }
    });
    if (failed)
        throw std::bad_alloc();
    // A plane without samples keeps pieces_ null, so empty() is true and Unpack only sets the
    // size.
    if (count != 0)
        packed.pieces_ = std::move(all);
    return packed;
}

void PackedPlane::Unpack(FloatPlane& plane) const
{
    plane.Resize(width_, height_);
    if (pieces_ == nullptr)
        return;
    const std::size_t count = plane.count();
    const std::vector<Piece>& all = *pieces_;
    bool failed = false;
    ParallelFor(0, all.size(), 1, [&](std::size_t first, std::size_t end) {
        try {
            std::vector<std::uint8_t> gathered;
            for (std::size_t p = first; p < end; ++p) {
                const std::size_t begin = p * kPieceSamples;
                const std::size_t n = std::min(kPieceSamples, count - begin);
                // An uncompressed piece is read in place, without a copy into the buffer.
                const std::uint8_t* from = all[p].bytes.data();
                if (all[p].compressed) {
                    gathered.resize(4 * n);
                    const std::size_t size =
                        ZSTD_decompress(gathered.data(), gathered.size(), all[p].bytes.data(), all[p].bytes.size());
                    if (ZSTD_isError(size) || size != gathered.size())
                        throw std::bad_alloc(); // cannot happen for bytes we compressed ourselves
                    from = gathered.data();
                }
                auto* samples = reinterpret_cast<std::uint8_t*>(plane.data.get() + begin);
                for (std::size_t i = 0; i < n; ++i)
                    for (std::size_t k = 0; k < 4; ++k)
                        samples[4 * i + k] = from[k * n + i];
            }
        } catch (const std::bad_alloc&) {
            failed = true;
        }
    });
    if (failed) {
        // Some pieces may already have been written, so the half-restored plane is dropped.
        plane = FloatPlane();
        throw std::bad_alloc();
    }
}

std::size_t PackedPlane::Bytes() const
{
    std::size_t total = 0;
    if (pieces_ != nullptr)
        for (const Piece& piece : *pieces_)
            total += piece.bytes.size();
    return total;
}

std::size_t PackedPlanes::Bytes() const
{
    std::size_t total = red.Bytes();
    if (!green.Shares(red))
        total += green.Bytes();
    if (!blue.Shares(red) && !blue.Shares(green))
        total += blue.Bytes();
    return total;
}

PackedPlanes PackPlanes(const FloatPlane& red, const FloatPlane& green, const FloatPlane& blue,
                        const PackedPlanes* alike, const FloatPlane* const* alikeSamples)
{
    const FloatPlane* planes[] = {&red, &green, &blue};
    PackedPlanes packed;
    PackedPlane* to[] = {&packed.red, &packed.green, &packed.blue};
    for (int c = 0; c < 3; ++c) {
        bool shared = false;
        for (int e = 0; e < c && !shared; ++e)
            if (SameSamples(*planes[c], *planes[e])) {
                *to[c] = *to[e];
                shared = true;
            }
        if (alike != nullptr && alikeSamples != nullptr) {
            const PackedPlane* alikePacked[] = {&alike->red, &alike->green, &alike->blue};
            // The comparison is made on alikeSamples but the bytes are taken from alike, so
            // alikeSamples[e] must hold the very samples that plane e of alike was packed from. An
            // empty packed plane is skipped before its sample pointer is read.
            for (int e = 0; e < 3 && !shared; ++e)
                if (!alikePacked[e]->empty() && SameSamples(*planes[c], *alikeSamples[e])) {
                    *to[c] = *alikePacked[e];
                    shared = true;
                }
        }
        if (!shared)
            *to[c] = PackedPlane::Pack(*planes[c]);
    }
    return packed;
}

} // namespace sorvane
