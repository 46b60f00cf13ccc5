/*
 * Checks a real-input FFT plan against a double-precision DFT for each runnable kernel set over a
 * range of sizes. Each case transforms seeded noise, compares the packed spectrum slot by slot
 * with the reference, then inverts that same spectrum and compares the result with the input. The
 * inverse has to follow the forward pass, which fills the buffer it reads.
 */
#include "RealFft.h"
#include "Reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>

namespace
{
using zqv::conv::AlignedBuffer;
using zqv::conv::FftPlan;
using zqv::conv::Kernels;

struct FftCase
{
    const Kernels* kernels;
    int size;
};

void PrintTo(const FftCase& c, std::ostream* os) { *os << c.kernels->name << ", " << c.size << " points"; }

class RealFftTest : public ::testing::TestWithParam<FftCase>
{
};

// Largest difference between the plan's spectrum and the reference, mapped
// through the plan's slot order, relative to the spectrum's RMS.
double spectrumError(const FftPlan& plan, const float* spectrum, const std::vector<std::complex<double>>& dft)
{
    const int half = plan.size() / 2;
    const double gain = FftPlan::forwardGain;
    double energy = 0.0;
    for (const auto& bin : dft)
        energy += std::norm(bin);
    const double rms = std::sqrt(energy / (double) dft.size());

    // Slot 0 carries two real bins, DC at index 0 and the last bin at index half, so it is checked
    // apart from the complex slots.
    double worst = std::max(std::abs(spectrum[0] - gain * dft[0].real()), std::abs(spectrum[half] - gain * dft[(size_t) half].real()));
    for (int s = 1; s < half; ++s)
    {
        // Slots need not run in frequency order: frequencyAt(s) gives the DFT bin held by slot s,
        // whose real part is at s and imaginary part at half + s.
        const auto expected = gain * dft[(size_t) plan.frequencyAt(s)];
        worst = std::max(worst, std::abs(std::complex<double>(spectrum[s], spectrum[half + s]) - expected));
    }
    return worst / (gain * rms);
}

TEST_P(RealFftTest, MatchesTheDftAndInvertsIt)
{
    const auto [kernels, size] = GetParam();
    const FftPlan plan(size, *kernels);
    const double bits = std::log2((double) size);
    // Float rounding grows about with log2 N; a wrong twiddle, pairing or slot
    // would be of the order of the spectrum itself.
    const double tolerance = 1.0e-7 * bits;

    AlignedBuffer spectrum;
    spectrum.allocate((size_t) size);
    std::vector<float> output((size_t) size);

    // Full-length input, then a frame whose second half is zero (the convolver's case).
    for (const bool half : { false, true })
    {
        SCOPED_TRACE(half ? "half-filled input" : "full input");
        auto input = reference::noise(size, 100u + (unsigned) size);
        if (half)
            std::fill(input.begin() + size / 2, input.end(), 0.0f);

        plan.forward(input.data(), half, spectrum.data());
        EXPECT_LT(spectrumError(plan, spectrum.data(), reference::realDft(input)), tolerance);

        plan.inverse(spectrum.data(), output.data());
        double worst = 0.0;
        // The round trip is not normalised, so its gain is divided out first. The input stays
        // within 1 in magnitude, which lets this absolute error share the tolerance.
        for (int i = 0; i < size; ++i)
            worst = std::max(worst, std::abs((double) output[(size_t) i] / plan.roundTripGain() - input[(size_t) i]));
        EXPECT_LT(worst, tolerance);
    }
}

std::vector<FftCase> fftCases()
{
    std::vector<FftCase> cases;
    for (const auto* kernels : reference::runnableKernels())
        for (int size = FftPlan::minSize(*kernels); size <= FftPlan::maxSize; size *= 2)
            if (size >= 128)
                cases.push_back({ kernels, size });
    return cases;
}

// The size alone would repeat across kernel sets, and gtest needs unique test names.
INSTANTIATE_TEST_SUITE_P(Sizes, RealFftTest, ::testing::ValuesIn(fftCases()),
                         [](const auto& info)
                         { return reference::kernelName(info.param.kernels) + "_" + std::to_string(info.param.size); });
} // namespace
