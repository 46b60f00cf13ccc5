#pragma once

// The few inner loops the convolver spends its time in, compiled once per
// instruction set, and the choice between them. Everything the kernels see is
// plain data (no standard library types), so the same header serves every
// kernel translation unit.

#include <cstdint>

namespace zqv::conv
{
// One pass of the real FFT (see RealFft.h for the layout). Forward passes run
// radix2/radix4 (optional radix-2 first), tile, untangle; inverse passes mirror them.
enum class FftPass : std::uint8_t
{
    radix2,
    radix4,
    tile,
    untangle,
    retangle,
    tileInverse,
    radix4Inverse,
    radix2Inverse,
};

// One work unit: items [begin, end) of one pass.
struct FftStep
{
    FftPass pass;
    // The first forward pass reads the real input; the last inverse pass writes
    // the real output. All other passes work in place on the split spectrum.
    bool touchesSignal;
    int span;          // butterfly distance in complex elements (radix passes)
    int twiddleOffset; // into FftTables::twiddles
    int begin;
    int end;
};

struct FftTables
{
    int size; // real points N
    int half; // complex points M = N / 2
    const float* twiddles;
    const float* untangle;          // re[M] then im[M], in spectrum order
    const float* firstTileUntangle; // re then im of the first width^2 bins, in natural order
};

struct FftSignal
{
    const float* input; // N real samples, or N / 2 followed by implicit zeros
    bool inputIsHalf;
    float* re; // M values each, aligned to the vector width
    float* im;
    float* output; // N real samples
};

using FftStepFunction = void (*)(const FftTables&, const FftStep&, const FftSignal&) noexcept;

// Spectra are re[half] followed by im[half]; slot 0 holds (DC, Nyquist).
// acc[begin, end) = sum over p < count of x[p] * h[p] (first), or acc += that sum,
// begin and end multiples of the width. The products are added in the order of
// p, so splitting the partitions or the bins over several calls gives the same bits.
using MultiplyAccumulateFunction = void (*)(float* acc, const float* const* x, const float* const* h, int count, int half,
                                            int begin, int end, bool first) noexcept;

// y[i] = sum over t of taps[t] * x[i + t] for i in [0, count), count a multiple of
// the width; x must hold numTaps - 1 + count readable samples.
using FirFunction = void (*)(const float* x, const float* taps, int numTaps, float* y, int count) noexcept;

struct Kernels
{
    const char* name;
    int width; // floats per vector
    FftStepFunction fftStep;
    MultiplyAccumulateFunction multiplyAccumulate;
    FirFunction fir;
};

// SSE2 on x86-64, NEON on arm64: runs on every CPU the product supports.
const Kernels& baselineKernels() noexcept;

// AVX2 + FMA, or null when this build has no such kernel or the CPU lacks it.
const Kernels* avx2Kernels() noexcept;

// What new convolvers use: the fastest kernel the CPU runs, unless the
// environment variable TINDERHALL_SIMD=baseline (read once) asks for the baseline,
// or a test has chosen one with useKernels.
const Kernels& selectedKernels() noexcept;

// Test and benchmark hook: every convolver loaded afterwards uses `kernels`;
// null goes back to the automatic choice.
void useKernels(const Kernels* kernels) noexcept;
} // namespace zqv::conv
