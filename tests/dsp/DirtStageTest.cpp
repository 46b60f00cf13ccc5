#include "dsp/DirtStage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <set>
#include <vector>

namespace
{
juce::AudioBuffer<float> noise(int channels, int samples, float amplitude, juce::int64 seed)
{
    juce::Random random(seed);
    juce::AudioBuffer<float> buffer(channels, samples);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i)
            buffer.setSample(c, i, amplitude * (random.nextFloat() * 2.0f - 1.0f));
    return buffer;
}

// Feeds one sample at a time and returns the amount seen after each.
std::vector<float> amountTrajectory(DirtStage& dirt, int samples)
{
    juce::AudioBuffer<float> one(1, 1);
    std::vector<float> amounts;
    for (int i = 0; i < samples; ++i)
    {
        one.setSample(0, 0, 0.1f);
        dirt.process(one, 1);
        amounts.push_back(dirt.getCurrentAmount());
    }
    return amounts;
}

void expectLinearRamp(const std::vector<float>& amounts, float from, float to, int length)
{
    for (int i = 0; i < length; ++i)
        ASSERT_NEAR(amounts[(size_t) i], from + (to - from) * (float) (i + 1) / (float) length, 1e-4f) << i;
    EXPECT_NE(amounts[(size_t) length - 2], to);
    for (size_t i = (size_t) length - 1; i < amounts.size(); ++i)
        ASSERT_EQ(amounts[i], to) << i;
}
} // namespace

TEST(DirtStage, AmountFollowsTheDirtValue)
{
    const std::pair<float, float> cases[] = {
        { 0.0f, 0.0f },
        { 1.0f, 0.09375f },
        { 3.0f, 0.24816f },
        { 5.0f, 0.3701f },
        { 10.0f, 0.5859f },
        { 20.0f, 0.8272f },
        { 40.0f, 1.0416667f },
        { 55.0f, 1.0416667f },
        { -3.0f, 0.0f },
        { std::nanf(""), 0.0f },
    };
    for (const auto& [value, amount] : cases)
        EXPECT_NEAR(DirtStage::amountFor(value), amount, 1e-4f) << value;
}

TEST(DirtStage, ZeroIsBitTransparent)
{
    DirtStage dirt;
    dirt.reset(48000.0);

    // Including after the amount has been up and come back down.
    for (const float before : { 0.0f, DirtStage::amountFor(40.0f) })
    {
        dirt.setAmount(before);
        auto warm = noise(2, 3000, 0.5f, 1);
        dirt.process(warm, 3000);
        dirt.setAmount(0.0f);
        warm = noise(2, 3000, 0.5f, 2);
        dirt.process(warm, 3000);

        const auto input = noise(2, 4096, 0.8f, 3);
        auto output = input;
        dirt.process(output, 4096);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 4096; ++i)
                ASSERT_EQ(output.getSample(c, i), input.getSample(c, i)) << "after amount " << before << ", channel " << c << ", sample " << i;
    }
}

TEST(DirtStage, AmountRampsOverThirtyMillisecondsAndRestartsAfterReset)
{
    for (const auto& [rate, length] : { std::pair { 48000.0, 1440 }, std::pair { 44100.0, 1323 } })
    {
        SCOPED_TRACE(rate);
        const auto target = DirtStage::amountFor(40.0f);
        DirtStage dirt;
        dirt.reset(rate);
        dirt.setAmount(target);
        expectLinearRamp(amountTrajectory(dirt, length + 50), 0.0f, target, length);

        // Settled at the target; a reset starts from 0 again even though the target stays.
        dirt.reset(rate);
        EXPECT_EQ(dirt.getCurrentAmount(), 0.0f);
        dirt.setAmount(target);
        expectLinearRamp(amountTrajectory(dirt, length + 50), 0.0f, target, length);

        // A target within float tolerance of the present one does not restart the ramp.
        dirt.setAmount(std::nextafter(target, 0.0f));
        EXPECT_EQ(amountTrajectory(dirt, 1).front(), target);
    }
}

// At Dirt 40 and 48 kHz the hold rate is about 5345 Hz. A large change of one input
// sample first reaches the output at the next sample the hold takes, so perturbing
// each frame in turn reveals where the takes are.
TEST(DirtStage, HoldsEachSampleForAboutNineSamplesAtFullDirt)
{
    constexpr int settle = 2000, window = 1500;
    const auto input = noise(1, settle + window + 20, 0.005f, 9);

    const auto render = [&](int perturbedFrame)
    {
        DirtStage dirt;
        dirt.reset(48000.0);
        dirt.setAmount(DirtStage::amountFor(40.0f));
        auto buffer = input;
        if (perturbedFrame >= 0)
            buffer.setSample(0, perturbedFrame, buffer.getSample(0, perturbedFrame) + 0.3f);
        dirt.process(buffer, buffer.getNumSamples());
        return buffer;
    };

    const auto reference = render(-1);
    std::set<int> takes;
    for (int frame = settle; frame < settle + window; ++frame)
    {
        const auto perturbed = render(frame);
        int firstDifference = -1;
        for (int i = frame; i < perturbed.getNumSamples() && firstDifference < 0; ++i)
            if (perturbed.getSample(0, i) != reference.getSample(0, i))
                firstDifference = i;
        ASSERT_GE(firstDifference, frame);
        ASSERT_LE(firstDifference, frame + 9) << "no take within 9 samples of " << frame;
        takes.insert(firstDifference);
    }

    ASSERT_GE(takes.size(), 150u);
    std::vector<int> sorted(takes.begin(), takes.end());
    std::set<int> gaps;
    for (size_t i = 1; i < sorted.size(); ++i)
        gaps.insert(sorted[i] - sorted[i - 1]);
    // 48000 / 5345 is not whole: the phase carries its remainder, so short gaps appear too.
    EXPECT_EQ(gaps, (std::set<int> { 8, 9 }));
    const auto meanGap = (double) (sorted.back() - sorted.front()) / (double) (sorted.size() - 1);
    EXPECT_NEAR(meanGap, 48000.0 / 5345.0, 0.1);
}

TEST(DirtStage, SteadyInputSettlesOnTheCoarseGrid)
{
    // Dirt 40: drive 33.29, about 181 levels; a held value is round(tanh(x * drive) / drive * levels) / levels.
    const auto a = DirtStage::amountFor(40.0f);
    const auto drive = 1.0 + 31.0 * a;
    const auto levels = 8.0 * std::pow(2.0, 15.0 - 8.0 * a - 4.0 * (a - 0.5));
    for (const float level : { 0.02f, -0.02f, 0.3f, 0.0f })
    {
        DirtStage dirt;
        dirt.reset(48000.0);
        dirt.setAmount(a);
        juce::AudioBuffer<float> buffer(1, 8000);
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.setSample(0, i, level);
        dirt.process(buffer, buffer.getNumSamples());

        const auto expected = std::round(std::tanh(level * drive) / drive * levels) / levels;
        EXPECT_NEAR(buffer.getSample(0, 7999), expected, 1e-5) << level;
    }
}

TEST(DirtStage, FullDirtDullsHighFrequencies)
{
    juce::AudioBuffer<float> buffer(1, 9600);
    for (int i = 0; i < buffer.getNumSamples(); ++i)
        buffer.setSample(0, i, 0.01f * std::sin(2.0f * juce::MathConstants<float>::pi * 15000.0f * (float) i / 48000.0f));
    DirtStage dirt;
    dirt.reset(48000.0);
    dirt.setAmount(DirtStage::amountFor(40.0f));
    dirt.process(buffer, buffer.getNumSamples());
    EXPECT_LT(buffer.getMagnitude(0, 4800, 4800), 0.002f);
}

TEST(DirtStage, MonoBufferTouchesOnlyTheFirstChannelState)
{
    // A mono pass followed by a stereo pass must leave channel 1 exactly as a stage
    // whose channel 1 only ever saw silence.
    const auto mono = noise(1, 2000, 0.5f, 4);
    auto stereoFirst = noise(2, 2000, 0.0f, 0);
    stereoFirst.copyFrom(0, 0, mono, 0, 0, 2000);
    const auto next = noise(2, 2000, 0.5f, 5);

    const auto run = [&](juce::AudioBuffer<float> first)
    {
        DirtStage dirt;
        dirt.reset(48000.0);
        dirt.setAmount(DirtStage::amountFor(20.0f));
        dirt.process(first, first.getNumSamples());
        auto second = next;
        dirt.process(second, 2000);
        return second;
    };

    const auto afterMono = run(mono);
    const auto afterStereo = run(stereoFirst);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 2000; ++i)
            ASSERT_EQ(afterMono.getSample(c, i), afterStereo.getSample(c, i)) << "channel " << c << " sample " << i;
}

// Skipped silence leaves the hold's clock, the record and every state exactly where
// processing the zeros would: the clock after any number of frames (whole cycles
// jumped, one addition a frame, or the frame-by-frame step), at rest at 0 and on,
// at rates where the clock repeats and where it does not.
TEST(DirtStage, SkippedSilenceMatchesProcessedSilence)
{
    for (const double rate : { 44100.0, 48000.0, 88200.0, 96000.0 })
        for (const float dirt : { 0.0f, 2.5f, 10.0f, 40.0f })
            for (const int frames : { 1, 7, 64, 1023, 1025, 48000 })
            {
                SCOPED_TRACE(std::to_string(rate) + " Hz, Dirt " + std::to_string(dirt) + ", " + std::to_string(frames) + " frames");
                DirtStage skipping, processing;
                for (auto* d : { &skipping, &processing })
                {
                    d->reset(rate);
                    d->setAmount(DirtStage::amountFor(dirt));
                    auto sound = noise(2, 4096, 0.5f, 5);
                    d->process(sound, sound.getNumSamples());
                }
                // Silence until the states have settled at zero, processed alike.
                juce::AudioBuffer<float> zeros(2, 4096);
                for (int round = 0; round < 200 && ! processing.isSettled(); ++round)
                    for (auto* d : { &skipping, &processing })
                    {
                        zeros.clear();
                        d->process(zeros, zeros.getNumSamples());
                        d->settleTinyStates();
                    }
                ASSERT_TRUE(skipping.isSettled());

                skipping.skipSilence(2, frames);
                juce::AudioBuffer<float> silence(2, frames);
                silence.clear();
                processing.process(silence, frames);
                EXPECT_EQ(skipping.getHoldPhase(), processing.getHoldPhase());

                // The same output afterwards, bit for bit, through a rise of the amount.
                auto a = noise(2, 2048, 0.5f, 9);
                auto b = a;
                for (auto* d : { &skipping, &processing })
                    d->setAmount(DirtStage::amountFor(dirt + 5.0f));
                skipping.process(a, a.getNumSamples());
                processing.process(b, b.getNumSamples());
                for (int c = 0; c < 2; ++c)
                    EXPECT_EQ(std::memcmp(a.getReadPointer(c), b.getReadPointer(c), sizeof(float) * 2048), 0) << "channel " << c;
            }
}
