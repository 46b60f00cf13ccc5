#include "dsp/PreDelay.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <vector>

namespace
{
constexpr double rate = 48000.0;

// Drives a PreDelay frame by frame with per-channel noise, keeping every input and
// output and every frame at which the tap in use changed.
struct Driver
{
    struct TapChange
    {
        long frame;
        float delay;
    };

    zqv::PreDelay line;
    int channels;
    std::vector<std::vector<float>> input, output;
    std::vector<TapChange> tapChanges;
    juce::Random random { 42 };

    Driver(int numChannels, float delaySamples) : channels(numChannels),
                                                  input((size_t) numChannels),
                                                  output((size_t) numChannels)
    {
        line.prepare(rate, numChannels, delaySamples);
    }

    long frames() const { return (long) input[0].size(); }

    void run(long count)
    {
        for (long f = 0; f < count; ++f)
        {
            const auto before = line.getCurrentDelay();
            line.advance();
            for (int c = 0; c < channels; ++c)
            {
                const auto x = random.nextFloat() * 2.0f - 1.0f;
                input[(size_t) c].push_back(x);
                output[(size_t) c].push_back(line.processSample(c, x));
            }
            if (line.getCurrentDelay() != before)
                tapChanges.push_back({ frames() - 1, line.getCurrentDelay() });
        }
    }

    // Input of channel c, delay samples (an integer) before frame n; silence before the start.
    float delayed(int c, long n, long delay) const { return n - delay < 0 ? 0.0f : input[(size_t) c][(size_t) (n - delay)]; }
};

float smoothstep(double p)
{
    return (float) (p * p * (3.0 - 2.0 * p));
}

// A crossfade between integer taps from -> to that starts at frame first: every frame
// is a weighted sum of the two unshifted taps, never a swept read.
void expectCrossfade(const Driver& d, long first, long from, long to)
{
    const int length = d.line.getFadeLength();
    for (int c = 0; c < d.channels; ++c)
    {
        for (long k = 1; k <= length + 100; ++k)
        {
            const long n = first + k - 1;
            const auto a = d.delayed(c, n, from);
            const auto b = d.delayed(c, n, to);
            const auto expected = k < length ? a + (b - a) * smoothstep((double) k / length) : b;
            ASSERT_NEAR(d.output[(size_t) c][(size_t) n], expected, 1e-5f) << "channel " << c << " frame " << k << " of the fade";
        }
    }
}
} // namespace

TEST(PreDelay, ZeroDelayPassesInputThrough)
{
    Driver d(2, 0.0f);
    d.run(5000);
    for (int c = 0; c < 2; ++c)
        EXPECT_EQ(d.output[(size_t) c], d.input[(size_t) c]) << c;
}

TEST(PreDelay, HalfSecondIsExactlyTwentyFourThousandFrames)
{
    Driver d(2, 24000.0f);
    d.line.setDelay(24000.0f); // the same delay again changes nothing
    d.run(30000);
    for (int c = 0; c < 2; ++c)
        for (long n = 0; n < d.frames(); ++n)
            ASSERT_EQ(d.output[(size_t) c][(size_t) n], d.delayed(c, n, 24000)) << "channel " << c << " frame " << n;
    EXPECT_TRUE(d.tapChanges.empty());
}

TEST(PreDelay, LineSizesFollowTheRate)
{
    struct Case
    {
        double rate;
        int fadeLength, maxDelay;
    };
    for (const auto& c : { Case { 44100.0, 882, 44104 }, Case { 48000.0, 960, 48004 }, Case { 96000.0, 1920, 96004 },
                           Case { 11025.0, 220, 11029 }, Case { 20.0, 1, 24 } })
    {
        zqv::PreDelay line;
        line.prepare(c.rate, 1, 0.0f);
        EXPECT_EQ(line.getFadeLength(), c.fadeLength) << c.rate;
        EXPECT_EQ(line.getMaxDelaySamples(), c.maxDelay) << c.rate;
    }
}

TEST(PreDelay, IsolatedChangeIsOneSmoothstepCrossfade)
{
    Driver d(2, 4800.0f); // 100 ms
    d.run(20000);
    d.line.setDelay(14400.0f); // 300 ms
    const auto first = d.frames();
    d.run(3000);

    expectCrossfade(d, first, 4800, 14400);
    ASSERT_EQ(d.tapChanges.size(), 1u);
    EXPECT_EQ(d.tapChanges[0].frame, first + 959);
    EXPECT_EQ(d.tapChanges[0].delay, 14400.0f);
}

TEST(PreDelay, DownwardMoveWhileMovingIsOneCrossfade)
{
    Driver d(1, 14400.0f);
    d.run(20000);
    const auto firstChange = d.frames();
    d.line.setDelay(14450.0f);
    d.run(512);
    d.line.setDelay(4800.0f); // inside the hold window opened by the first change
    d.run(3000);

    ASSERT_EQ(d.tapChanges.size(), 2u);
    EXPECT_EQ(d.tapChanges[0].delay, 14450.0f);
    EXPECT_EQ(d.tapChanges[1].delay, 4800.0f);
    EXPECT_EQ(d.tapChanges[1].frame, firstChange + 2 * 960 - 1);
    expectCrossfade(d, firstChange + 960, 14450, 4800);
}

TEST(PreDelay, UpwardSweepMovesInQuarterStepsThenCatchesUp)
{
    Driver d(1, 0.0f);
    d.run(48000);
    const auto sweepStart = d.frames();

    float target = 0.0f;
    for (int block = 0; block < 20; ++block)
    {
        target += 480.0f; // 10 ms per 512-frame block, far faster than the quarter steps
        d.line.setDelay(target);
        d.run(512);
    }
    const auto lastChange = d.frames() - 512;
    d.run(6000);

    ASSERT_GE(d.tapChanges.size(), 3u);
    // The first change is isolated and taken at once.
    EXPECT_EQ(d.tapChanges.front().delay, 480.0f);
    EXPECT_EQ(d.tapChanges.front().frame, sweepStart + 959);

    float previous = 480.0f;
    for (size_t i = 1; i + 1 < d.tapChanges.size(); ++i)
    {
        const auto& change = d.tapChanges[i];
        EXPECT_EQ(change.delay - previous, 240.0f) << "step " << i;
        EXPECT_GE(change.frame - d.tapChanges[i - 1].frame, 960) << "step " << i;
        previous = change.delay;
    }

    // Once the changes stop for longer than the hold window, one crossfade reaches the target.
    const auto& last = d.tapChanges.back();
    EXPECT_EQ(last.delay, 9600.0f);
    EXPECT_GT(last.delay - previous, 240.0f);
    EXPECT_LE(last.frame, lastChange + 2 * 512 + 2 * 960);
}

TEST(PreDelay, LongIncreaseAfterResetWaitsForEnoughInput)
{
    Driver d(1, 0.0f);
    d.line.setDelay(48000.0f); // one second, right after the reset
    d.run(48000);

    EXPECT_EQ(d.output[0], d.input[0]); // still the zero tap: nothing faded in early
    EXPECT_EQ(d.line.getNextDelay(), 0.0f);

    const auto first = d.frames();
    d.run(2000);
    expectCrossfade(d, first, 0, 48000);
}

TEST(PreDelay, DelayBeyondTheLineIsHeldAtItsEnd)
{
    Driver d(1, 0.0f);
    d.run(60000);
    d.line.setDelay(1.0e6f);
    d.run(2000);

    ASSERT_EQ(d.tapChanges.size(), 1u);
    EXPECT_EQ(d.tapChanges[0].delay, 48004.0f);
    for (long n = d.frames() - 500; n < d.frames(); ++n)
        ASSERT_EQ(d.output[0][(size_t) n], d.delayed(0, n, 48004)) << n;
}

TEST(PreDelay, ResetEmptiesTheLineAndKeepsTheTarget)
{
    Driver d(2, 2400.0f);
    d.run(5000);
    d.line.reset();
    const auto restart = d.frames();
    d.run(3000);
    for (int c = 0; c < 2; ++c)
        for (long n = restart; n < d.frames(); ++n)
        {
            const auto expected = n - 2400 < restart ? 0.0f : d.delayed(c, n, 2400);
            ASSERT_EQ(d.output[(size_t) c][(size_t) n], expected) << n;
        }
}

// Whole blocks, steady or crossfading, give exactly what frame-by-frame calls give,
// whatever the block lengths (beyond the line's read chunk too) and delay changes.
TEST(PreDelay, BlocksGiveTheSamplesOfSingleFrames)
{
    for (const int channels : { 1, 2 })
    {
        SCOPED_TRACE(channels);
        zqv::PreDelay blocks, frames;
        blocks.prepare(rate, channels, 1000.5f);
        frames.prepare(rate, channels, 1000.5f);
        juce::Random random(11);

        for (int block = 0; block < 400; ++block)
        {
            if (random.nextInt(3) == 0)
            {
                const auto delay = random.nextInt(4) == 0 ? (float) random.nextInt(48000) : 4800.0f * random.nextFloat();
                blocks.setDelay(delay);
                frames.setDelay(delay);
            }
            if (block == 200)
            {
                blocks.reset();
                frames.reset();
            }
            const int n = 1 + random.nextInt(random.nextBool() ? 16 : 1500);
            std::vector<std::vector<float>> input((size_t) channels, std::vector<float>((size_t) n));
            for (auto& channel : input)
                for (auto& x : channel)
                    x = random.nextFloat() * 2.0f - 1.0f;

            auto output = input;
            std::vector<const float*> in;
            std::vector<float*> out;
            for (int c = 0; c < channels; ++c)
            {
                in.push_back(input[(size_t) c].data());
                out.push_back(output[(size_t) c].data());
            }
            blocks.process(in.data(), out.data(), channels, n);

            for (int i = 0; i < n; ++i)
            {
                frames.advance();
                for (int c = 0; c < channels; ++c)
                    ASSERT_EQ(output[(size_t) c][(size_t) i], frames.processSample(c, input[(size_t) c][(size_t) i]))
                        << "block " << block << " frame " << i << " channel " << c;
            }
            ASSERT_EQ(blocks.getCurrentDelay(), frames.getCurrentDelay());
            ASSERT_EQ(blocks.getNextDelay(), frames.getNextDelay());
        }
    }
}
