#include "engine/ImpulsePreparation.h"
#include "engine/ImpulseResampler.h"
#include "engine/ReverbEngine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <random>

namespace
{
using Buffer = juce::AudioBuffer<float>;

Buffer noise(int channels, int length, float leftLevel, float rightLevel)
{
    Buffer b(channels, length);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < length; ++i)
            b.setSample(ch, i, dist(rng) * (ch == 0 ? leftLevel : rightLevel));
    return b;
}

Buffer constant(int channels, int length)
{
    Buffer b(channels, length);
    for (int ch = 0; ch < channels; ++ch)
        juce::FloatVectorOperations::fill(b.getWritePointer(ch), 1.0f, length);
    return b;
}

double energy(const Buffer& b, int ch)
{
    const auto* data = b.getReadPointer(ch);
    return std::inner_product(data, data + b.getNumSamples(), data, 0.0,
                              std::plus<>(), [](float x, float y)
                              { return (double) x * (double) y; });
}

bool sameSamples(const Buffer& a, const Buffer& b, int channel, int count)
{
    return std::memcmp(a.getReadPointer(channel), b.getReadPointer(channel), sizeof(float) * (size_t) count) == 0;
}
} // namespace

TEST(PrepareImpulse, LouderChannelGetsTheReferenceEnergy)
{
    struct Case
    {
        const char* what;
        int channels;
        float left, right;
        bool scaled;
    };
    const Case cases[] = {
        { "right louder", 2, 0.05f, 0.8f, true },
        { "left louder, above full scale", 2, 3.0f, 0.3f, true },
        { "quiet, still scaled up", 2, 1e-3f, 0.0f, true },
        { "mono", 1, 0.4f, 0.0f, true },
        { "near silence keeps its level", 2, 1e-7f, 1e-7f, false },
        { "silence", 2, 0.0f, 0.0f, false },
    };
    constexpr int length = 4800;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const auto raw = noise(c.channels, length, c.left, c.right);
        const auto prepared = zqv::prepareImpulse(raw, 48000.0, 100.0f);
        ASSERT_EQ(prepared.getNumChannels(), c.channels);
        ASSERT_EQ(prepared.getNumSamples(), length);

        if (! c.scaled)
        {
            for (int ch = 0; ch < c.channels; ++ch)
                EXPECT_TRUE(sameSamples(prepared, raw, ch, length)) << "channel " << ch;
            continue;
        }
        const int louder = c.channels == 2 && c.right > c.left ? 1 : 0;
        EXPECT_NEAR(energy(prepared, louder), 0.125 * 0.125, 0.125 * 0.125 * 1e-5);
        // One gain for all channels: their balance is kept.
        if (c.channels == 2 && c.left > 0.0f && c.right > 0.0f)
        {
            const auto balance = energy(raw, 0) / energy(raw, 1);
            EXPECT_NEAR(energy(prepared, 0) / energy(prepared, 1), balance, balance * 1e-5);
        }
    }
}

// A constant response makes the fade visible: the prepared samples divided by the
// whole (normalised) response are the gain curve.
TEST(PrepareImpulse, DecayKeepsAShareAndFadesItsEnd)
{
    const auto nan = std::numeric_limits<float>::quiet_NaN();
    const auto inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        double sampleRate;
        float decay;
        int kept, fade; // kept 0: one silent sample
    };
    const Case cases[] = {
        { 48000.0, 100.0f, 48000, 0 },
        { 48000.0, 250.0f, 48000, 0 },
        { 48000.0, inf, 48000, 0 },
        { 48000.0, 50.0f, 24000, 480 }, // 10 ms
        { 96000.0, 50.0f, 24000, 960 }, // 10 ms at the response's own rate
        { 48000.0, 1.0f, 480, 24 },     // 5 % of what is kept
        { 48000.0, 0.01f, 4, 1 },       // too short to fade: the last sample goes
        { 48000.0, 1e-9f, 0, 0 },
        { 48000.0, 0.0f, 0, 0 },
        { 48000.0, -5.0f, 0, 0 },
        { 48000.0, nan, 0, 0 },
    };
    constexpr int length = 48000;
    const auto raw = constant(2, length);
    const auto whole = zqv::prepareImpulse(raw, 48000.0, 100.0f);

    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "decay " << c.decay << " at " << c.sampleRate);
        const auto prepared = zqv::prepareImpulse(raw, c.sampleRate, c.decay);
        ASSERT_EQ(prepared.getNumChannels(), 2);
        if (c.kept == 0)
        {
            ASSERT_EQ(prepared.getNumSamples(), 1);
            EXPECT_EQ(prepared.getMagnitude(0, 1), 0.0f);
            continue;
        }
        ASSERT_EQ(prepared.getNumSamples(), c.kept);
        const int fadeStart = c.kept - c.fade;
        for (int ch = 0; ch < 2; ++ch)
        {
            EXPECT_TRUE(sameSamples(prepared, whole, ch, fadeStart)) << "untouched before the fade, channel " << ch;
            const auto gain = [&](int i)
            { return prepared.getSample(ch, i) / whole.getSample(ch, i); };
            for (int i = fadeStart; i < c.kept; ++i)
                EXPECT_LT(gain(i), i == fadeStart ? 1.0f : gain(i - 1)) << "fade falls at every sample, " << i;
            if (c.fade > 0)
            {
                EXPECT_EQ(prepared.getSample(ch, c.kept - 1), 0.0f);
            }
            if (c.fade >= 4)
            {
                // Raised cosine, not a straight line: 1/4 of the way from the end it is at 0.146.
                EXPECT_NEAR(gain(c.kept - 1 - c.fade / 2), 0.5f, 1e-6f);
                EXPECT_NEAR(gain(c.kept - 1 - c.fade / 4), 0.5f - 0.5f * std::sqrt(0.5f), 1e-6f);
            }
        }
    }
}

// A response converted to the host rate keeps the same share of time: the cut falls
// where the kept source samples end at the host rate, and the fade's 10 ms are
// counted there too. A rate that is not converted to cuts by the source's rule.
TEST(PrepareImpulse, ConvertedResponseIsCutWhereTheKeptSourceEnds)
{
    struct Case
    {
        double hostRate;
        float decay;
        int kept, fade; // kept 0: one silent sample
    };
    const Case cases[] = {
        { 96000.0, 50.0f, 48000, 960 }, // 24,000 source samples
        { 44100.0, 50.0f, 22050, 441 }, // 24,000 * 0.91875
        { 44100.0, 33.3f, 14684, 441 }, // 15,983 source samples: 14,684.4
        { 192000.0, 1.0f, 1920, 96 },   // 480 source samples; 5 % of what is kept
        { 96000.0, 100.0f, 96000, 0 },
        { 96000.0, 0.0f, 0, 0 },
        { 0.0, 50.0f, 24000, 480 }, // not converted to: the source's rule
        { std::nan(""), 50.0f, 24000, 480 },
    };
    constexpr int sourceLength = 48000;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "decay " << c.decay << " at " << c.hostRate);
        const auto length = c.hostRate > 0.0 ? zqv::resampledLength(sourceLength, 48000.0, c.hostRate) : sourceLength;
        const auto converted = constant(2, length);
        const auto cut = zqv::shortenForDecay(converted, sourceLength, 48000.0, c.hostRate, c.decay);
        ASSERT_EQ(cut.getNumChannels(), 2);
        if (c.kept == 0)
        {
            ASSERT_EQ(cut.getNumSamples(), 1);
            EXPECT_EQ(cut.getMagnitude(0, 1), 0.0f);
            continue;
        }
        ASSERT_EQ(cut.getNumSamples(), c.kept);
        for (int ch = 0; ch < 2; ++ch)
        {
            EXPECT_TRUE(sameSamples(cut, converted, ch, c.kept - c.fade)) << "untouched before the fade, channel " << ch;
            if (c.fade > 0)
            {
                // The raised cosine of exactly `fade` samples.
                const int j = c.fade / 2;
                EXPECT_LT(cut.getSample(ch, c.kept - c.fade), 1.0f);
                EXPECT_NEAR(cut.getSample(ch, c.kept - 1 - j), 0.5 - 0.5 * std::cos(juce::MathConstants<double>::pi * j / c.fade), 1e-6);
                EXPECT_EQ(cut.getSample(ch, c.kept - 1), 0.0f);
            }
        }
    }
}

// What preparation yields is exactly what a convolver built for the same key plays
// back for a unit impulse, and then silence.
TEST(PrepareImpulse, EngineForAKeyPlaysThePreparedResponse)
{
    struct Case
    {
        int ir;
        float decay;
    };
    const juce::dsp::ProcessSpec host { 48000.0, 512, 2 };
    for (const auto& c : { Case { 5, 50.0f }, Case { 0, 100.0f }, Case { 12, 7.5f } })
    {
        SCOPED_TRACE(testing::Message() << "IR " << c.ir << " decay " << c.decay);
        const auto prepared = zqv::loadImpulse(c.ir, c.decay);
        ASSERT_TRUE(prepared.has_value());
        ASSERT_EQ(prepared->sampleRate, host.sampleRate) << "no resampling between the two";
        const auto& ir = prepared->samples;
        ASSERT_EQ(ir.getNumChannels(), 2);
        EXPECT_GT(ir.getMagnitude(0, ir.getNumSamples()), 1e-3f);

        std::unique_ptr<zqv::ReverbEngine::Engine> engine(
            zqv::ReverbEngine::build(zqv::ReverbEngine::makeKey(c.ir, c.decay), host));
        ASSERT_NE(engine, nullptr);
        const int total = ir.getNumSamples() + 2000;
        Buffer played(2, total);
        played.clear();
        played.setSample(0, 0, 1.0f);
        played.setSample(1, 0, 1.0f);
        juce::dsp::AudioBlock<float> block(played);
        for (int start = 0; start < total; start += (int) host.maximumBlockSize)
            engine->convolution.process(block.getSubBlock((size_t) start, (size_t) std::min((int) host.maximumBlockSize, total - start)));

        double worst = 0.0;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < ir.getNumSamples(); ++i)
                worst = std::max(worst, (double) std::abs(played.getSample(ch, i) - ir.getSample(ch, i)));
        // Responses peak around 1e-2 here; a different gain, length or fade shows far above this.
        EXPECT_LT(worst, 1e-6);
        for (int ch = 0; ch < 2; ++ch)
            EXPECT_LT(played.getMagnitude(ch, ir.getNumSamples(), 2000), 1e-7f);
    }
}
