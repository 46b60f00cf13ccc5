#include "engine/ScheduledConvolution.h"

#include "engine/ImpulseResampler.h"

#include "RealtimeHooks.h"

#include <gtest/gtest.h>

#if defined(__linux__)
#include <sys/mman.h>
#include <sys/resource.h>
#endif

#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace
{
using Buffer = juce::AudioBuffer<float>;

Buffer noise(int channels, int length, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    Buffer result(channels, length);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < length; ++i)
            result.setSample(c, i, uniform(random));
    return result;
}

// y = x * h in double precision, skipping silent input samples so sparse inputs
// against long responses stay cheap.
std::vector<double> directConvolution(const float* x, int xLength, const float* h, int hLength, int outLength)
{
    std::vector<double> y((size_t) outLength, 0.0);
    for (int i = 0; i < xLength; ++i)
    {
        if (x[i] == 0.0f)
            continue;
        const auto end = std::min(hLength, outLength - i);
        for (int s = 0; s < end; ++s)
            y[(size_t) (i + s)] += (double) x[i] * (double) h[s];
    }
    return y;
}

juce::dsp::ProcessSpec specFor(double rate, int maxBlock, int channels)
{
    return { rate, (juce::uint32) maxBlock, (juce::uint32) channels };
}

// Feeds the whole buffer through the convolver in place, with block sizes cycling
// through `blocks`.
void runInBlocks(zqv::ScheduledConvolution& convolution, Buffer& signal, const std::vector<int>& blocks)
{
    int position = 0;
    for (size_t call = 0; position < signal.getNumSamples(); ++call)
    {
        const auto length = std::min(blocks[call % blocks.size()], signal.getNumSamples() - position);
        juce::dsp::AudioBlock<float> block(signal);
        convolution.process(block.getSubBlock((size_t) position, (size_t) length));
        position += length;
    }
}

int largest(const std::vector<int>& blocks)
{
    return *std::max_element(blocks.begin(), blocks.end());
}

//==============================================================================
struct IrShape
{
    int length;
    int channels; // 4: true stereo
};

std::string layoutName(int channels)
{
    return channels == 1 ? "Mono" : channels == 2 ? "Stereo"
                                                  : "TrueStereo";
}

struct BlockScheme
{
    std::string name;
    std::vector<int> sizes;
};

// Input and reference output for one response shape, shared by every block scheme.
struct Reference
{
    Buffer ir;
    Buffer input;
    std::vector<std::vector<double>> expected;
};

const Reference& referenceFor(const IrShape& shape)
{
    static std::map<std::pair<int, int>, Reference> cache;
    const auto key = std::make_pair(shape.length, shape.channels);
    if (auto found = cache.find(key); found != cache.end())
        return found->second;

    Reference ref;
    // Flat noise rather than a decaying one, so the last partition matters as much
    // as the first; scaled for an output of about unit size.
    ref.ir = noise(shape.channels, shape.length, 7u + (unsigned) shape.length);
    ref.ir.applyGain(1.0f / std::sqrt((float) shape.length));

    // A dense burst, then isolated clicks that land in later frames of the larger
    // tiers; the tail runs past the end of the response.
    const auto burst = shape.length > 20000 ? 2000 : 20000;
    const std::vector<int> clicks { burst + 4099, burst + 9001 };
    const auto total = clicks.back() + shape.length + 600;
    ref.input = Buffer(2, total);
    ref.input.clear();
    const auto burstNoise = noise(2, burst, 99u);
    for (int c = 0; c < 2; ++c)
    {
        ref.input.copyFrom(c, 0, burstNoise, c, 0, burst);
        for (auto click : clicks)
            ref.input.setSample(c, click, c == 0 ? 0.75f : -0.5f);
    }
    // A mono response gets the same input on both channels: channel 1 must then
    // match channel 0 although its frame boundaries fall elsewhere.
    if (shape.channels == 1)
        juce::FloatVectorOperations::copy(ref.input.getWritePointer(1), ref.input.getReadPointer(0), total);

    for (int c = 0; c < 2; ++c)
    {
        if (shape.channels != 4)
        {
            ref.expected.push_back(directConvolution(ref.input.getReadPointer(c), total,
                                                     ref.ir.getReadPointer(std::min(c, shape.channels - 1)), shape.length, total));
            continue;
        }
        // True stereo: output c = left * response c + right * response 2 + c.
        auto sum = directConvolution(ref.input.getReadPointer(0), total, ref.ir.getReadPointer(c), shape.length, total);
        const auto fromRight = directConvolution(ref.input.getReadPointer(1), total, ref.ir.getReadPointer(2 + c), shape.length, total);
        for (size_t i = 0; i < sum.size(); ++i)
            sum[i] += fromRight[i];
        ref.expected.push_back(std::move(sum));
    }

    return cache.emplace(key, std::move(ref)).first->second;
}

class DirectConvolutionEquality : public ::testing::TestWithParam<std::tuple<IrShape, BlockScheme>>
{
};

TEST_P(DirectConvolutionEquality, OutputMatchesSampleAligned)
{
    const auto& [shape, scheme] = GetParam();
    const auto& ref = referenceFor(shape);

    zqv::ScheduledConvolution convolution;
    Buffer ir(ref.ir);
    convolution.load(std::move(ir), 48000.0, specFor(48000.0, largest(scheme.sizes), 2));

    Buffer signal(ref.input);
    runInBlocks(convolution, signal, scheme.sizes);

    // Float rounding through 32768-point transforms stays below 1e-6 here; a sample
    // of misalignment or a missing partition is of the order of the signal (~1).
    constexpr double tolerance = 5.0e-6;
    for (int c = 0; c < 2; ++c)
    {
        double worst = 0.0;
        int worstAt = 0;
        for (int i = 0; i < signal.getNumSamples(); ++i)
        {
            const auto error = std::abs((double) signal.getSample(c, i) - ref.expected[(size_t) c][(size_t) i]);
            if (error > worst)
            {
                worst = error;
                worstAt = i;
            }
        }
        EXPECT_LT(worst, tolerance) << "channel " << c << ", worst at sample " << worstAt;
    }
}

const IrShape irShapes[] = {
    { 100, 2 },
    { 512, 1 },
    { 513, 2 },
    { 8192, 2 },
    { 8193, 1 },
    { 178690, 2 },
    { 513, 4 },
    { 178690, 4 },
};

const BlockScheme blockSchemes[] = {
    { "Blocks1", { 1 } },
    { "Blocks7", { 7 } },
    { "Blocks64", { 64 } },
    { "Blocks512", { 512 } },
    // Includes empty blocks, which must change nothing.
    { "Varying", { 1, 7, 300, 0, 64, 129, 3, 256, 0, 31, 512, 2, 97 } },
};

INSTANTIATE_TEST_SUITE_P(Table, DirectConvolutionEquality,
                         ::testing::Combine(::testing::ValuesIn(irShapes), ::testing::ValuesIn(blockSchemes)),
                         [](const auto& testInfo)
                         {
                             const auto& shape = std::get<0>(testInfo.param);
                             return "Length" + std::to_string(shape.length) + layoutName(shape.channels)
                                 + std::get<1>(testInfo.param).name;
                         });

//==============================================================================
// The split follows the response's length at the host rate: a short response
// needs only the FIR head, a long one at twice the rate stretches the last tier.
TEST(ScheduledConvolution, PlansTiersForTheResponseAtTheHostRate)
{
    struct Case
    {
        int length;
        double hostRate;
        int directTaps;
        std::vector<std::pair<int, int>> blockAndPartitions;
    };
    const std::vector<std::pair<int, int>> upTo32768 { { 64, 6 }, { 256, 6 }, { 1024, 6 }, { 4096, 6 } };
    const auto withLast = [&](std::pair<int, int> last)
    {
        auto tiers = upTo32768;
        tiers.push_back(last);
        return tiers;
    };
    const Case cases[] = {
        { 100, 48000.0, 100, {} },
        { 513, 48000.0, 128, { { 64, 7 } } },
        { 8192, 44100.0, 128, { { 64, 6 }, { 256, 6 }, { 1024, 6 } } }, // resampled to 7526
        { 178690, 48000.0, 128, withLast({ 16384, 9 }) },
        { 178690, 96000.0, 128, withLast({ 16384, 20 }) }, // resampled to 357380
    };

    for (const auto& testCase : cases)
    {
        SCOPED_TRACE("length " + std::to_string(testCase.length) + " at " + std::to_string(testCase.hostRate));
        zqv::ScheduledConvolution convolution;
        convolution.load(noise(2, testCase.length, 3u), 48000.0, specFor(testCase.hostRate, 64, 2));

        const auto& plan = convolution.getPlan();
        std::vector<std::pair<int, int>> layout;
        for (const auto& tier : plan.tiers)
            layout.emplace_back(tier.blockSize, tier.partitions);
        EXPECT_EQ(plan.directTaps, testCase.directTaps);
        EXPECT_EQ(layout, testCase.blockAndPartitions);
    }
}

//==============================================================================
// A flat response read back through an impulse shows the converted length (where
// the output stops: the duration rounded to the host rate) and the gain (its level
// in the middle: irRate / hostRate, so the energy per unit of time stays).
TEST(ScheduledConvolution, ResamplesToTheHostRateWithGainCompensation)
{
    constexpr int length = 12001;
    constexpr float level = 0.25f;
    struct Case
    {
        double hostRate;
        int expectedLength;
        double expectedGain;
    };
    const Case cases[] = {
        { 96000.0, 24002, 0.5 },
        { 44100.0, 11026, 1.0884354 }, // 12001 * 44100 / 48000 = 11025.9
        { 88200.0, 22052, 0.5442177 }, // 22051.8
        { 192000.0, 48004, 0.25 },
        { 22050.0, 5513, 2.1768707 }, // 5512.96
        { 48000.0, 12001, 1.0 },
    };

    for (const auto& testCase : cases)
    {
        SCOPED_TRACE("host rate " + std::to_string(testCase.hostRate));
        Buffer ir(1, length);
        ir.clear();
        juce::FloatVectorOperations::fill(ir.getWritePointer(0), level, length);

        zqv::ScheduledConvolution convolution;
        convolution.load(std::move(ir), 48000.0, specFor(testCase.hostRate, 256, 1));

        Buffer signal(1, testCase.expectedLength + 2000);
        signal.clear();
        signal.setSample(0, 0, 1.0f);
        runInBlocks(convolution, signal, { 256 });

        const auto* out = signal.getReadPointer(0);
        const auto expected = level * testCase.expectedGain;
        const auto middle = std::accumulate(out + testCase.expectedLength / 4, out + 3 * testCase.expectedLength / 4, 0.0)
            / (double) (testCase.expectedLength / 2);
        EXPECT_NEAR(middle, expected, expected * 1.0e-4);

        // The last sample still carries the response (the band-limited edge falls
        // across the last source sample's time), nothing follows it.
        EXPECT_GT(std::abs(out[testCase.expectedLength - 1]), 0.1 * expected);
        for (int i = testCase.expectedLength; i < signal.getNumSamples(); ++i)
            ASSERT_LT(std::abs(out[i]), 1.0e-6) << "output continues at sample " << i;
    }
}

//==============================================================================
// A four-channel response at another rate is converted whole and routed as true
// stereo: an impulse on one input gives that input's two converted paths, one on
// each output. A mono host hears the left to left path alone.
TEST(ScheduledConvolution, FourChannelsAreTrueStereoAfterConversion)
{
    constexpr int length = 6000;
    auto ir = noise(4, length, 12u);
    ir.applyGain(0.1f);
    const auto converted = zqv::ImpulseResampler::convert(Buffer(ir), 44100.0, 48000.0);
    ASSERT_EQ(converted.getNumChannels(), 4);
    const int convertedLength = converted.getNumSamples();

    // The converter treats every channel alike: each equals its own conversion alone.
    for (int c = 0; c < 4; ++c)
    {
        Buffer alone(1, length);
        alone.copyFrom(0, 0, ir, c, 0, length);
        const auto single = zqv::ImpulseResampler::convert(std::move(alone), 44100.0, 48000.0);
        ASSERT_EQ(single.getNumSamples(), convertedLength);
        for (int i = 0; i < convertedLength; ++i)
            ASSERT_NEAR(converted.getSample(c, i), single.getSample(0, i), 1.0e-6) << "channel " << c << ", sample " << i;
    }

    constexpr int impulseAt = 50;
    struct Case
    {
        int hostChannels;
        int impulseOn;
        std::vector<int> pathPerOutput; // converted channel each output must read
    };
    const Case cases[] = { { 2, 0, { 0, 1 } }, { 2, 1, { 2, 3 } }, { 1, 0, { 0 } } };
    for (const auto& testCase : cases)
    {
        SCOPED_TRACE(std::to_string(testCase.hostChannels) + " host channel(s), impulse on input " + std::to_string(testCase.impulseOn));
        zqv::ScheduledConvolution convolution;
        convolution.load(Buffer(ir), 44100.0, specFor(48000.0, 256, testCase.hostChannels));
        Buffer signal(testCase.hostChannels, impulseAt + convertedLength + 300);
        signal.clear();
        signal.setSample(testCase.impulseOn, impulseAt, 1.0f);
        runInBlocks(convolution, signal, { 256 });
        for (int out = 0; out < testCase.hostChannels; ++out)
            for (int i = 0; i < signal.getNumSamples(); ++i)
            {
                const int s = i - impulseAt;
                const float expected = s >= 0 && s < convertedLength ? converted.getSample(testCase.pathPerOutput[(size_t) out], s) : 0.0f;
                ASSERT_NEAR(signal.getSample(out, i), expected, 1.0e-5) << "output " << out << ", sample " << i;
            }
    }
}

//==============================================================================
TEST(ScheduledConvolution, ResetForgetsHistoryButKeepsTheResponse)
{
    constexpr int length = 20000;
    auto ir = noise(2, length, 11u);
    const Buffer original(ir);

    zqv::ScheduledConvolution convolution;
    convolution.load(std::move(ir), 48000.0, specFor(48000.0, 64, 2));

    // Leave signal in every tier, with frames part-filled.
    auto busy = noise(2, 30011, 5u);
    runInBlocks(convolution, busy, { 64, 13 });

    convolution.reset();

    // Silence in gives exact silence out at once: nothing of the old input is left.
    Buffer silence(2, length + 9000);
    silence.clear();
    runInBlocks(convolution, silence, { 64 });
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < silence.getNumSamples(); ++i)
            ASSERT_EQ(silence.getSample(c, i), 0.0f) << "channel " << c << ", sample " << i;

    // Reset again (now mid-frame) and an impulse reproduces each channel's response
    // from the impulse's position, across the seams between head and tiers.
    convolution.reset();
    constexpr int impulseAt = 37;
    Buffer signal(2, impulseAt + length + 500);
    signal.clear();
    signal.setSample(0, impulseAt, 1.0f);
    signal.setSample(1, impulseAt, 1.0f);
    runInBlocks(convolution, signal, { 64 });

    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < signal.getNumSamples(); ++i)
        {
            const auto s = i - impulseAt;
            const auto expected = (s >= 0 && s < length) ? original.getSample(c, s) : 0.0f;
            ASSERT_NEAR(signal.getSample(c, i), expected, 1.0e-5) << "channel " << c << ", response sample " << s;
        }
}

//==============================================================================
TEST(ScheduledConvolution, EmptyResponseGivesSilence)
{
    zqv::ScheduledConvolution convolution;
    convolution.load(Buffer(2, 0), 48000.0, specFor(48000.0, 64, 2));

    auto signal = noise(2, 1000, 4u);
    runInBlocks(convolution, signal, { 64 });
    EXPECT_EQ(signal.getMagnitude(0, signal.getNumSamples()), 0.0f);
}

//==============================================================================
TEST(ScheduledConvolution, ProcessAndResetNeitherAllocateNorLock)
{
    if (! rt::hooksActive())
        GTEST_SKIP() << "allocation hooks are not active in this build";

    for (const int irChannels : { 2, 4 })
    {
        SCOPED_TRACE(layoutName(irChannels));
        zqv::ScheduledConvolution convolution;
        convolution.load(noise(irChannels, 178690, 8u), 48000.0, specFor(48000.0, 512, 2));
        auto signal = noise(2, 3 * 16384 + 1000, 9u);
        const std::vector<int> blocks { 1, 7, 300, 0, 64, 129, 512, 3 };

        rt::Counts counts;
        {
            rt::RealtimeScope scope;
            // Long enough for every tier to finish frames and produce output.
            runInBlocks(convolution, signal, blocks);
            convolution.reset();
            runInBlocks(convolution, signal, blocks);
            counts = scope.counts();
        }
        EXPECT_EQ(counts.allocations, 0);
        EXPECT_EQ(counts.frees, 0);
        EXPECT_EQ(counts.locks, 0);
        EXPECT_EQ(counts.waits, 0);
        // The run did real work (the hooks would also read zero for a skipped body).
        EXPECT_GT(signal.getMagnitude(0, signal.getNumSamples()), 0.0f);
    }
}
//==============================================================================
#if defined(__linux__)
namespace
{
long minorFaultsOfThisThread()
{
    rusage usage {};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}
} // namespace

// Memory reserved for the longest response (true stereo included) is reused by
// every later load, longer or shorter, stereo or true stereo, so a load touches no
// fresh page (each costs about 10 microseconds).
TEST(ScheduledConvolution, LoadsIntoReservedMemoryFaultNoFreshPages)
{
    // The counter works: touching 4 MiB of fresh memory faults about a thousand pages.
    const std::size_t bytes = 4u << 20;
    auto* fresh = static_cast<char*>(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(fresh, MAP_FAILED);
    const auto beforeTouch = minorFaultsOfThisThread();
    for (std::size_t i = 0; i < bytes; i += 4096)
        fresh[i] = 1;
    EXPECT_GE(minorFaultsOfThisThread() - beforeTouch, 900);
    munmap(fresh, bytes);

    const auto spec = specFor(48000.0, 512, 2);
    zqv::ScheduledConvolution convolution;
    convolution.reserve(274690, 2, true);
    const std::pair<int, int> loads[] = { { 274690, 2 }, { 274690, 4 }, { 178690, 2 }, { 60000, 4 }, { 3000, 2 }, { 100, 4 }, { 100000, 2 }, { 178690, 4 }, { 274690, 2 } };
    for (const auto& [length, channels] : loads)
    {
        auto ir = noise(channels, length, 10u);
        const auto before = minorFaultsOfThisThread();
        convolution.load(std::move(ir), 48000.0, spec);
        EXPECT_LE(minorFaultsOfThisThread() - before, 16) << layoutName(channels) << " response of " << length << " samples";
    }
}
#endif
} // namespace
