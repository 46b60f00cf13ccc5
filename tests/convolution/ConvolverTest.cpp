#include "Convolver.h"
#include "RealtimeHooks.h"
#include "Reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace
{
using zqv::conv::Convolver;
using zqv::conv::Kernels;
using Signal = std::vector<std::vector<float>>; // [channel][sample]

// `count` channels of noise, each its own.
Signal noiseChannels(int count, int length, unsigned seed, float amplitude = 1.0f)
{
    Signal channels;
    for (int c = 0; c < count; ++c)
        channels.push_back(reference::noise(length, seed + 1000u * (unsigned) c, amplitude));
    return channels;
}

// Stereo, and true stereo (four responses for the two channels).
const int responseCounts[] = { 2, 4 };

// Loads with the given kernels and puts the automatic choice back afterwards.
void loadWith(Convolver& convolver, const Kernels& kernels, const Signal& response, int channels)
{
    std::vector<const float*> pointers;
    for (const auto& channel : response)
        pointers.push_back(channel.data());
    zqv::conv::useKernels(&kernels);
    convolver.load(pointers.data(), (int) response.size(), response.empty() ? 0 : (int) response[0].size(), channels);
    zqv::conv::useKernels(nullptr);
    ASSERT_EQ(&convolver.kernelSet(), &kernels);
}

// In place, block sizes cycling through `blocks`.
void runInBlocks(Convolver& convolver, Signal& signal, const std::vector<int>& blocks)
{
    const int length = (int) signal[0].size();
    for (size_t call = 0, position = 0; (int) position < length; ++call)
    {
        const int count = std::min(blocks[call % blocks.size()], length - (int) position);
        // No allocation here: the real-time test runs this loop.
        float* pointers[Convolver::maxChannels] {};
        for (size_t c = 0; c < signal.size(); ++c)
            pointers[c] = signal[c].data() + position;
        convolver.process(pointers, pointers, (int) signal.size(), count);
        position += (size_t) count;
    }
}

//==============================================================================
struct Shape
{
    int length;
    int channels; // of the response (4: true stereo); the convolver always runs two
};

struct Reference
{
    Signal response;
    Signal input;
    std::vector<std::vector<double>> expected;
};

// Flat noise, so the last partition matters as much as the first, scaled for an
// output of about unit size; input: a dense burst, then clicks at odd places, one
// of them late enough to land after every tier's delay line has wrapped. True
// stereo's four responses all differ, so a path taken for another shows.
const Reference& referenceFor(const Shape& shape)
{
    static std::map<std::pair<int, int>, Reference> cache;
    const auto key = std::make_pair(shape.length, shape.channels);
    if (auto found = cache.find(key); found != cache.end())
        return found->second;

    Reference ref;
    for (int c = 0; c < shape.channels; ++c)
        ref.response.push_back(reference::noise(shape.length, 7u + (unsigned) (shape.length + c),
                                                1.0f / std::sqrt((float) std::max(1, shape.length))));

    // Several frames of the smaller tiers; short, as the reference costs burst x length.
    const int burst = shape.length > 20000 ? 600 : 3000;
    const std::vector<int> clicks { burst + 4099, burst + 9001, burst + shape.length / 2 + 77 };
    const int total = *std::max_element(clicks.begin(), clicks.end()) + shape.length + 600;
    for (int c = 0; c < 2; ++c)
    {
        // A mono response gets the same input on both channels: channel 1 must then
        // match channel 0 although its frames end elsewhere.
        if (c == 1 && shape.channels == 1)
        {
            ref.input.push_back(ref.input[0]);
            ref.expected.push_back(ref.expected[0]);
            break;
        }
        auto channel = reference::noise(burst, 99u + (unsigned) c);
        channel.resize((size_t) total, 0.0f);
        for (const int click : clicks)
            channel[(size_t) click] = c == 0 ? 0.75f : -0.5f;
        ref.input.push_back(std::move(channel));
        if (shape.channels != 4)
            ref.expected.push_back(
                reference::convolve(ref.input[(size_t) c].data(), total, ref.response[(size_t) c].data(), shape.length, total));
    }
    // True stereo: output k = left * response k + right * response 2 + k.
    for (int k = 0; k < 2 && shape.channels == 4; ++k)
    {
        auto sum = reference::convolve(ref.input[0].data(), total, ref.response[(size_t) k].data(), shape.length, total);
        const auto fromRight = reference::convolve(ref.input[1].data(), total, ref.response[(size_t) (2 + k)].data(), shape.length, total);
        for (size_t i = 0; i < sum.size(); ++i)
            sum[i] += fromRight[i];
        ref.expected.push_back(std::move(sum));
    }
    return cache.emplace(key, std::move(ref)).first->second;
}

struct BlockScheme
{
    std::string name;
    std::vector<int> sizes;
};

void PrintTo(const Shape& shape, std::ostream* os) { *os << shape.length << " samples, " << shape.channels << " channel(s)"; }

std::string layoutName(int responseChannels)
{
    return responseChannels == 1 ? "Mono" : responseChannels == 2 ? "Stereo"
                                                                  : "TrueStereo";
}
void PrintTo(const BlockScheme& scheme, std::ostream* os) { *os << scheme.name; }

// IR lengths on both sides of where the FIR ends and each tier ends (see
// PartitionPlanTest for the plans), plus a 4096 tier stretched to 20
// partitions, a response that opens the 16384 tier and the longest shipped one;
// true stereo from the FIR alone to every tier.
const Shape shapes[] = {
    { 1, 2 },
    { 127, 1 },
    { 128, 2 },
    { 129, 2 },
    { 511, 1 },
    { 512, 2 },
    { 513, 2 },
    { 2047, 2 },
    { 2049, 1 },
    { 8191, 2 },
    { 8193, 2 },
    { 32767, 1 },
    { 32769, 2 },
    { 90000, 2 },
    { 100000, 1 },
    { 178690, 2 },
    { 100, 4 },
    { 513, 4 },
    { 8193, 4 },
    { 178690, 4 },
};

const BlockScheme blockSchemes[] = {
    { "Blocks1", { 1 } },
    { "Blocks7", { 7 } },
    { "Blocks64", { 64 } },
    { "Blocks512", { 512 } },
    // Empty blocks change nothing; 1000 is longer than the internal chunk.
    { "Varying", { 1, 7, 300, 0, 64, 129, 3, 1000, 256, 0, 31, 512, 2, 97 } },
};

class ConvolverMatchesDirectConvolution : public ::testing::TestWithParam<std::tuple<const Kernels*, Shape, BlockScheme>>
{
};

TEST_P(ConvolverMatchesDirectConvolution, SampleAligned)
{
    const auto& [kernels, shape, scheme] = GetParam();
    const auto& ref = referenceFor(shape);

    Convolver convolver;
    loadWith(convolver, *kernels, ref.response, 2);
    auto signal = ref.input;
    runInBlocks(convolver, signal, scheme.sizes);

    // Float rounding through 32768-point transforms stays well below 1e-5 at an
    // output of about unit size; a sample of misalignment or a missing partition
    // is of the order of the signal.
    constexpr double tolerance = 5.0e-6;
    for (int c = 0; c < 2; ++c)
    {
        double worst = 0.0;
        size_t worstAt = 0;
        for (size_t i = 0; i < signal[(size_t) c].size(); ++i)
            if (const auto error = std::abs(signal[(size_t) c][i] - ref.expected[(size_t) c][i]); error > worst)
            {
                worst = error;
                worstAt = i;
            }
        EXPECT_LT(worst, tolerance) << "channel " << c << ", worst at sample " << worstAt;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ConvolverMatchesDirectConvolution,
                         ::testing::Combine(::testing::ValuesIn(reference::runnableKernels()), ::testing::ValuesIn(shapes),
                                            ::testing::ValuesIn(blockSchemes)),
                         [](const auto& info)
                         {
                             const auto& shape = std::get<1>(info.param);
                             return reference::kernelName(std::get<0>(info.param)) + "_Length" + std::to_string(shape.length)
                                 + layoutName(shape.channels) + "_" + std::get<2>(info.param).name;
                         });

//==============================================================================
class ConvolverTest : public ::testing::TestWithParam<const Kernels*>
{
};

// Each tier's state depends only on the input since reset, not on how it was cut
// into blocks: the output is the same to the bit (what seeding from an input
// history will rely on).
TEST_P(ConvolverTest, OutputBitsDoNotDependOnBlockSizes)
{
    for (const int responses : responseCounts)
    {
        SCOPED_TRACE(layoutName(responses));
        const auto response = noiseChannels(responses, 178690, 41u, 0.01f);
        // Past the point where the 16384 tier's delay line wraps.
        const Signal input { reference::noise(150000, 43u), reference::noise(150000, 44u) };
        Signal first;
        for (const auto& blocks :
             { std::vector<int> { 64 }, std::vector<int> { 1, 7, 300, 0, 64, 129, 3, 1000, 2 }, std::vector<int> { 4096 } })
        {
            Convolver convolver;
            loadWith(convolver, *GetParam(), response, 2);
            auto signal = input;
            runInBlocks(convolver, signal, blocks);
            if (first.empty())
                first = signal;
            else
                for (int c = 0; c < 2; ++c)
                    EXPECT_EQ(std::memcmp(signal[(size_t) c].data(), first[(size_t) c].data(), sizeof(float) * first[0].size()), 0)
                        << "channel " << c << ", first block " << blocks.front();
        }
    }
}

// A fresh convolver seeded from the input history goes on exactly as one that ran
// the whole history: hand-overs at and around frame ends of the largest tier,
// before and after its delay line wraps, mid-frame, and shortly after reset.
TEST_P(ConvolverTest, SeededContinuesLikeAContinuousRun)
{
    // Channel 0's 16384 tier ends its frames at 16384 k - 4096 samples and holds 9
    // spectra; `after` reaches past the next frame end of every tier on both channels.
    const std::int64_t handOvers[] = { 0, 100, 12287, 12288, 12289, 70001, 192511, 192512, 192513 };
    constexpr int after = 16384 + 8192;
    const int length = (int) handOvers[std::size(handOvers) - 1] + after;
    const Signal input { reference::noise(length, 33u), reference::noise(length, 34u) };

    for (const int responses : responseCounts)
    {
        SCOPED_TRACE(layoutName(responses));
        const auto response = noiseChannels(responses, 178690, 31u, 0.01f);
        // The continuous run's output does not depend on where the hand-overs are.
        Convolver continuous;
        loadWith(continuous, *GetParam(), response, 2);
        auto expected = input;
        runInBlocks(continuous, expected, { 512, 13, 1000 });

        Convolver seeded;
        loadWith(seeded, *GetParam(), response, 2);
        for (const auto handOver : handOvers)
        {
            SCOPED_TRACE("hand-over after " + std::to_string(handOver) + " samples");
            // Only what the convolver asks for (one history an input channel), so
            // reading further back would show.
            const int available = (int) std::min<std::int64_t>(handOver, seeded.historyNeeded());
            const float* recent[] = { input[0].data() + handOver - available, input[1].data() + handOver - available };
            ASSERT_TRUE(seeded.seed(recent, 2, available, handOver));

            Signal next { std::vector<float>(input[0].begin() + handOver, input[0].begin() + handOver + after),
                          std::vector<float>(input[1].begin() + handOver, input[1].begin() + handOver + after) };
            runInBlocks(seeded, next, { 256, 1, 4096 });
            for (int c = 0; c < 2; ++c)
                EXPECT_EQ(std::memcmp(next[(size_t) c].data(), expected[(size_t) c].data() + handOver, sizeof(float) * after), 0)
                    << "channel " << c;
        }
    }
}

// Silence skipped once the convolver has rung out leaves it where processing the
// zeros would: the output after the gap is the same bits, whatever frame phase the
// gap ends at. After sound, or after a reset (whose tiers keep stale data beyond
// what they read), it counts as rung out only once it has processed enough zeros; a
// fresh load, or a seed from a silent history, is rung out at once.
TEST_P(ConvolverTest, SkippedSilenceContinuesLikeProcessedSilence)
{
    constexpr int burst = 20000, after = 16384 + 8192;
    // Samples skipped after the convolver has rung out: none, odd amounts, frame
    // lengths of the largest tier and past several of its frames.
    const std::int64_t skips[] = { 0, 1, 4095, 16384, 70001, 192513 };

    for (const int responses : responseCounts)
        for (const int length : { 5000, 178690 })
        {
            SCOPED_TRACE(layoutName(responses) + ", response " + std::to_string(length));
            const auto response = noiseChannels(responses, length, 41u, 0.01f);
            for (const auto* how : { "processed", "after a reset", "seeded" })
                for (const auto skip : skips)
                {
                    SCOPED_TRACE(std::string(how) + ", skipping " + std::to_string(skip));
                    const bool afterReset = std::string(how) == "after a reset", seeded = std::string(how) == "seeded";
                    Convolver skipping, processing;
                    loadWith(skipping, *GetParam(), response, 2);
                    loadWith(processing, *GetParam(), response, 2);
                    EXPECT_TRUE(skipping.isRungOut());

                    Signal first = noiseChannels(2, burst, 43u);
                    auto copy = first;
                    runInBlocks(skipping, first, { 512, 13 });
                    runInBlocks(processing, copy, { 512, 13 });
                    if (afterReset)
                    {
                        skipping.reset();
                        processing.reset();
                    }
                    EXPECT_FALSE(skipping.isRungOut());

                    // Zeros until rung out, in blocks, counting how many it took; or a
                    // seed from a history of zeros since the burst.
                    int zeros = 0;
                    Signal block { std::vector<float>(300), std::vector<float>(300) };
                    if (seeded)
                    {
                        zeros = skipping.historyNeeded() + 333;
                        const std::vector<float> history((size_t) skipping.historyNeeded(), 0.0f);
                        const float* recent[] = { history.data(), history.data() };
                        ASSERT_TRUE(skipping.seed(recent, 2, (int) history.size(), burst + zeros));
                        EXPECT_TRUE(skipping.isRungOut());
                    }
                    while (! skipping.isRungOut() && zeros < 2'000'000)
                    {
                        std::fill(block[0].begin(), block[0].end(), 0.0f);
                        std::fill(block[1].begin(), block[1].end(), 0.0f);
                        runInBlocks(skipping, block, { 300 });
                        zeros += 300;
                    }
                    ASSERT_TRUE(skipping.isRungOut());
                    // Rung out means silent: the last block processed was all zeros.
                    for (const auto& channel : block)
                        EXPECT_TRUE(std::all_of(channel.begin(), channel.end(), [](float x)
                                                { return x == 0.0f; }));
                    skipping.skipSilence(skip);

                    Signal silence { std::vector<float>((size_t) (zeros + skip)), std::vector<float>((size_t) (zeros + skip)) };
                    runInBlocks(processing, silence, { 4096, 7 });

                    Signal next = noiseChannels(2, after, 47u);
                    auto expected = next;
                    runInBlocks(skipping, next, { 256, 1, 4096 });
                    runInBlocks(processing, expected, { 256, 1, 4096 });
                    for (int c = 0; c < 2; ++c)
                        EXPECT_EQ(std::memcmp(next[(size_t) c].data(), expected[(size_t) c].data(), sizeof(float) * after), 0)
                            << "channel " << c;
                    EXPECT_FALSE(skipping.isRungOut());
                }
        }
}

// A convolver reserved for long responses and loaded again and again, longer and
// shorter, stereo and true stereo, in memory its earlier loads used: each load
// sounds exactly like a fresh convolver with that response, with nothing left over
// from the one before.
TEST_P(ConvolverTest, ReloadedIntoReservedMemoryMatchesAFreshConvolver)
{
    Convolver reused;
    reused.reserve(200000, 2, true);
    const Signal input { reference::noise(60000, 51u), reference::noise(60000, 52u) };
    const std::pair<int, int> loads[] = { { 178690, 4 }, { 178690, 2 }, { 300, 4 }, { 70000, 2 }, { 70000, 4 }, { 129, 2 }, { 200000, 4 }, { 5000, 2 }, { 5000, 4 } };
    for (const auto& [length, responses] : loads)
    {
        SCOPED_TRACE(layoutName(responses) + " response of " + std::to_string(length) + " samples");
        const auto response = noiseChannels(responses, length, 53u + (unsigned) length, 0.01f);
        loadWith(reused, *GetParam(), response, 2);
        Convolver fresh;
        loadWith(fresh, *GetParam(), response, 2);

        auto expected = input;
        runInBlocks(fresh, expected, { 512 });
        auto signal = input;
        runInBlocks(reused, signal, { 512 });
        for (int c = 0; c < 2; ++c)
            EXPECT_EQ(std::memcmp(signal[(size_t) c].data(), expected[(size_t) c].data(), sizeof(float) * input[0].size()), 0)
                << "channel " << c;
    }
}

// A builder asked to stop gives up reserving, loading and seeding within a chunk; a
// convolver interrupted at each of them and then loaded and seeded without the flag
// sounds exactly like one that was never interrupted.
TEST_P(ConvolverTest, InterruptedWorkLeavesTheConvolverReusable)
{
    for (const int count : responseCounts)
    {
        SCOPED_TRACE(layoutName(count));
        const auto response = noiseChannels(count, 178690, 61u, 0.01f);
        const float* responses[] = { response[0].data(), response[1].data(), response[count - 2].data(), response[count - 1].data() };
        const std::int64_t handOver = 70001;
        const Signal input { reference::noise(90000, 63u), reference::noise(90000, 64u) };

        std::atomic<bool> stop { true };
        Convolver interrupted;
        zqv::conv::useKernels(GetParam());
        zqv::conv::interruptFlag = &stop;
        EXPECT_THROW(interrupted.reserve(200000, 2, count == 4), zqv::conv::WorkInterrupted);
        EXPECT_THROW(interrupted.load(responses, count, 178690, 2), zqv::conv::WorkInterrupted);
        zqv::conv::interruptFlag = nullptr;
        interrupted.load(responses, count, 178690, 2);
        const int available = (int) std::min<std::int64_t>(handOver, interrupted.historyNeeded());
        const float* recent[] = { input[0].data() + handOver - available, input[1].data() + handOver - available };
        zqv::conv::interruptFlag = &stop;
        EXPECT_FALSE(interrupted.seed(recent, 2, available, handOver));
        zqv::conv::interruptFlag = nullptr;
        EXPECT_TRUE(interrupted.seed(recent, 2, available, handOver));

        Convolver plain;
        plain.load(responses, count, 178690, 2);
        zqv::conv::useKernels(nullptr);
        ASSERT_TRUE(plain.seed(recent, 2, available, handOver));
        Signal expected { std::vector<float>(input[0].begin() + handOver, input[0].end()),
                          std::vector<float>(input[1].begin() + handOver, input[1].end()) };
        auto signal = expected;
        runInBlocks(plain, expected, { 256 });
        runInBlocks(interrupted, signal, { 256 });
        for (int c = 0; c < 2; ++c)
            EXPECT_EQ(std::memcmp(signal[(size_t) c].data(), expected[(size_t) c].data(), sizeof(float) * expected[0].size()), 0)
                << "channel " << c;
    }
}

TEST_P(ConvolverTest, ResetForgetsHistoryButKeepsTheResponse)
{
    constexpr int length = 40000;
    const Signal response { reference::noise(length, 11u), reference::noise(length, 12u) };
    Convolver convolver;
    loadWith(convolver, *GetParam(), response, 2);

    // Leave signal in every tier, frames part-filled and work part-done.
    Signal busy { reference::noise(50011, 5u), reference::noise(50011, 6u) };
    runInBlocks(convolver, busy, { 64, 13 });
    convolver.reset();

    // Silence in gives exact silence out at once: nothing of the old input is left.
    Signal silence(2, std::vector<float>(length + 20000, 0.0f));
    runInBlocks(convolver, silence, { 64 });
    for (int c = 0; c < 2; ++c)
        for (size_t i = 0; i < silence[0].size(); ++i)
            ASSERT_EQ(silence[(size_t) c][i], 0.0f) << "channel " << c << ", sample " << i;

    // Reset again mid-frame: an impulse gives back each channel's response, across every seam.
    convolver.reset();
    constexpr int impulseAt = 37;
    Signal signal(2, std::vector<float>(impulseAt + length + 500, 0.0f));
    signal[0][impulseAt] = signal[1][impulseAt] = 1.0f;
    runInBlocks(convolver, signal, { 64 });
    for (int c = 0; c < 2; ++c)
        for (size_t i = 0; i < signal[0].size(); ++i)
        {
            const int s = (int) i - impulseAt;
            const float expected = s >= 0 && s < length ? response[(size_t) c][(size_t) s] : 0.0f;
            ASSERT_NEAR(signal[(size_t) c][i], expected, 1.0e-5) << "channel " << c << ", response sample " << s;
        }
}

TEST_P(ConvolverTest, EmptyResponseGivesSilence)
{
    for (const auto& response : { Signal {}, Signal { {} }, Signal { {}, {} }, Signal { {}, {}, {}, {} } })
    {
        Convolver convolver;
        loadWith(convolver, *GetParam(), response, 2);
        Signal signal { reference::noise(1000, 4u), reference::noise(1000, 5u) };
        runInBlocks(convolver, signal, { 64, 7 });
        for (const auto& channel : signal)
            EXPECT_TRUE(std::all_of(channel.begin(), channel.end(), [](float x)
                                    { return x == 0.0f; }));
    }
}

// Separate input and output buffers, and a call for fewer channels than loaded.
TEST_P(ConvolverTest, OutOfPlaceAndFewerChannels)
{
    const Signal response { reference::noise(3000, 21u) };
    Convolver convolver;
    loadWith(convolver, *GetParam(), response, 2);
    const auto input = reference::noise(5000, 22u);
    std::vector<float> output(input.size(), 5.0f);
    const float* in[] = { input.data() };
    float* out[] = { output.data() };
    convolver.process(in, out, 1, (int) input.size());

    const auto expected = reference::convolve(input.data(), (int) input.size(), response[0].data(), 3000, (int) input.size());
    for (size_t i = 0; i < input.size(); ++i)
        ASSERT_NEAR(output[i], expected[i], 1.0e-4) << "sample " << i;
}

// True stereo reads both inputs before it writes either output: with the outputs
// written over the opposite inputs, each comes out whole. Called with one channel,
// the right input is silence.
TEST_P(ConvolverTest, TrueStereoOutputsOverOppositeInputsAndOneChannel)
{
    constexpr int length = 3000;
    const auto response = noiseChannels(4, length, 23u);
    const Signal input { reference::noise(5000, 24u), reference::noise(5000, 25u) };
    const int n = (int) input[0].size();
    const auto path = [&](int from, int responseIndex)
    { return reference::convolve(input[(size_t) from].data(), n, response[(size_t) responseIndex].data(), length, n); };
    const std::vector<double> leftToLeft = path(0, 0), leftToRight = path(0, 1), rightToLeft = path(1, 2), rightToRight = path(1, 3);

    Convolver convolver;
    loadWith(convolver, *GetParam(), response, 2);
    ASSERT_TRUE(convolver.isTrueStereo());
    auto buffers = input;
    const float* in[] = { buffers[0].data(), buffers[1].data() };
    float* swapped[] = { buffers[1].data(), buffers[0].data() };
    // Blocks longer than the internal chunk, so later chunks' input must survive too.
    for (int done = 0; done < n; done += 700)
    {
        const float* from[] = { in[0] + done, in[1] + done };
        float* to[] = { swapped[0] + done, swapped[1] + done };
        convolver.process(from, to, 2, std::min(700, n - done));
    }
    for (int i = 0; i < n; ++i)
    {
        ASSERT_NEAR(buffers[1][(size_t) i], leftToLeft[(size_t) i] + rightToLeft[(size_t) i], 1.0e-4) << "left, sample " << i;
        ASSERT_NEAR(buffers[0][(size_t) i], leftToRight[(size_t) i] + rightToRight[(size_t) i], 1.0e-4) << "right, sample " << i;
    }

    convolver.reset();
    auto left = input[0];
    float* only[] = { left.data() };
    convolver.process(only, only, 1, n);
    for (int i = 0; i < n; ++i)
        ASSERT_NEAR(left[(size_t) i], leftToLeft[(size_t) i], 1.0e-4) << "sample " << i;
}

TEST_P(ConvolverTest, ProcessResetAndSeedNeitherAllocateNorLock)
{
    if (! rt::hooksActive())
        GTEST_SKIP() << "allocation hooks are not active in this build";

    for (const int responses : responseCounts)
    {
        SCOPED_TRACE(layoutName(responses));
        const auto response = noiseChannels(responses, 178690, 8u);
        Convolver convolver;
        loadWith(convolver, *GetParam(), response, 2);
        // Long enough for the 16384 tier to finish frames and produce output.
        Signal signal { reference::noise(3 * 16384 + 1000, 10u), reference::noise(3 * 16384 + 1000, 11u) };
        const std::vector<int> blocks { 1, 7, 300, 0, 64, 129, 4096, 3 };
        const float* recent[] = { signal[0].data(), signal[1].data() };
        const int available = std::min((int) signal[0].size(), convolver.historyNeeded());

        rt::Counts counts;
        {
            rt::RealtimeScope scope;
            runInBlocks(convolver, signal, blocks);
            convolver.reset();
            runInBlocks(convolver, signal, blocks);
            EXPECT_TRUE(convolver.seed(recent, 2, available, available));
            runInBlocks(convolver, signal, blocks);
            counts = scope.counts();
        }
        EXPECT_EQ(counts.allocations, 0);
        EXPECT_EQ(counts.frees, 0);
        EXPECT_EQ(counts.locks, 0);
        EXPECT_EQ(counts.waits, 0);
        // The run did real work (the hooks would also read zero for a skipped body).
        EXPECT_GT(std::abs(signal[0].back()), 0.0f);
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, ConvolverTest, ::testing::ValuesIn(reference::runnableKernels()),
                         [](const auto& info)
                         { return reference::kernelName(info.param); });

//==============================================================================
// Where the response ends decides the tiers; cost decides whether a response
// just past a tier's end stretches that tier or opens the next.
TEST(PartitionPlanTest, TiersFollowTheResponseLength)
{
    struct Case
    {
        int length;
        int directTaps;
        std::vector<std::pair<int, int>> tiers; // block, partitions
    };
    const std::vector<std::pair<int, int>> upTo8192 { { 64, 6 }, { 256, 6 }, { 1024, 6 } };
    const auto with = [](std::vector<std::pair<int, int>> tiers, std::pair<int, int> last)
    {
        tiers.push_back(last);
        return tiers;
    };
    const Case cases[] = {
        { 0, 0, {} },
        { 100, 100, {} },
        { 128, 128, {} },
        { 129, 128, { { 64, 1 } } },
        { 512, 128, { { 64, 6 } } },
        { 513, 128, { { 64, 7 } } }, // one more small partition is cheaper than a 512-point FFT
        { 2049, 128, { { 64, 6 }, { 256, 7 } } },
        { 5000, 128, { { 64, 6 }, { 256, 6 }, { 1024, 3 } } },
        { 8192, 128, upTo8192 },
        { 32768, 128, with(upTo8192, { 4096, 6 }) },
        { 90000, 128, with(upTo8192, { 4096, 20 }) },
        { 100000, 128, with(with(upTo8192, { 4096, 6 }), { 16384, 5 }) },
        { 178690, 128, with(with(upTo8192, { 4096, 6 }), { 16384, 9 }) },
        { 714760, 128, with(with(upTo8192, { 4096, 6 }), { 16384, 42 }) }, // 4 x 178690: no larger block
    };
    for (const auto& testCase : cases)
    {
        const auto plan = zqv::conv::PartitionPlan::forLength(testCase.length);
        std::vector<std::pair<int, int>> tiers;
        int covered = testCase.directTaps;
        for (const auto& tier : plan.tiers)
        {
            tiers.emplace_back(tier.blockSize, tier.partitions);
            EXPECT_EQ(tier.start, covered) << "length " << testCase.length << ": tiers leave a gap or overlap";
            covered = tier.start + tier.blockSize * tier.partitions;
        }
        EXPECT_EQ(plan.directTaps, testCase.directTaps) << "length " << testCase.length;
        EXPECT_EQ(tiers, testCase.tiers) << "length " << testCase.length;
        EXPECT_GE(covered, testCase.length);
    }
}
} // namespace
