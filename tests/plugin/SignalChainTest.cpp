// The per-block signal chain of the processor: input gain, pre-delay, convolution,
// Dirt, filters, equal-power mix and output gain, driven through the processor's
// public audio callbacks and parameters.
#include "plugin/PluginProcessor.h"
#include "RealtimeHooks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace
{
using P = OrvexParameters;

void setParameter(PluginProcessor& processor, const char* id, float value)
{
    // The value is in the parameter's own units, such as dB, percent or ms. An id that is missing
    // or has another type gives null; the assertion then leaves this helper before the
    // dereference, but the calling test carries on.
    auto* parameter = dynamic_cast<juce::AudioParameterFloat*>(processor.getTreeState().getParameter(id));
    ASSERT_NE(parameter, nullptr) << id;
    *parameter = value;
}

juce::AudioBuffer<float> noise(int channels, int samples, juce::int64 seed, float amplitude = 0.5f)
{
    // The same seed, size and amplitude give the same samples, which lets tests feed two
    // processors alike or rebuild an input. Values are spread evenly between -amplitude and
    // +amplitude.
    juce::Random random(seed);
    juce::AudioBuffer<float> buffer(channels, samples);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i)
            buffer.setSample(c, i, amplitude * (random.nextFloat() * 2.0f - 1.0f));
    return buffer;
}

// The buffer is taken by value because processBlock() works in place. Callers that pass a named
// buffer keep their input intact for later comparison.
juce::AudioBuffer<float> process(PluginProcessor& processor, juce::AudioBuffer<float> buffer)
{
    juce::MidiBuffer midi;
    processor.processBlock(buffer, midi);
    return buffer;
}

// Runs the input through in host blocks of the given lengths, one after another.
juce::AudioBuffer<float> processInBlocks(PluginProcessor& processor, const juce::AudioBuffer<float>& input, const std::vector<int>& lengths)
{
    // The lengths must add up to the input's length: a larger sum would read past its end, and a
    // smaller one would leave the tail of this buffer unwritten.
    juce::AudioBuffer<float> output(input.getNumChannels(), input.getNumSamples());
    int start = 0;
    for (const auto length : lengths)
    {
        juce::AudioBuffer<float> block(input.getNumChannels(), length);
        for (int c = 0; c < input.getNumChannels(); ++c)
            block.copyFrom(c, 0, input, c, start, length);
        block = process(processor, block);
        for (int c = 0; c < input.getNumChannels(); ++c)
            output.copyFrom(c, start, block, c, 0, length);
        start += length;
    }
    return output;
}

// The first non-finite sample as "channel c sample i"; empty when there is none.
std::string firstNonFinite(const juce::AudioBuffer<float>& buffer)
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            if (! std::isfinite(buffer.getSample(c, i)))
                return "channel " + std::to_string(c) + " sample " + std::to_string(i) + " is "
                    + std::to_string(buffer.getSample(c, i));
    return {};
}

// Silence here means exactly zero in every sample; even a tiny residue counts as sound.
bool isSilent(const juce::AudioBuffer<float>& buffer)
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            if (buffer.getSample(c, i) != 0.0f)
                return false;
    return true;
}

// The default tolerance of 0 demands equal values, and a NaN on either side fails because its
// difference compares false. The first mismatch leaves this helper, not the calling test.
void expectIdentical(const juce::AudioBuffer<float>& actual, const juce::AudioBuffer<float>& expected, float tolerance = 0.0f)
{
    ASSERT_EQ(actual.getNumChannels(), expected.getNumChannels());
    ASSERT_EQ(actual.getNumSamples(), expected.getNumSamples());
    for (int c = 0; c < actual.getNumChannels(); ++c)
        for (int i = 0; i < actual.getNumSamples(); ++i)
            ASSERT_NEAR(actual.getSample(c, i), expected.getSample(c, i), tolerance) << "channel " << c << " sample " << i;
}

// A processor with every stage doing something audible.
struct BusyChain
{
    PluginProcessor processor;

    // With moved set, the changes are made before prepareToPlay(), so the chain starts on the
    // moved values. Calling move() on a prepared chain instead makes it travel there from the
    // values set above.
    BusyChain(double rate, int blockSize, bool moved = false)
    {
        setParameter(processor, P::irChoiceID, 12.0f); // Small 1
        setParameter(processor, P::mixID, 60.0f);
        setParameter(processor, P::preDelayID, 12.0f);
        setParameter(processor, P::saturationID, 10.0f);
        setParameter(processor, P::lpID, 8000.0f);
        setParameter(processor, P::hpID, 120.0f);
        if (moved)
            move();
        processor.prepareToPlay(rate, blockSize);
    }

    // Changes that start ramps and a pre-delay crossfade at the next block.
    void move()
    {
        setParameter(processor, P::gainID, 4.0f);
        setParameter(processor, P::outputID, -3.0f);
        setParameter(processor, P::mixID, 85.0f);
        setParameter(processor, P::preDelayID, 25.0f);
        setParameter(processor, P::saturationID, 30.0f);
    }
};
} // namespace

TEST(SignalChain, SilentWhenUnpreparedOrMisconfigured)
{
    // Until it is prepared the processor must write silence, not pass the input through.
    PluginProcessor processor;
    EXPECT_TRUE(isSilent(process(processor, noise(2, 512, 1)))) << "before prepareToPlay";

    processor.prepareToPlay(48000.0, 512);
    // This shows that the prepared processor does make sound, so the silent results around it mean
    // something.
    EXPECT_FALSE(isSilent(process(processor, noise(2, 512, 2))));
    EXPECT_TRUE(isSilent(process(processor, noise(1, 512, 3)))) << "fewer channels than prepared";
    EXPECT_TRUE(isSilent(process(processor, noise(3, 512, 4)))) << "more channels than prepared";

    processor.releaseResources();
    EXPECT_TRUE(isSilent(process(processor, noise(2, 512, 5)))) << "after releaseResources";

    // A sample rate of zero must leave the processor unprepared, with the same silence as before
    // the first prepareToPlay().
    processor.prepareToPlay(0.0, 512);
    EXPECT_TRUE(isSilent(process(processor, noise(2, 512, 6)))) << "prepared without a sample rate";
}

TEST(SignalChain, EmptyBlockChangesNothing)
{
    // Two chains get the same history and differ only in one extra block of length zero.
    BusyChain touched(48000.0, 256), untouched(48000.0, 256);
    const auto first = noise(2, 256, 7);
    process(touched.processor, first);
    process(untouched.processor, first);

    touched.move();
    untouched.move();
    // New parameter values and a reset are both waiting when the empty block arrives. If that
    // block used up either of them, the four blocks compared below would differ.
    touched.processor.reset();
    untouched.processor.reset();
    juce::AudioBuffer<float> empty(2, 0);
    process(touched.processor, empty);

    const auto next = noise(2, 1024, 8);
    expectIdentical(processInBlocks(touched.processor, next, { 256, 256, 256, 256 }),
                    processInBlocks(untouched.processor, next, { 256, 256, 256, 256 }));
}

TEST(SignalChain, LongHostBlocksMatchPreparedSizeBlocks)
{
    struct Case
    {
        int hostBlock;
        std::vector<int> preparedBlocks;
    };
    // 768 is three full pieces of 256, while 700 leaves a shorter last piece of 188, so both the
    // even and the uneven cut are covered.
    for (const auto& c : { Case { 768, { 256, 256, 256 } }, Case { 700, { 256, 256, 188 } } })
    {
        SCOPED_TRACE(c.hostBlock);
        BusyChain whole(48000.0, 256), split(48000.0, 256);
        // Moving after preparation puts ramps and a delay crossfade in progress across the cuts,
        // where a restart or a skipped step would show.
        whole.move();
        split.move();
        const auto input = noise(2, c.hostBlock * 4, 9);
        expectIdentical(processInBlocks(whole.processor, input, std::vector<int>(4, c.hostBlock)),
                        processInBlocks(split.processor, input, [&]
                                        {
                            // The pattern is repeated once per host block, so for 700 the list
                            // holds twelve lengths with 188 in every third place. One list of full
                            // 256 blocks would cut the stream at other points.
                            std::vector<int> blocks;
                            for (int i = 0; i < 4; ++i)
                                blocks.insert(blocks.end(), c.preparedBlocks.begin(), c.preparedBlocks.end());
                            return blocks; }()));
    }
}

TEST(SignalChain, DryOnlyAtZeroMixOnceSettled)
{
    PluginProcessor processor;
    // The mix starts above zero so that the wet path is active and has state before it is turned
    // down.
    setParameter(processor, P::mixID, 40.0f);
    setParameter(processor, P::saturationID, 40.0f);
    setParameter(processor, P::preDelayID, 5.0f);
    setParameter(processor, P::irChoiceID, 5.0f);
    processor.prepareToPlay(48000.0, 512);

    setParameter(processor, P::mixID, 0.0f);
    process(processor, noise(2, 512, 10)); // the 480-sample mix ramp ends in this block

    // Compared with zero tolerance: once the mix has settled at 0, neither the reverb tail nor the
    // Dirt stage may leave a trace, and the input must come back unchanged.
    for (int block = 0; block < 20; ++block)
    {
        const auto input = noise(2, 512, 11 + block);
        expectIdentical(process(processor, input), input);
    }
}

TEST(SignalChain, NoDryAtFullMix)
{
    // With a one-second pre-delay the wet path is still empty for the first second,
    // so anything heard then would be dry signal.
    PluginProcessor processor;
    // These are set before prepareToPlay() so that neither the mix nor the delay has to travel
    // from another value, which could let dry signal through at the start.
    setParameter(processor, P::mixID, 100.0f);
    setParameter(processor, P::preDelayID, 1000.0f);
    processor.prepareToPlay(48000.0, 500);

    const auto input = noise(2, 60000, 12);
    const auto output = processInBlocks(processor, input, std::vector<int>(120, 500));
    for (int c = 0; c < 2; ++c)
    {
        // 1000 ms at 48 kHz is 48000 samples. The comparison is exact, so even a dry gain of a few
        // 1e-8 from a rounded cosine would fail.
        for (int i = 0; i < 48000; ++i)
            ASSERT_EQ(output.getSample(c, i), 0.0f) << "channel " << c << " sample " << i;
        // The input lasts 1.25 s, which leaves the last 12000 samples for the delayed signal.
        // Without this check a processor that is silent throughout would pass.
        EXPECT_GT(output.getMagnitude(c, 48000, 12000), 0.01f) << "the delayed reverb arrives";
    }
}

TEST(SignalChain, GainChangesRampOverTenMilliseconds)
{
    for (const auto* id : { P::gainID, P::outputID })
    {
        SCOPED_TRACE(id);
        PluginProcessor processor;
        // With the wet path off and a constant input, the output is the gain curve itself times
        // 0.5.
        setParameter(processor, P::mixID, 0.0f);
        processor.prepareToPlay(44100.0, 1024);

        setParameter(processor, id, -6.0f);
        juce::AudioBuffer<float> input(2, 1024);
        for (int c = 0; c < 2; ++c)
            juce::FloatVectorOperations::fill(input.getWritePointer(c), 0.5f, 1024);
        const auto output = process(processor, input);

        // The factor 0.05 is 1/20, the decibel rule for amplitudes: -6 dB gives 10^-0.3 = 0.501,
        // so the target is about 0.2506.
        const auto target = 0.5f * std::pow(10.0f, -6.0f * 0.05f);
        // 10 ms at 44.1 kHz is 441 steps. Sample i has already taken i + 1 of them, so the first
        // sample is at about 0.4994, not at 0.5.
        for (int i = 0; i < 441; ++i)
            ASSERT_NEAR(output.getSample(0, i), 0.5f + (target - 0.5f) * (float) (i + 1) / 441.0f, 5e-5f) << i;
        // Sample 439 has taken 440 steps and must still be above the target; sample 440 is the
        // first to reach it. Together with the next loop this fixes the ramp length to the sample.
        EXPECT_GT(output.getSample(0, 439), target);
        // The settled part is read from channel 1 and the ramp from channel 0, so both channels
        // are covered.
        for (int i = 440; i < 1024; ++i)
            ASSERT_FLOAT_EQ(output.getSample(1, i), target) << i;
    }
}

TEST(SignalChain, MinusHundredDecibelsIsSilence)
{
    // The gain parameters stop at -30 dB; the conversion itself owns the silence floor.
    const std::pair<float, float> cases[] = {
        { -100.0f, 0.0f },
        { -250.0f, 0.0f },
        { -99.9f, 1.0116e-5f },
        { -30.0f, 0.0316228f },
        { 0.0f, 1.0f },
        { 6.0f, 1.9952623f },
    };
    // The tolerance scales with the expected gain, so rows that expect 0 allow no error at all.
    // The -99.9 dB row shows that values just above the floor are still converted and not cut to
    // silence.
    for (const auto& [decibels, gain] : cases)
        EXPECT_NEAR(PluginProcessor::decibelsToGain(decibels), gain, gain * 1e-4f) << decibels;
    EXPECT_EQ(PluginProcessor::decibelsToGain(-100.0f), 0.0f);
}

TEST(SignalChain, CutoffsAreHeldBelowFortyNinePercentOfTheRate)
{
    // The runs with beyond and limit must agree, and the run with other must not.
    struct Case
    {
        double rate;
        const char* id;
        float beyond, limit, other;
    };
    // 0.49 x 8000 = 3920 Hz for the low-pass. The high-pass (500 Hz at most) stays
    // below the limit at every rate the processor runs at (8 kHz and up).
    for (const auto& c : { Case { 8000.0, P::lpID, 20000.0f, 3920.0f, 2500.0f } })
    {
        SCOPED_TRACE(c.id);
        // Each run uses a new processor and the same noise, so the cut-off is the one thing that
        // varies between the outputs.
        const auto run = [&](float cutoff)
        {
            PluginProcessor processor;
            setParameter(processor, P::mixID, 100.0f);
            setParameter(processor, c.id, cutoff);
            processor.prepareToPlay(c.rate, 256);
            return processInBlocks(processor, noise(2, 4096, 13), std::vector<int>(16, 256));
        };
        const auto beyond = run(c.beyond);
        // A request of 20000 Hz has to sound like one of 3920 Hz, within a small tolerance.
        expectIdentical(beyond, run(c.limit), 2e-3f);

        // The counter-check: a cut-off of 2500 Hz has to change the sound clearly. If the filter
        // did nothing, the comparison above would pass for the wrong reason.
        float difference = 0.0f;
        const auto other = run(c.other);
        for (int i = 0; i < 4096; ++i)
            difference = std::max(difference, std::abs(other.getSample(0, i) - beyond.getSample(0, i)));
        EXPECT_GT(difference, 0.05f) << "the cut-off must make a difference";
    }
}

TEST(SignalChain, MonoLayoutRunsOnChannelZero)
{
    const auto mono = noise(1, 4096, 14);
    const auto run = [&](const juce::AudioChannelSet& set)
    {
        PluginProcessor processor;
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(set);
        layout.outputBuses.add(set);
        // The layout is set before prepareToPlay(), which sets the chain up for that number of
        // channels. EXPECT is used because the ASSERT macros cannot return from a lambda that
        // gives back a buffer.
        EXPECT_TRUE(processor.setBusesLayout(layout));
        setParameter(processor, P::mixID, 70.0f);
        setParameter(processor, P::saturationID, 15.0f);
        setParameter(processor, P::preDelayID, 3.0f);
        processor.prepareToPlay(48000.0, 512);

        juce::AudioBuffer<float> input(set.size(), 4096);
        // Every channel gets the same mono signal, so a difference in channel 0 can only come from
        // the layout.
        for (int c = 0; c < set.size(); ++c)
            input.copyFrom(c, 0, mono, 0, 0, 4096);
        return processInBlocks(processor, input, std::vector<int>(8, 512));
    };

    const auto monoOut = run(juce::AudioChannelSet::mono());
    const auto stereoOut = run(juce::AudioChannelSet::stereo());
    ASSERT_EQ(monoOut.getNumChannels(), 1);
    EXPECT_GT(monoOut.getMagnitude(0, 0, 4096), 0.1f);
    // Channel 0 of the stereo chain sees exactly what the mono chain sees.
    for (int i = 0; i < 4096; ++i)
        ASSERT_NEAR(monoOut.getSample(0, i), stereoOut.getSample(0, i), 1e-5f) << i;
}

TEST(SignalChain, ResetOrBypassStartsTheNextBlockFromScratch)
{
    enum class Via
    {
        reset,
        bypass
    };
    for (const auto via : { Via::reset, Via::bypass })
    {
        SCOPED_TRACE(via == Via::reset ? "reset()" : "bypassed block");
        BusyChain used(48000.0, 256), fresh(48000.0, 256, true);
        // This chain was prepared with the old values and travels to the new ones while it plays,
        // so it builds up history that the fresh chain lacks.
        used.move();

        // Leave ringing state everywhere, then interrupt.
        processInBlocks(used.processor, noise(2, 2048, 15), std::vector<int>(8, 256));
        if (via == Via::reset)
        {
            used.processor.reset();
        }
        else
        {
            // Bypassed blocks have to pass the input through bit for bit, and they must also leave
            // the chain as if it had been reset. The comparison after the loop checks the second
            // part.
            for (int block = 0; block < 3; ++block)
            {
                const auto input = noise(2, 256, 16 + block);
                auto buffer = input;
                juce::MidiBuffer midi;
                used.processor.processBlockBypassed(buffer, midi);
                expectIdentical(buffer, input);
            }
        }

        // The fresh chain was prepared with the moved values; the reset snaps the
        // used chain's ramps to the same values.
        const auto next = noise(2, 2048, 20);
        // The tolerance is zero, so any leftover in the convolution, the delay line, the filters,
        // the Dirt stage or a ramp would show as a difference.
        expectIdentical(processInBlocks(used.processor, next, std::vector<int>(8, 256)),
                        processInBlocks(fresh.processor, next, std::vector<int>(8, 256)));
    }
}

TEST(SignalChain, NoAllocationOrLockOnTheAudioThread)
{
    if (! rt::hooksActive())
        GTEST_SKIP() << "allocation hooks are off in sanitizer builds";

    BusyChain chain(48000.0, 512);
    auto buffer = noise(2, 512, 21);
    juce::MidiBuffer midi;

    // Each block is measured in its own scope and the counts are summed, which keeps the pauses
    // between blocks out of the measurement. Processing is in place, so the output of one block is
    // the input of the next.
    const auto blocks = [&](int count, int length)
    {
        rt::Counts total;
        for (int block = 0; block < count; ++block)
        {
            // Gaps between callbacks, as a host has, give the background builder time.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // This view refers to the samples of the existing buffer and owns none. It is made
            // before the scope opens, so nothing done here is counted.
            juce::AudioBuffer<float> view(buffer.getArrayOfWritePointers(), 2, length);
            rt::RealtimeScope scope;
            chain.processor.processBlock(view, midi);
            const auto counts = scope.counts();
            total.allocations += counts.allocations;
            total.frees += counts.frees;
            total.locks += counts.locks;
            total.waits += counts.waits;
        }
        return total;
    };

    // First the steady state, with full blocks and no parameter moving, so a failure in the second
    // run points to the changes.
    auto counts = blocks(20, 512);
    EXPECT_EQ(counts.total(), 0) << counts.allocations << " allocations, " << counts.frees << " frees, " << counts.locks << " locks";

    // Moving every parameter (a new impulse response is built in the background and
    // handed over), a reset and shorter blocks.
    chain.move();
    setParameter(chain.processor, P::lpID, 3000.0f);
    setParameter(chain.processor, P::irChoiceID, 9.0f);
    setParameter(chain.processor, P::decayID, 80.0f);
    // This reset happens outside any scope and is not measured itself; what it causes in the
    // following processBlock() calls is.
    chain.processor.reset();
    // With at least 1 ms of pause before each of the 300 blocks, the builder gets 300 ms or more
    // to finish, so the handover can fall inside a measured block.
    counts = blocks(300, 100);
    EXPECT_EQ(counts.total(), 0) << counts.allocations << " allocations, " << counts.frees << " frees, " << counts.locks << " locks";
}

TEST(SignalChain, OneBadInputSampleCostsThatSampleOnly)
{
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr int blockSize = 256, blocks = 40, badBlock = 2, badSample = 100;
    struct Bad
    {
        float value;
        float inputDb;
    };
    // 1e37 at +30 dB overflows to inf inside the gain stage.
    for (const auto bad : { Bad { std::nanf(""), 0.0f }, Bad { inf, 0.0f }, Bad { -inf, 0.0f }, Bad { 1.0e37f, 30.0f } })
        for (const auto mix : { 0.0f, 50.0f, 100.0f })
            for (const auto dirtPercent : { 0.0f, 60.0f })
            {
                SCOPED_TRACE(testing::Message() << "sample " << bad.value << " at " << bad.inputDb << " dB, mix " << mix
                                                << " %, dirt " << dirtPercent << " %");
                const auto makeChain = [&]
                {
                    auto chain = std::make_unique<BusyChain>(48000.0, blockSize);
                    setParameter(chain->processor, P::gainID, bad.inputDb);
                    setParameter(chain->processor, P::mixID, mix);
                    setParameter(chain->processor, P::saturationID, dirtPercent / 2.5f);
                    // The BusyChain constructor has already prepared with its own settings.
                    // Preparing again makes the values set here the starting point, so no ramp
                    // blurs the exact comparisons below.
                    chain->processor.prepareToPlay(48000.0, blockSize); // settled from the start
                    return chain;
                };
                const auto hit = makeChain();
                const auto clean = makeChain();

                auto input = noise(2, blockSize * blocks, 22);
                auto zeroed = input;
                // Only channel 0 is hit, at sample 2 x 256 + 100 = 612. The second buffer differs
                // from the first in that one place, where it has a zero.
                input.setSample(0, badBlock * blockSize + badSample, bad.value);
                zeroed.setSample(0, badBlock * blockSize + badSample, 0.0f);

                const auto output = processInBlocks(hit->processor, input, std::vector<int>(blocks, blockSize));
                // This must hold in every combination. The stricter checks below apply to a NaN at
                // any mix and to the other values only at zero mix.
                ASSERT_EQ(firstNonFinite(output), "");

                if (std::isnan(bad.value))
                {
                    // A NaN is heard as silence in its place, and nothing else changes.
                    expectIdentical(output, processInBlocks(clean->processor, zeroed, std::vector<int>(blocks, blockSize)));
                }
                else if (mix == 0.0f)
                {
                    // Dry only: every other sample is the input at the input gain, exactly.
                    const auto gain = PluginProcessor::decibelsToGain(bad.inputDb);
                    // The gain comes from the same conversion function that the first dry test
                    // checks, and the product is compared exactly. Channel 1 is checked in full,
                    // and channel 0 everywhere but at the bad sample.
                    for (int c = 0; c < 2; ++c)
                        for (int i = 0; i < output.getNumSamples(); ++i)
                        {
                            if (c == 0 && i == badBlock * blockSize + badSample)
                                continue;
                            ASSERT_EQ(output.getSample(c, i), input.getSample(c, i) * gain) << "channel " << c << " sample " << i;
                        }
                }
            }
}

TEST(SignalChain, FullScaleFloatsAtFullGainStayFinite)
{
    // The largest floats there are, every sample, through every gain turned up: the
    // chain must hold them without any sum overflowing, then carry on.
    constexpr float top = std::numeric_limits<float>::max();
    for (const auto mix : { 50.0f, 100.0f })
    {
        // Both gains are at +30 dB and the filters are wide open, so the level is pushed up at
        // each stage that can add to it. The 50 percent run also puts the dry signal into the
        // final sum.
        SCOPED_TRACE(mix);
        PluginProcessor processor;
        setParameter(processor, P::irChoiceID, 5.0f); // Large 4, the longest response
        setParameter(processor, P::gainID, 30.0f);
        setParameter(processor, P::outputID, 30.0f);
        setParameter(processor, P::mixID, mix);
        setParameter(processor, P::saturationID, 40.0f);
        setParameter(processor, P::lpID, 20000.0f);
        setParameter(processor, P::hpID, 20.0f);
        processor.prepareToPlay(48000.0, 512);

        auto extreme = noise(2, 512 * 40, 23);
        // The noise only chooses the sign. Random signs at full magnitude give the reverb and the
        // filters sums of both directions, which a constant input would not.
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < extreme.getNumSamples(); ++i)
                extreme.setSample(c, i, extreme.getSample(c, i) < 0.0f ? -top : top);
        ASSERT_EQ(firstNonFinite(processInBlocks(processor, extreme, std::vector<int>(40, 512))), "");

        // The same processor goes on with ordinary noise and no reset, so an infinity or NaN
        // stored in any state during the extreme part would come out here.
        const auto after = processInBlocks(processor, noise(2, 512 * 40, 24), std::vector<int>(40, 512));
        ASSERT_EQ(firstNonFinite(after), "");
    }
}

TEST(SignalChain, NonFiniteParameterValuesFromTheHost)
{
    constexpr float inf = std::numeric_limits<float>::infinity();
    for (const auto sent : { std::nanf(""), inf, -inf })
    {
        // The temporary processor only supplies the number of parameters. Going by index takes in
        // every parameter, including ones added later.
        for (int index = 0; index < PluginProcessor().getParameters().size(); ++index)
        {
            // Each value and parameter pair gets a new chain, so damage from one combination
            // cannot hide or cause a failure in the next.
            BusyChain chain(48000.0, 256);
            auto* parameter = chain.processor.getParameters()[index];
            SCOPED_TRACE(testing::Message() << parameter->getName(100) << " set to " << sent);
            // This is the normalised value, in the same form that setValue() takes, so it can be
            // put back without conversion.
            const auto before = parameter->getValue();
            processInBlocks(chain.processor, noise(2, 1024, 25), std::vector<int>(4, 256));

            // A host writes the normalised value directly.
            parameter->setValue(sent);
            // Sixteen blocks with the bad value in place give it time to pass through ramps,
            // filters and any rebuild. The output only has to stay finite, whatever it sounds
            // like.
            const auto during = processInBlocks(chain.processor, noise(2, 4096, 26), std::vector<int>(16, 256));
            ASSERT_EQ(firstNonFinite(during), "");

            parameter->setValue(before);
            // 75 blocks of 128 make 9600 samples, 0.2 s. The blocks are half the prepared size, so
            // this part also runs on short blocks.
            const auto after = processInBlocks(chain.processor, noise(2, 9600, 27), std::vector<int>(75, 128));
            ASSERT_EQ(firstNonFinite(after), "");
            // Only the second half is measured, which leaves 4800 samples, 0.1 s, for recovery.
            // Finite output alone would also be met by a chain stuck at silence.
            EXPECT_GT(after.getMagnitude(0, 4800, 4800), 0.01f) << "sound again once the value is back";
        }
    }
}
