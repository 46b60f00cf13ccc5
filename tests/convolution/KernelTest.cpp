/*
 * Runs the multiply-accumulate and FIR kernels of each runnable set against plain double-precision
 * loops over seeded noise, and checks how a set gets selected. The accumulate test also repeats
 * its work in pieces and demands identical bits, so the result may not depend on how the work is
 * cut. The selection test changes state that outlives the call and clears it again before its last
 * checks.
 */
#include "AlignedBuffer.h"
#include "Kernels.h"
#include "Reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
using zqv::conv::AlignedBuffer;
using zqv::conv::Kernels;

class KernelTest : public ::testing::TestWithParam<const Kernels*>
{
};

AlignedBuffer bufferFrom(const std::vector<float>& values)
{
    AlignedBuffer buffer;
    buffer.allocate(values.size());
    std::copy(values.begin(), values.end(), buffer.data());
    return buffer;
}

// Slot 0 pairs two real bins (DC in re, Nyquist in im); every other slot is one
// complex bin. Three partitions, summed in one call or spread over several.
TEST_P(KernelTest, MultiplyAccumulateMatchesComplexProducts)
{
    const auto& kernels = *GetParam();
    constexpr int half = 256;
    constexpr int partitions = 3;
    std::vector<AlignedBuffer> x, h;
    const float* xs[partitions];
    const float* hs[partitions];
    for (int p = 0; p < partitions; ++p)
    {
        x.push_back(bufferFrom(reference::noise(2 * half, 1u + (unsigned) p)));
        h.push_back(bufferFrom(reference::noise(2 * half, 11u + (unsigned) p)));
        // These pointers stay in use while x and h grow, so a buffer that is moved when its vector
        // reallocates must keep its storage address.
        xs[p] = x.back().data();
        hs[p] = h.back().data();
    }
    // The output starts out non-zero so that the two modes differ: with first set the old contents
    // must vanish from the result, otherwise the products are added to them.
    const auto start = reference::noise(2 * half, 3u);

    for (const bool first : { true, false })
    {
        SCOPED_TRACE(first ? "first partitions" : "accumulating");
        auto whole = bufferFrom(start);
        kernels.multiplyAccumulate(whole.data(), xs, hs, partitions, half, 0, half, first);

        double worst = 0.0;
        for (int s = 0; s < half; ++s)
        {
            double re = first ? 0.0 : start[(size_t) s];
            double im = first ? 0.0 : start[(size_t) (half + s)];
            for (int p = 0; p < partitions; ++p)
            {
                const double xr = xs[p][s], xi = xs[p][half + s], hr = hs[p][s], hi = hs[p][half + s];
                // For x = (2, 3) and h = (4, 5), slot 0 must give (8, 15), its halves multiplied
                // apart, while another slot gives (-7, 22).
                re += s == 0 ? xr * hr : xr * hr - xi * hi;
                im += s == 0 ? xi * hi : xr * hi + xi * hr;
            }
            worst = std::max({ worst, std::abs(whole.data()[s] - re), std::abs(whole.data()[half + s] - im) });
        }
        EXPECT_LT(worst, 1.0e-5);

        // The scheduler cuts the work by partitions and by bins: any cut gives the same bits.
        auto pieces = bufferFrom(start);
        for (const auto& [begin, end] : { std::pair { 0, 2 * kernels.width }, std::pair { 2 * kernels.width, 128 },
                                          std::pair { 128, half } })
        {
            kernels.multiplyAccumulate(pieces.data(), xs, hs, 1, half, begin, end, first);
            // Partition 0 has already been written to these bins, so first must be false here or
            // its product would be lost.
            kernels.multiplyAccumulate(pieces.data(), xs + 1, hs + 1, partitions - 1, half, begin, end, false);
        }
        EXPECT_EQ(std::memcmp(pieces.data(), whole.data(), sizeof(float) * 2 * half), 0);
    }
}

TEST_P(KernelTest, FirMatchesDirectSum)
{
    const auto& kernels = *GetParam();
    const int width = kernels.width;
    // Counts that use the four-vector loop, the single-vector tail, and both.
    for (const int taps : { 0, 1, 5, 128 })
        for (const int count : { width, 4 * width, 7 * width })
        {
            SCOPED_TRACE(std::to_string(taps) + " taps, " + std::to_string(count) + " outputs");
            // Output i reads x[i] to x[i + taps - 1], so 5 taps and 8 outputs need 12 samples. The
            // clamp keeps 0 taps from asking for one too few.
            const auto x = reference::noise(std::max(0, taps - 1) + count, 4u);
            const auto coefficients = bufferFrom(reference::noise(std::max(1, taps), 5u));
            AlignedBuffer y;
            y.allocate((size_t) count);
            // An output left unwritten shows up as an error of about 99; with 0 taps each output
            // must become 0.
            std::fill(y.data(), y.data() + count, 99.0f);
            kernels.fir(x.data(), coefficients.data(), taps, y.data(), count);

            double worst = 0.0;
            for (int i = 0; i < count; ++i)
            {
                double expected = 0.0;
                for (int t = 0; t < taps; ++t)
                    expected += (double) coefficients.data()[t] * x[(size_t) (i + t)];
                worst = std::max(worst, std::abs(y.data()[i] - expected));
            }
            EXPECT_LT(worst, 1.0e-5);
        }
}

INSTANTIATE_TEST_SUITE_P(Kernels, KernelTest, ::testing::ValuesIn(reference::runnableKernels()),
                         [](const auto& info)
                         { return reference::kernelName(info.param); });

// The environment variable and the CPU decide; a test can override and restore.
TEST(KernelSelection, OverrideTakesEffectAndClears)
{
    const auto& automatic = zqv::conv::selectedKernels();
    zqv::conv::useKernels(&zqv::conv::baselineKernels());
    EXPECT_EQ(&zqv::conv::selectedKernels(), &zqv::conv::baselineKernels());
    zqv::conv::useKernels(nullptr);
    EXPECT_EQ(&zqv::conv::selectedKernels(), &automatic);

#if defined(__x86_64__) || defined(_M_X64)
    const char* forced = std::getenv("TINDERHALL_SIMD");
    const bool wantBaseline = forced != nullptr && std::string(forced) == "baseline";
    // A value other than exactly "baseline" counts as no request, so AVX2 is still expected where
    // its set exists.
    if (zqv::conv::avx2Kernels() != nullptr && ! wantBaseline)
        EXPECT_EQ(&automatic, zqv::conv::avx2Kernels()) << "AVX2 + FMA present but not chosen";
    if (wantBaseline)
        EXPECT_EQ(&automatic, &zqv::conv::baselineKernels());
#endif
}
} // namespace
