// The block-wise chain against a plain frame-by-frame rendering of the same stages
// (the framework's smoothers, delay line and Linkwitz-Riley filters, and the Dirt
// stage's per-sample arithmetic), over random parameter ramps and block sizes.
#include "RealtimeHooks.h"
#include "dsp/SmoothedTarget.h"
#include "plugin/SignalChain.h"

#include <gtest/gtest.h>
#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace
{
// A wet path both chains share: a short echo with state across calls, so the pieces
// the chains cut a block into must be the same for the outputs to agree.
struct EchoWetPath : SignalChain::WetPath
{
    // Each output frame is 0.5 times the input plus 0.75 times the input 37 frames earlier. The
    // ring stores inputs, not outputs, so every sample echoes once and nothing feeds back.
    static constexpr int delay = 37;
    std::vector<float> history[2] { std::vector<float>(delay, 0.0f), std::vector<float>(delay, 0.0f) };
    int position = 0;
    // One entry per render() call. The comparison test checks this list for equality between the
    // two chains, so a block cut differently fails even where the audio agrees.
    std::vector<int> pieces;

    void render(juce::AudioBuffer<float>& wet, int numSamples) override
    {
        pieces.push_back(numSamples);
        // The channels share one write position, so each must walk the ring from the same start.
        // The last channel leaves position where the next call continues; without the rewind,
        // channel 1 would start numSamples further on than channel 0.
        const int start = position;
        for (int c = 0; c < wet.getNumChannels(); ++c)
        {
            position = start;
            auto* x = wet.getWritePointer(c);
            for (int i = 0; i < numSamples; ++i)
            {
                // Read before write: the slot still holds the sample from 37 frames ago until the
                // next line replaces it.
                const auto older = history[c][(size_t) position];
                history[c][(size_t) position] = x[i];
                position = (position + 1) % delay;
                x[i] = 0.5f * x[i] + 0.75f * older;
            }
        }
    }
};

// Frame by frame, with the framework's parts: what the chain was before it went block-wise.
class ReferenceChain
{
public:
    // The order matters: the rate and the delay limits must be set before limitDelay(),
    // resetDelay() and dirtReset() use them. The gains, the mix and the pre-delay start settled on
    // their targets, while the Dirt amount starts at zero.
    void prepare(double rate, int maxBlockSize, int numChannels, const SignalChain::Targets& t)
    {
        sampleRate = rate;
        maxBlock = maxBlockSize;
        channels = numChannels;
        for (auto* s : { &inputGain, &outputGain, &mix })
            s->reset(rate, 0.01);
        inputGain.setCurrentAndTargetValue(t.inputGain);
        outputGain.setCurrentAndTargetValue(t.outputGain);
        mix.setCurrentAndTargetValue(t.mix);

        // One second of delay plus four samples, 48004 at 48 kHz. limitDelay() clamps requests to
        // this same number.
        maxDelaySamples = (int) rate + 4;
        line.setMaximumDelayInSamples(maxDelaySamples);
        line.prepare({ rate, 1u, (juce::uint32) channels });
        // A crossfade lasts 20 ms, 960 frames at 48 kHz, and at least one frame so that the
        // division below stays finite. The longest hold is ten fades, 9600 frames.
        fadeLength = std::max(1, (int) std::nearbyint(0.02 * rate));
        fadeStep = 1.0f / (float) fadeLength;
        maxHoldLength = 10 * fadeLength;
        targetDelay = limitDelay(t.preDelaySamples);
        resetDelay();

        wet.setSize(channels, maxBlock);
        dirtReset();
        dirtAmountTarget = t.dirtAmount;

        const juce::dsp::ProcessSpec spec { rate, (juce::uint32) maxBlock, (juce::uint32) channels };
        for (auto* f : { &lowPass, &highPass })
        {
            // The filters must know the sample rate before the cut-offs are set below, because
            // their coefficients depend on both.
            f->prepare(spec);
            f->reset();
        }
        lowPass.setType(juce::dsp::LinkwitzRileyFilterType::lowpass);
        highPass.setType(juce::dsp::LinkwitzRileyFilterType::highpass);
        lowPass.setCutoffFrequency(t.lowPassHz);
        highPass.setCutoffFrequency(t.highPassHz);
    }

    // Gains and mix ramp from here, the delay crossfades, and the cut-offs jump at once. The Dirt
    // amount is only stored; process() hands it to its smoother, so a reset() in between still
    // starts that ramp from zero.
    void setTargets(const SignalChain::Targets& t)
    {
        zqv::setTarget(inputGain, t.inputGain);
        zqv::setTarget(outputGain, t.outputGain);
        setDelay(t.preDelaySamples);
        zqv::setTarget(mix, t.mix);
        lowPass.setCutoffFrequency(t.lowPassHz);
        highPass.setCutoffFrequency(t.highPassHz);
        dirtAmountTarget = t.dirtAmount;
    }

    // Ramps snap to their latest targets and all audio history is cleared, but the targets
    // themselves survive. Dirt differs: its amount falls to zero and ramps up again in the next
    // process().
    void reset()
    {
        for (auto* s : { &inputGain, &outputGain, &mix })
            s->setCurrentAndTargetValue(s->getTargetValue());
        resetDelay();
        lowPass.reset();
        highPass.reset();
        dirtReset();
    }

    void process(float* const* io, int numSamples, SignalChain::WetPath& wetPath)
    {
        auto* const* w = wet.getArrayOfWritePointers();
        // Host blocks longer than the prepared size are cut into full pieces and a remainder: 200
        // frames with a maximum of 64 become 64, 64, 64 and 8.
        for (int start = 0; start < numSamples; start += maxBlock)
        {
            const int n = std::min(numSamples - start, maxBlock);
            for (int i = 0; i < n; ++i)
            {
                // The gain and the delay state step once per frame, outside the channel loop, so
                // that all channels get the same gain and the same fade.
                const auto g = inputGain.getNextValue();
                advance();
                for (int c = 0; c < channels; ++c)
                {
                    // The guard sits after the gain, so a product that is out of range is caught
                    // too. The guarded value goes back into io as the dry signal and also feeds
                    // the delay, so neither path sees a NaN.
                    const auto x = sanitised(io[c][start + i] * g);
                    io[c][start + i] = x;
                    w[c][i] = delayed(c, x);
                }
            }
            wetPath.render(wet, n);
            zqv::setTarget(dirtAmount, dirtAmountTarget);
            dirtProcess(w, n);

            // -1 lies outside the mix range, so the first frame of each piece computes the gains.
            // After that they are recomputed only while the mix is moving.
            float mixForGains = -1.0f, dryGain = 1.0f, wetGain = 0.0f;
            for (int i = 0; i < n; ++i)
            {
                const auto m = mix.getNextValue();
                const auto o = outputGain.getNextValue();
                if (m != mixForGains)
                {
                    const auto a = m * 1.5707964f;
                    // The cosine of this float is about -4.4e-8 rather than zero, so full mix sets
                    // the dry gain to zero explicitly. At m = 0.5 the dry gain is 0.707 and the
                    // wet gain 7 x 0.707 = 4.95.
                    dryGain = m >= 1.0f ? 0.0f : std::cos(a);
                    wetGain = 7.0f * std::sin(a);
                    mixForGains = m;
                }
                for (int c = 0; c < channels; ++c)
                {
                    const auto y = highPass.processSample(c, lowPass.processSample(c, w[c][i]));
                    io[c][start + i] = o * (dryGain * io[c][start + i] + wetGain * y);
                }
            }
        }
    }

private:
    static float sanitised(float x)
    {
        // A NaN fails this comparison as well, so it falls through to the next line and becomes 0.
        // Infinities and oversized values keep their sign and take the limit's magnitude.
        if (std::abs(x) <= SignalChain::maxInputMagnitude)
            return x;
        return std::isnan(x) ? 0.0f : std::copysign(SignalChain::maxInputMagnitude, x);
    }

    // The pre-delay's taps and crossfades, on the framework's delay line.
    float limitDelay(float d) const { return d > 0.0f ? std::min(d, (float) maxDelaySamples) : 0.0f; }

    void resetDelay()
    {
        line.reset();
        currentDelay = nextDelay = targetDelay;
        holdLength = fadePosition = samplesWritten = 0;
        fade = 0.0f;
        // Starting at the maximum makes the next setDelay() count as an isolated change, which
        // gets no hold.
        samplesSinceChange = maxHoldLength;
    }

    void setDelay(float samples)
    {
        const auto d = limitDelay(samples);
        // An unchanged target must leave before the timer is cleared: setTargets() runs for every
        // block, and repeated values would otherwise look like constant movement.
        if (d == targetDelay)
            return;
        // Changes in quick succession set a hold of twice their spacing, between one fade and ten.
        // At 48 kHz, changes 512 frames apart give 1024, and changes 100 apart give 960 instead of
        // 200. The hold can grow but not shrink until a change comes after a long enough pause.
        if (samplesSinceChange < maxHoldLength)
            holdLength = std::max(holdLength, std::clamp(2 * samplesSinceChange, fadeLength, maxHoldLength));
        else
            holdLength = 0;
        samplesSinceChange = 0;
        targetDelay = d;
    }

    void advance()
    {
        if (samplesSinceChange < maxHoldLength)
            ++samplesSinceChange;
        // A new fade starts only when none is running. A target that arrives during a fade waits
        // for it to finish, so no more than two taps sound at once.
        if (fadePosition == 0 && targetDelay != currentDelay)
        {
            auto candidate = targetDelay;
            const auto quarterStep = 0.25f * (float) fadeLength;
            // During the hold, an increase is taken in steps of a quarter fade: at 48 kHz, going
            // from 1000 to 5000 first fades to 1240. Decreases go to the target in one fade.
            if (samplesSinceChange < holdLength && targetDelay > currentDelay + quarterStep)
                candidate = currentDelay + quarterStep;
            // A tap may not reach back before the first sample written since the reset. If it
            // would, nextDelay stays put and the check is repeated on the next frame.
            if (candidate <= (float) samplesWritten)
                nextDelay = candidate;
        }
        if (samplesWritten < maxDelaySamples)
            ++samplesWritten;
        if (currentDelay != nextDelay)
        {
            // The position runs from 1 to fadeLength - 1 while fading. On reaching fadeLength the
            // new tap becomes the current one, and position 0 again means that no fade is running.
            if (++fadePosition == fadeLength)
            {
                currentDelay = nextDelay;
                fadePosition = 0;
            }
            else
            {
                const auto p = (float) fadePosition * fadeStep;
                // A smooth S-curve from 0 to 1, flat at both ends: p = 0.25 gives 0.156 and p =
                // 0.5 gives 0.5.
                fade = p * p * (3.0f - 2.0f * p);
            }
        }
    }

    float delayed(int c, float x)
    {
        // The push comes first so that a delay of 0 returns the current sample. The read pointer
        // must then advance exactly once per push, which is why the first of the two crossfade
        // reads passes false.
        line.pushSample(c, x);
        if (fadePosition != 0)
        {
            const auto a = line.popSample(c, currentDelay, false);
            const auto b = line.popSample(c, nextDelay, true);
            return a + (b - a) * fade;
        }
        return line.popSample(c, currentDelay, true);
    }

    // Dirt, sample by sample, settings recomputed for every new amount.
    void dirtReset()
    {
        // A full phase makes the first frame after a reset take a new held value at once.
        phase = 1.0;
        for (auto* s : { first, second, held, output })
            s[0] = s[1] = 0.0f;
        dirtAmount.setCurrentAndTargetValue(0.0f);
        dirtAmount.reset(sampleRate, 0.03);
    }

    void dirtProcess(float* const* data, int n)
    {
        for (int i = 0; i < n; ++i)
        {
            const auto a = dirtAmount.getNextValue();
            const auto sr = (float) sampleRate;
            const auto e = std::max(a - 0.5f, 0.0f);
            // At a = 0.5 the hold rate is 24000 Hz, with 16384 levels per unit and a drive of
            // 16.5. At a = 1, where e is 0.5, it is 6000 Hz, 256 levels and a drive of 32.
            const auto holdRate = std::min(48000.0f * std::exp2(-2.0f * e - 2.0f * a), sr);
            const auto cutoff = std::min(0.4f * holdRate, 0.45f * sr);
            const auto k = 1.0f - std::exp(-6.2831855f * cutoff / sr);
            const auto levels = 8.0f * std::exp2(16.0f - 8.0f * a - 4.0f * e - 1.0f);
            const auto blend = std::min(4.0f * a, 1.0f);
            const auto drive = 1.0f + 31.0f * a;

            const bool take = phase >= 1.0;
            // Subtracting 1 keeps the fractional remainder, so the average hold rate is exact. At
            // 24000 Hz in a 48 kHz stream the phase gains 0.5 per frame and every second frame is
            // taken.
            phase = (take ? phase - 1.0 : phase) + (double) holdRate / sampleRate;
            for (int c = 0; c < std::min(channels, 2); ++c)
            {
                const auto x = data[c][i];
                first[c] = first[c] + (x - first[c]) * k;
                second[c] = second[c] + (first[c] - second[c]) * k;
                // Dividing by the drive after tanh keeps small signals at about their own level
                // while loud ones saturate. The result is then rounded to the grid of 1/levels.
                if (take)
                    held[c] = std::round(std::tanh(second[c] * drive) / drive * levels) / levels;
                output[c] = output[c] + (held[c] - output[c]) * k;
                // With an amount of 0 the blend is 0 and x passes unchanged, although the filters
                // and the hold keep running. From a = 0.25 upwards only the processed signal is
                // heard.
                data[c][i] = x + (output[c] - x) * blend;
            }
        }
    }

    double sampleRate = 48000.0;
    int maxBlock = 1, channels = 2;
    juce::LinearSmoothedValue<float> inputGain, outputGain, mix, dirtAmount;
    juce::dsp::DelayLine<float, juce::dsp::DelayLineInterpolationTypes::Lagrange3rd> line;
    // currentDelay is the tap being heard, nextDelay the one being faded in, and targetDelay the
    // latest request, which may be further away than nextDelay.
    float currentDelay = 0, nextDelay = 0, targetDelay = 0, fade = 0, fadeStep = 1;
    int samplesWritten = 0, maxDelaySamples = 0, fadePosition = 0, fadeLength = 1;
    int samplesSinceChange = 0, holdLength = 0, maxHoldLength = 1;
    juce::AudioBuffer<float> wet;
    float dirtAmountTarget = 0.0f;
    double phase = 1.0;
    float first[2] {}, second[2] {}, held[2] {}, output[2] {};
    juce::dsp::LinkwitzRileyFilter<float> lowPass, highPass;
};

// Distance in units in the last place; 0 for equal values (also +0 and -0).
std::int64_t ulpsApart(float a, float b)
{
    if (a == b)
        return 0;
    // A NaN, or an infinity without an equal partner, gives the largest distance, so it fails
    // whatever tolerance the caller uses.
    if (! std::isfinite(a) || ! std::isfinite(b))
        return std::numeric_limits<std::int64_t>::max();
    const auto ordered = [](float x)
    {
        std::int32_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        // Negative floats have bit patterns that grow with magnitude, so they are mirrored below
        // zero: -0 maps to 0 and the smallest negative value to -1. The 64-bit type keeps the
        // difference from overflowing.
        return bits < 0 ? (std::int64_t) std::numeric_limits<std::int32_t>::min() - bits : (std::int64_t) bits;
    };
    return std::abs(ordered(a) - ordered(b));
}

struct Case
{
    double rate;
    int preparedBlock;
    int maxHostBlock; // beyond the prepared size the chains split the block
    int channels;
    int resetEvery; // host blocks between resets; 0 for none
};

// Random settings, sometimes held for several blocks so the steady paths run too.
SignalChain::Targets randomTargets(juce::Random& random, double rate)
{
    SignalChain::Targets t;
    const auto pick = [&](float low, float high)
    { return low + (high - low) * random.nextFloat(); };
    t.inputGain = random.nextInt(4) == 0 ? 1.0f : pick(0.05f, 3.0f);
    t.outputGain = pick(0.05f, 3.0f);
    // One draw in five lands exactly on 0 or 1, the ends where one of the two paths drops out.
    t.mix = random.nextInt(5) == 0 ? (float) random.nextInt(2) : pick(0.0f, 1.0f);
    t.preDelaySamples = random.nextInt(3) == 0 ? 0.0f : pick(0.0f, 0.2f) * (float) rate;
    t.lowPassHz = pick(1000.0f, std::min(20000.0f, (float) rate * 0.49f));
    t.highPassHz = pick(20.0f, 500.0f);
    t.dirtAmount = random.nextInt(3) == 0 ? 0.0f : pick(0.0f, 1.0416667f);
    return t;
}
} // namespace

TEST(SignalChainReference, BlockWiseChainMatchesFrameByFrameStages)
{
    const Case cases[] = {
        { 48000.0, 512, 512, 2, 0 },
        { 48000.0, 64, 200, 2, 0 },
        { 44100.0, 1, 3, 2, 0 },
        { 96000.0, 4096, 4096, 2, 0 },
        { 48000.0, 333, 1000, 1, 0 },
        { 8000.0, 128, 128, 2, 7 },
        { 768000.0, 256, 700, 2, 0 },
        { 22050.0, 17, 40, 2, 5 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, prepared " << c.preparedBlock << ", host blocks up to "
                                        << c.maxHostBlock << ", " << c.channels << " channels");
        // The seed depends on the case, so a failure repeats with the same settings and signal on
        // every run.
        juce::Random random((juce::int64) c.rate + c.preparedBlock);
        const auto initial = randomTargets(random, c.rate);
        SignalChain chain;
        ReferenceChain reference;
        chain.prepare(c.rate, c.preparedBlock, c.channels, initial);
        reference.prepare(c.rate, c.preparedBlock, c.channels, initial);
        EchoWetPath chainWet, referenceWet;

        const int total = std::max(40000, 40 * c.maxHostBlock);
        auto targets = initial;
        std::int64_t worst = 0;
        float peak = 0.0f;
        int block = 0;
        for (int done = 0; done < total; ++block)
        {
            const int n = std::min(total - done, 1 + random.nextInt(c.maxHostBlock));
            if (random.nextInt(4) == 0)
                targets = randomTargets(random, c.rate);
            chain.setTargets(targets);
            reference.setTargets(targets);
            // The reset follows setTargets(), so freshly drawn gains are snapped to instead of
            // ramped. With resetEvery = 7 it happens on blocks 6, 13, 20 and so on.
            if (c.resetEvery > 0 && block % c.resetEvery == c.resetEvery - 1)
            {
                chain.reset();
                reference.reset();
            }

            juce::AudioBuffer<float> ours(c.channels, n), theirs(c.channels, n);
            for (int ch = 0; ch < c.channels; ++ch)
                for (int i = 0; i < n; ++i)
                {
                    // Now and then a sample the guard must catch.
                    auto x = 0.5f * (random.nextFloat() * 2.0f - 1.0f);
                    if (random.nextInt(5000) == 0)
                        x = random.nextBool() ? std::numeric_limits<float>::quiet_NaN() : 3.0e7f;
                    ours.setSample(ch, i, x);
                    theirs.setSample(ch, i, x);
                }
            chain.process(ours.getArrayOfWritePointers(), n, chainWet);
            reference.process(theirs.getArrayOfWritePointers(), n, referenceWet);

            for (int ch = 0; ch < c.channels; ++ch)
                for (int i = 0; i < n; ++i)
                {
                    const auto a = ours.getSample(ch, i), b = theirs.getSample(ch, i);
                    ASSERT_TRUE(std::isfinite(a)) << "block " << block << " channel " << ch << " sample " << i;
                    worst = std::max(worst, ulpsApart(a, b));
                    // Measured on the reference, so that two silent outputs cannot pass as a
                    // match.
                    peak = std::max(peak, std::abs(b));
                    ASSERT_LE(ulpsApart(a, b), 4) << "block " << block << " channel " << ch << " sample " << i << ": " << a
                                                  << " instead of " << b;
                }
            done += n;
        }
        EXPECT_EQ(chainWet.pieces, referenceWet.pieces);
        EXPECT_GT(peak, 0.05f) << "the comparison must carry signal";
        // The narrowing cast loses nothing, since a distance above 4 has already ended the test.
        RecordProperty("worstUlps", (int) worst);
    }
}

TEST(SignalChainReference, NoAllocationOrLockWhileProcessing)
{
    if (! rt::hooksActive())
        GTEST_SKIP() << "allocation hooks are off in sanitizer builds";

    juce::Random random(5);
    SignalChain chain;
    chain.prepare(48000.0, 256, 2, randomTargets(random, 48000.0));
    EchoWetPath wetPath;
    juce::AudioBuffer<float> buffer(2, 700);
    // render() appends to this list inside the measured scope. Fifty blocks of at most 700 frames,
    // cut at 256, need no more than 150 entries, so the test's own vector does not allocate there.
    wetPath.pieces.reserve(1000);

    for (int block = 0; block < 50; ++block)
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 700; ++i)
                buffer.setSample(ch, i, random.nextFloat() - 0.5f);
        const auto targets = randomTargets(random, 48000.0);
        // Counting starts after the noise and the targets are made, so the count covers the
        // chain's calls and not the preparation.
        rt::RealtimeScope scope;
        chain.setTargets(targets);
        if (block % 10 == 9)
            chain.reset();
        chain.process(buffer.getArrayOfWritePointers(), 1 + random.nextInt(700), wetPath);
        EXPECT_EQ(scope.counts().total(), 0) << "block " << block;
    }
}
