#include "engine/ImpulseResampler.h"
#include "engine/ImpulsePreparation.h"
#include "engine/ReverbEngine.h"
#include "engine/ScheduledConvolution.h"

#include "ThirdOctaveBands.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
using Buffer = juce::AudioBuffer<float>;
using zqv::ReverbEngine;

constexpr int large4Length = 178690;

// What a convolver puts out for a unit impulse on both channels.
Buffer impulseThrough(zqv::ScheduledConvolution& convolution, int length)
{
    Buffer signal(2, length);
    signal.clear();
    signal.setSample(0, 0, 1.0f);
    signal.setSample(1, 0, 1.0f);
    juce::dsp::AudioBlock<float> block(signal);
    for (size_t start = 0; start < (size_t) length; start += 512)
        convolution.process(block.getSubBlock(start, std::min<size_t>(512, (size_t) length - start)));
    return signal;
}

// Large 4, the longest response, as the engine builds it for a host at `rate`.
Buffer large4At(double rate)
{
    std::unique_ptr<ReverbEngine::Engine> engine(ReverbEngine::build(ReverbEngine::makeKey(5, 100.0f), { rate, 512, 2 }));
    if (engine == nullptr)
    {
        ADD_FAILURE() << "build failed at " << rate;
        return Buffer(2, 1);
    }
    return impulseThrough(engine->convolution, zqv::resampledLength(large4Length, 48000.0, rate) + 500);
}

struct Levels
{
    std::vector<double> bands; // third-octave energies, 50 Hz .. 20 kHz, both channels
    double total = 0.0;        // energy per unit of time, both channels
};

const std::vector<double>& centres()
{
    static const auto list = bands::thirdOctaveCentres(50.0, 20000.0);
    return list;
}

Levels levelsOf(const Buffer& response, double rate)
{
    Levels levels { std::vector<double>(centres().size(), 0.0), 0.0 };
    for (int ch = 0; ch < 2; ++ch)
    {
        // The 20 kHz band is counted up to 20 kHz, the top of what is heard.
        const auto energies = bands::bandEnergies(response.getReadPointer(ch), response.getNumSamples(), rate, centres(), 20000.0);
        for (size_t b = 0; b < energies.size(); ++b)
            levels.bands[b] += energies[b];
        levels.total += bands::energyPerSecond(response.getReadPointer(ch), response.getNumSamples(), rate);
    }
    return levels;
}

const Levels& at48k()
{
    static const auto levels = levelsOf(large4At(48000.0), 48000.0);
    return levels;
}

//==============================================================================
// The same room at every rate: the convolver's response at a host rate against the
// one at the IRs' own 48 kHz, in third-octave bands and in energy per unit of time.
class SameRoomAtEveryRate : public ::testing::TestWithParam<double>
{
};

TEST_P(SameRoomAtEveryRate, BandsAndEnergyMatchThe48kResponse)
{
    const auto rate = GetParam();
    const auto levels = levelsOf(large4At(rate), rate);
    const auto& reference = at48k();

    ASSERT_EQ(centres().size(), 27u); // 50 Hz .. 20 kHz
    for (size_t b = 0; b < centres().size(); ++b)
    {
        const auto tolerance = centres()[b] > 18000.0 ? 1.0 : 0.5;
        EXPECT_NEAR(bands::toDb(levels.bands[b] / reference.bands[b]), 0.0, tolerance)
            << "band " << centres()[b] << " Hz";
    }
    EXPECT_NEAR(bands::toDb(levels.total / reference.total), 0.0, 0.2) << "energy per unit of time";
}

INSTANTIATE_TEST_SUITE_P(HostRates, SameRoomAtEveryRate, ::testing::Values(44100.0, 88200.0, 96000.0, 176400.0, 192000.0),
                         [](const auto& rate)
                         { return "Rate" + std::to_string((int) rate.param); });

//==============================================================================
// A second of tone under a Blackman-Harris window, whose side lobes are far below
// anything measured here.
Buffer windowedTone(double frequency, double rate)
{
    const auto length = (int) rate;
    const auto twoPi = 2.0 * juce::MathConstants<double>::pi;
    Buffer tone(1, length);
    for (int i = 0; i < length; ++i)
    {
        const auto x = twoPi * i / (length - 1);
        const auto window = 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
        tone.setSample(0, i, (float) (window * std::sin(twoPi * frequency * i / rate)));
    }
    return tone;
}

// A response holding a single tone, loaded at 44.1 kHz: what lies above 22.05 kHz
// must vanish rather than fold back below it; what lies below passes at its level.
TEST(ImpulseResampler, NothingAbove22kFoldsBackAt44k)
{
    struct Case
    {
        double frequency;
        double lowestDb;
        double highestDb;
    };
    const Case cases[] = {
        { 1000.0, -0.01, 0.01 },
        { 20000.0, -0.1, 0.1 },
        { 22100.0, -400.0, -90.0 },
        { 22500.0, -400.0, -90.0 },
        { 23000.0, -400.0, -90.0 },
        { 23900.0, -400.0, -90.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.frequency) + " Hz");
        auto tone = windowedTone(c.frequency, 48000.0);
        const auto toneEnergy = bands::energyPerSecond(tone.getReadPointer(0), tone.getNumSamples(), 48000.0);

        zqv::ScheduledConvolution convolution;
        convolution.load(std::move(tone), 48000.0, { 44100.0, 512, 1 });
        const auto heard = impulseThrough(convolution, 44100 + 500);

        const auto db = bands::toDb(bands::energyPerSecond(heard.getReadPointer(0), heard.getNumSamples(), 44100.0) / toneEnergy);
        EXPECT_GE(db, c.lowestDb);
        EXPECT_LE(db, c.highestDb);
    }
}

// A click in the response stays at its time: the converter adds no delay.
TEST(ImpulseResampler, KeepsEveryPartOfTheResponseInTime)
{
    for (const auto rate : { 44100.0, 88200.0, 96000.0, 192000.0 })
    {
        SCOPED_TRACE(rate);
        Buffer ir(1, 9600);
        ir.clear();
        ir.setSample(0, 4800, 1.0f); // at 100 ms

        const auto converted = zqv::ImpulseResampler::convert(std::move(ir), 48000.0, rate);
        ASSERT_EQ(converted.getNumSamples(), zqv::resampledLength(9600, 48000.0, rate));

        // Centre of the click's energy, in samples at the host rate.
        double moment = 0.0, energy = 0.0;
        for (int i = 0; i < converted.getNumSamples(); ++i)
        {
            const double e = (double) converted.getSample(0, i) * converted.getSample(0, i);
            moment += e * i;
            energy += e;
        }
        EXPECT_NEAR(moment / energy, 0.1 * rate, 0.01);
    }
}

// Paused after any chunk and resumed on another thread, a conversion gives the
// same bytes as one run straight through.
TEST(ImpulseResampler, PausingAndResumingElsewhereChangesNoBit)
{
    auto source = zqv::normalisedImpulse(12); // Small 1, stereo
    ASSERT_TRUE(source.has_value());
    const auto whole = zqv::ImpulseResampler::convert(Buffer(source->samples), source->sampleRate, 96000.0);

    zqv::ImpulseResampler stepped(Buffer(source->samples), source->sampleRate, 96000.0);
    int steps = 0;
    while (! stepped.finished())
    {
        if (steps++ % 3 == 0)
            std::thread([&]
                        { stepped.step(); })
                .join();
        else
            stepped.step();
    }
    const auto result = stepped.takeResult();

    EXPECT_GT(steps, source->samples.getNumSamples() / zqv::ImpulseResampler::chunkFrames);
    ASSERT_EQ(result.getNumSamples(), whole.getNumSamples());
    ASSERT_EQ(result.getNumChannels(), 2);
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_EQ(std::memcmp(result.getReadPointer(ch), whole.getReadPointer(ch), sizeof(float) * (size_t) whole.getNumSamples()), 0);
    EXPECT_GT(whole.getMagnitude(0, whole.getNumSamples()), 0.0f);
}

// Rates the converter cannot use pass the response through as it is, and the
// IR's own rate converts nothing.
TEST(ImpulseResampler, UnchangedAtItsOwnRateOrAnUnusableOne)
{
    Buffer ir(2, 100);
    for (int i = 0; i < 100; ++i)
        for (int ch = 0; ch < 2; ++ch)
            ir.setSample(ch, i, (float) (i * (ch + 1)) / 100.0f);

    for (const auto host : { 48000.0, 48000.0 * (1.0 + 1e-16), 0.0, -44100.0, std::nan(""), HUGE_VAL })
    {
        SCOPED_TRACE(host);
        const auto out = zqv::ImpulseResampler::convert(Buffer(ir), 48000.0, host);
        ASSERT_EQ(out.getNumSamples(), 100);
        for (int ch = 0; ch < 2; ++ch)
            EXPECT_EQ(std::memcmp(out.getReadPointer(ch), ir.getReadPointer(ch), sizeof(float) * 100), 0);
    }
}
} // namespace
