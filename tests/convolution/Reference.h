#pragma once

// Double-precision references and shared helpers for the convolution core tests.

#include "Kernels.h"

#include <complex>
#include <string>
#include <vector>

namespace reference
{
std::vector<float> noise(int length, unsigned seed, float amplitude = 1.0f);

// The DFT of a real signal, bins 0..N/2, by an O(N log N) double-precision FFT.
std::vector<std::complex<double>> realDft(const std::vector<float>& signal);

// y = x * h, the first outLength samples, skipping silent input samples.
std::vector<double> convolve(const float* x, int xLength, const float* h, int hLength, int outLength);

// Every kernel set this CPU runs: the baseline, then AVX2 where available.
std::vector<const zqv::conv::Kernels*> runnableKernels();

// gtest-friendly name of a kernel set.
std::string kernelName(const zqv::conv::Kernels* kernels);
} // namespace reference
