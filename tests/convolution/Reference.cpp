/*
 * Supplies the reference results the convolution tests measure against, along with seeded noise
 * and the list of kernel sets to run. The transform and the convolution take float input but sum
 * in double precision, so their own rounding stays far below float error. Equal arguments yield
 * equal noise on each call, so a failing case can be repeated.
 */
#include "Reference.h"

#include <cmath>
#include <random>

namespace reference
{
std::vector<float> noise(int length, unsigned seed, float amplitude)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-amplitude, amplitude);
    std::vector<float> result((size_t) length);
    for (auto& x : result)
        x = uniform(random);
    return result;
}

namespace
{
// The length must be a power of two, since the halving and doubling below assume it. The result is
// not scaled.
void fftInPlace(std::vector<std::complex<double>>& a)
{
    const size_t n = a.size();
    // j counts in bit-reversed order by carrying from the top bit down: for n = 8 it runs 4, 2, 6,
    // 1, 5, 3, 7. Swapping only when i < j keeps a pair from being swapped back.
    for (size_t i = 1, j = 0; i < n; ++i)
    {
        size_t bit = n >> 1;
        for (; (j & bit) != 0; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    for (size_t length = 2; length <= n; length <<= 1)
    {
        const double angle = -2.0 * M_PI / (double) length;
        for (size_t start = 0; start < n; start += length)
            for (size_t k = 0; k < length / 2; ++k)
            {
                // Twiddles computed directly, not by recurrence, to keep the reference accurate.
                const std::complex<double> w(std::cos(angle * (double) k), std::sin(angle * (double) k));
                const auto u = a[start + k];
                const auto v = a[start + k + length / 2] * w;
                a[start + k] = u + v;
                a[start + k + length / 2] = u - v;
            }
    }
}
} // namespace

std::vector<std::complex<double>> realDft(const std::vector<float>& signal)
{
    std::vector<std::complex<double>> a(signal.begin(), signal.end());
    fftInPlace(a);
    // The upper bins of a real signal mirror the lower ones as conjugates, so 512 samples keep 257
    // bins.
    a.resize(signal.size() / 2 + 1);
    return a;
}

std::vector<double> convolve(const float* x, int xLength, const float* h, int hLength, int outLength)
{
    std::vector<double> y((size_t) outLength, 0.0);
    for (int i = 0; i < xLength && i < outLength; ++i)
    {
        if (x[i] == 0.0f)
            continue;
        // Clips the response at the output's end: with outLength 8, i = 6 and hLength 5, just y[6]
        // and y[7] are written.
        const int end = std::min(hLength, outLength - i);
        const double xi = x[i];
        for (int s = 0; s < end; ++s)
            y[(size_t) (i + s)] += xi * (double) h[s];
    }
    return y;
}

std::vector<const zqv::conv::Kernels*> runnableKernels()
{
    std::vector<const zqv::conv::Kernels*> result { &zqv::conv::baselineKernels() };
    if (const auto* avx2 = zqv::conv::avx2Kernels())
        result.push_back(avx2);
    return result;
}

std::string kernelName(const zqv::conv::Kernels* kernels)
{
    return kernels->name;
}
} // namespace reference
