// What this machine gives the filter's arithmetic, and the lower bound on a
// filter iteration that follows from it: the double divider, the adds and
// multiplies the kernels issue (separate, as -ffp-contract=off leaves them,
// and the fused multiply-adds the smoothing asks for explicitly), the
// float <-> double conversions and the memory bandwidth, each on 1 and on 2
// threads and at each instruction set the kernels are compiled for.
//
// A timed run, not a Google Benchmark: pin it, e.g.
//     taskset -c 12,13 sorvane_machine_limits
// Figures are the fastest of several repetitions.

#include "filter/kernels/KernelTargets.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "bench/machine_limits.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep

#include <hwy/aligned_allocator.h>
#include <hwy/highway.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifndef SORVANE_MACHINE_LIMITS_ONCE
#define SORVANE_MACHINE_LIMITS_ONCE
namespace limits {

// Nanoseconds per lane of each operation class at one target, for a number
// of threads working at once (each on its own core).
struct Rates {
    std::int64_t target = 0;
    int lanes = 0;         // doubles per vector
    double div = 0;        // double division
    double add = 0;        // double addition
    double mul = 0;        // double multiplication
    double addMul = 0;     // half additions, half multiplications
    double fma = 0;        // fused multiply-add
    double convert = 0;    // double -> float or float -> double, alternating
    double mixConvert = 0; // additions, multiplications and conversions, 1:1:2
};

inline double Seconds(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs body() on `threads` threads at once, `reps` times; the fastest wall time.
template <class Body>
double Fastest(int threads, int reps, Body body)
{
    double best = 1e30;
    for (int r = 0; r < reps; ++r) {
        std::vector<std::thread> pool;
        const auto t0 = std::chrono::steady_clock::now();
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&body, t] { body(t); });
        for (std::thread& th : pool)
            th.join();
        best = std::min(best, Seconds(t0));
    }
    return best;
}

} // namespace limits
#endif

HWY_BEFORE_NAMESPACE();
namespace limits {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DD = hn::ScalableTag<double>;
using DF = hn::Rebind<float, DD>;
using V = hn::Vec<DD>;

// Independent chains per kernel: more than latency x ports of any of them,
// and no more than the registers hold beside the constants (16 below AVX-512).
#if HWY_ARCH_X86 && HWY_TARGET > HWY_AVX3
constexpr int K = 12;
#else
constexpr int K = 16;
#endif
constexpr std::int64_t kSteps = 1 << 21;

volatile double g_sink;

template <class Step>
HWY_NOINLINE double Chains(Step step)
{
    const DD d;
    V x[K];
    for (int k = 0; k < K; ++k)
        x[k] = hn::Set(d, 1.0 + 0.001 * k);
    for (std::int64_t i = 0; i < kSteps; ++i) {
        for (int k = 0; k < K; ++k)
            x[k] = step(k, x[k]);
    }
    V s = x[0];
    for (int k = 1; k < K; ++k)
        s = hn::Add(s, x[k]);
    return hn::GetLane(s);
}

// One operation class: nanoseconds per lane on `threads` threads at once.
template <class Step>
double PerLane(int threads, double opsPerStep, Step step)
{
    const double seconds = ::limits::Fastest(threads, 9, [&](int) { g_sink = Chains(step); });
    const double lanes = double(kSteps) * K * opsPerStep * double(hn::Lanes(DD())) * threads;
    return seconds * 1e9 / lanes;
}

void Measure(int threads, ::limits::Rates& r)
{
    const DD d;
    const DF df;
    r.target = HWY_TARGET;
    r.lanes = int(hn::Lanes(d));
    const V one = hn::Set(d, 1.0000001), zero = hn::Set(d, 0.0);
    r.div = PerLane(threads, 1, [&](int, V x) HWY_ATTR { return hn::Div(one, x); });
    r.add = PerLane(threads, 1, [&](int, V x) HWY_ATTR { return hn::Add(x, zero); });
    r.mul = PerLane(threads, 1, [&](int, V x) HWY_ATTR { return hn::Mul(x, one); });
    r.addMul = PerLane(threads, 1, [&](int k, V x) HWY_ATTR { return (k & 1) ? hn::Add(x, zero) : hn::Mul(x, one); });
    r.fma = PerLane(threads, 1, [&](int, V x) HWY_ATTR { return hn::MulAdd(x, one, zero); });
    r.convert = PerLane(threads, 2, [&](int, V x) HWY_ATTR { return hn::PromoteTo(d, hn::DemoteTo(df, x)); });
    // Four operations per step: does a conversion share the ports of the arithmetic?
    r.mixConvert = PerLane(threads, 4, [&](int, V x) HWY_ATTR {
        return hn::PromoteTo(d, hn::DemoteTo(df, hn::Add(hn::Mul(x, one), zero)));
    });
}

// Bytes per nanosecond of a plain load/store copy between two arrays far
// larger than the caches (read + written bytes), and of a read alone.
void Bandwidth(const float* in, float* out, std::size_t n)
{
    const hn::ScalableTag<float> d;
    const std::size_t N = hn::Lanes(d);
    for (std::size_t i = 0; i + N <= n; i += N)
        hn::Store(hn::Load(d, in + i), d, out + i);
}

double ReadSum(const float* in, std::size_t n)
{
    const hn::ScalableTag<float> d;
    const std::size_t N = hn::Lanes(d);
    auto a = hn::Zero(d), b = hn::Zero(d), c = hn::Zero(d), e = hn::Zero(d);
    std::size_t i = 0;
    for (; i + 4 * N <= n; i += 4 * N) {
        a = hn::Add(a, hn::Load(d, in + i));
        b = hn::Add(b, hn::Load(d, in + i + N));
        c = hn::Add(c, hn::Load(d, in + i + 2 * N));
        e = hn::Add(e, hn::Load(d, in + i + 3 * N));
    }
    return double(hn::GetLane(hn::Add(hn::Add(a, b), hn::Add(c, e))));
}

// NOLINTNEXTLINE(google-readability-namespace-comments)
} // namespace HWY_NAMESPACE
} // namespace limits
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace limits {

HWY_EXPORT(Measure);
HWY_EXPORT(Bandwidth);
HWY_EXPORT(ReadSum);

// The core clock, from a chain of dependent integer additions (one cycle
// each on every x86 core): the rates below in cycles as well as nanoseconds.
double GHz()
{
#if defined(__x86_64__)
    double best = 1e30;
    constexpr std::int64_t kLoops = 1 << 24;
    for (int r = 0; r < 5; ++r) {
        std::int64_t x = 0, n = kLoops;
        const auto t0 = std::chrono::steady_clock::now();
        asm volatile("1:\n\t"
                     "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
                     "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
                     "dec %1\n\tjnz 1b"
                     : "+r"(x), "+r"(n));
        best = std::min(best, Seconds(t0));
    }
    return double(kLoops) * 10 / best / 1e9;
#else
    return 0.0;
#endif
}

// What one pixel of one plane needs in each stage of a filter step, counted
// from the kernels (per lane: every count is one instruction per vector of
// doubles, or of as many floats). Conversions are float <-> double; "float"
// are the float additions and multiplications; bytes are those read from or
// written to the picture-sized planes (the scratch rows stay in cache).
struct Stage {
    const char* name;
    double div, addMul, fma, fl, convert, bytes;
};

const Stage kStages[] = {
    // Sobel derivatives (8 + 8 double operations, 2 roundings), their three
    // float products (3 widenings), the binomial smoothing of each (5 fused
    // multiply-adds, 3 additions, 1 multiplication, 1 rounding); the source
    // row widened once (1); the source read (4 bytes).
    {"structure tensor", 0, 28, 15, 3, 9, 4},
    // The diffusion tensor (5 divisions: the weight, the isotropy term and
    // the three entries; 10 operations and 2 fused multiply-adds; 16
    // conversions; the float difference and sum), the mixed term (13
    // operations, 1 rounding), the two coupling sums in float; the original
    // read (4 bytes), the mixed term and the column couplings streamed out
    // (8 bytes).
    {"fused row pass", 5, 23, 2, 4, 17, 12},
    // The Thomas sweep along rows: 1 division, 6 operations forward and 3
    // back, the float multiplier, 14 conversions; the row solution written (4).
    {"row solves", 1, 9, 0, 1, 14, 4},
    // The same sweep down the columns, then O = (O + v) * scale in float;
    // the couplings and the mixed term read, O read and written (16 bytes).
    {"column band", 1, 9, 0, 3, 14, 16},
};

struct Memory {
    double copy = 0; // bytes per ns, read + written
    double read = 0;
};

Memory MeasureMemory(int threads)
{
    constexpr std::size_t kFloats = std::size_t(24) << 20; // 96 MB per array per thread, three times the L3
    std::vector<hwy::AlignedFreeUniquePtr<float[]>> in, out;
    for (int t = 0; t < threads; ++t) {
        in.push_back(hwy::AllocateAligned<float>(kFloats));
        out.push_back(hwy::AllocateAligned<float>(kFloats));
        std::fill_n(in.back().get(), kFloats, 1.0f);
        std::fill_n(out.back().get(), kFloats, 0.0f);
    }
    Memory m;
    const double copySeconds = Fastest(threads, 5, [&](int t) {
        HWY_DYNAMIC_DISPATCH(Bandwidth)(in[std::size_t(t)].get(), out[std::size_t(t)].get(), kFloats);
    });
    double sums[2] = {};
    const double readSeconds =
        Fastest(threads, 5, [&](int t) { sums[t] = HWY_DYNAMIC_DISPATCH(ReadSum)(in[std::size_t(t)].get(), kFloats); });
    if (sums[0] < 0)
        std::printf("(unexpected sum)\n");
    m.copy = double(threads) * 2 * kFloats * sizeof(float) / copySeconds / 1e9;
    m.read = double(threads) * kFloats * sizeof(float) / readSeconds / 1e9;
    return m;
}

void Report(const Rates& r, const Memory& m, int threads, double ghz)
{
    const double c = ghz > 0 ? ghz : 1.0; // cycles per ns
    const char* unit = ghz > 0 ? "cycles" : "ns";
    std::printf("\n%s, %d thread%s, %d doubles per vector\n", hwy::TargetName(r.target), threads,
                threads > 1 ? "s" : "", r.lanes);
    std::printf(
        "  per lane, all threads together (%s): division %.3f, add %.3f, mul %.3f, add+mul %.3f, fma %.3f,\n"
        "  conversion %.3f, add+mul+2 conversions %.3f (%.3f if they used apart ports); memory copy %.1f GB/s, read %.1f GB/s\n",
        unit, r.div * c, r.add * c, r.mul * c, r.addMul * c, r.fma * c, r.convert * c, r.mixConvert * c,
        std::max(r.addMul, r.convert) / 2 * c, m.copy, m.read);
    // The floating-point pipes are shared by the arithmetic and the
    // conversions when the mix runs no faster than its parts added.
    const double shared = std::min(1.0, r.mixConvert / ((r.addMul + r.convert) / 2));
    std::printf("  mix / (arithmetic + conversions) = %.2f (1.00: the conversions take the arithmetic's ports)\n",
                shared);
    std::printf("  %-18s %8s %8s %8s %8s   (%s per pixel per plane)\n", "stage", "divider", "fp pipes", "memory",
                "bound", unit);
    double total = 0, tDiv = 0, tFp = 0, tMem = 0;
    for (const Stage& s : kStages) {
        const double div = s.div * r.div;
        // Each class at its own rate, added up as far as the mix shows that
        // they take the same ports (shared = 1: fully, 0.5: not at all).
        const double fp = shared * ((s.addMul + s.fl) * r.addMul + s.fma * r.fma + s.convert * r.convert);
        const double mem = s.bytes / m.copy;
        const double bound = std::max({div, fp, mem});
        total += bound;
        tDiv += div;
        tFp += fp;
        tMem += mem;
        std::printf("  %-18s %8.2f %8.2f %8.2f %8.2f\n", s.name, div * c, fp * c, mem * c, bound * c);
    }
    std::printf("  %-18s %8.2f %8.2f %8.2f %8.2f   = %.2f ns per pixel per plane\n", "all (sum of stages)", tDiv * c,
                tFp * c, tMem * c, total * c, total);
}

} // namespace limits

int main()
{
    using namespace limits;
    const double ghz = GHz();
    std::printf("core clock from a dependent integer add chain: %.2f GHz\n", ghz);
    std::vector<std::int64_t> targets;
    for (std::int64_t bits = HWY_TARGETS & hwy::SupportedTargets(); bits != 0; bits &= bits - 1)
        targets.push_back(bits & -bits);
    for (int threads : {1, 2}) {
        const Memory m = MeasureMemory(threads);
        for (std::int64_t target : targets) {
            if (target == HWY_EMU128 || target == HWY_SCALAR)
                continue;
            hwy::SetSupportedTargetsForTest(target);
            Rates r;
            HWY_DYNAMIC_DISPATCH(Measure)(threads, r);
            if (r.target != target)
                continue;
            Report(r, m, threads, ghz);
        }
        hwy::SetSupportedTargetsForTest(0);
    }
    return 0;
}
#endif // HWY_ONCE
