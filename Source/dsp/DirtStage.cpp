#include "dsp/DirtStage.h"

#include "dsp/DirtHold.h"
#include "dsp/SmoothedTarget.h"

#include <algorithm>
#include <cmath>

float DirtStage::amountFor(float dirtValue) noexcept
{
    const double t = juce::jlimit(0.0, 1.0, (double) dirtValue / 40.0);
    // jlimit lets a NaN through; treat it as no Dirt.
    if (! (t > 0.0))
        return 0.0f;
    return (float) (1.40625 * t / (t + 0.35));
}

void DirtStage::reset(double newSampleRate) noexcept
{
    sampleRate = newSampleRate;
    phase = 1.0;
    std::fill(std::begin(first), std::end(first), 0.0f);
    std::fill(std::begin(second), std::end(second), 0.0f);
    std::fill(std::begin(held), std::end(held), 0.0f);
    std::fill(std::begin(output), std::end(output), 0.0f);

    amount.setCurrentAndTargetValue(0.0f);
    amount.reset(newSampleRate, 0.03);
    settingsValid = false;
    recordedCount = 0;
    recordPosition = 0;
    zeroFramesRecorded = 0;
}

void DirtStage::setAmount(float target) noexcept
{
    zqv::setTarget(amount, target);
}

void DirtStage::updateSettings(float a) noexcept
{
    const auto sr = (float) sampleRate;
    const auto e = std::max(a - 0.5f, 0.0f);

    settings.holdRate = std::min(48000.0f * std::exp2(-2.0f * e - 2.0f * a), sr);
    const auto cutoff = std::min(0.4f * settings.holdRate, 0.45f * sr);
    settings.coefficient = 1.0f - std::exp(-6.2831855f * cutoff / sr);
    settings.levels = 8.0f * std::exp2(16.0f - 8.0f * a - 4.0f * e - 1.0f);
    settings.blend = std::min(4.0f * a, 1.0f);
    settings.drive = 1.0f + 31.0f * a;

    settingsAmount = a;
    settingsValid = true;
}

bool DirtStage::nextTake(double increment) noexcept
{
    const bool takeSample = phase >= 1.0;
    phase = (takeSample ? phase - 1.0 : phase) + increment;
    return takeSample;
}

float DirtStage::processFrame(int c, float x, bool takeSample) noexcept
{
    const auto k = settings.coefficient;
    first[c] = first[c] + (x - first[c]) * k;
    second[c] = second[c] + (first[c] - second[c]) * k;
    if (takeSample)
    {
        held[c] = zqv::dirthold::value(second[c], settings.drive, settings.levels);
    }
    output[c] = output[c] + (held[c] - output[c]) * k;
    return x + (output[c] - x) * settings.blend;
}

void DirtStage::runTakes(double increment, bool* takes, int count) noexcept
{
    // The hold's clock is a function of its phase alone: once the phase comes back
    // to where it started (at 44.1 and 48 kHz after every frame, at 96 kHz after two
    // while Dirt rests at 0), the rest repeats, and only the last partial cycle is run.
    constexpr int longestCycle = 8;
    const double start = phase;
    int i = 0;
    for (; i < std::min(count, longestCycle); ++i)
    {
        const bool takeSample = nextTake(increment);
        if (takes != nullptr)
            takes[i] = takeSample;
        if (phase == start)
        {
            const int period = i + 1;
            // The pattern so far, copied onto its own end: each copy doubles it.
            if (takes != nullptr && period == 1)
                std::fill(takes + 1, takes + count, takes[0]);
            else if (takes != nullptr)
                for (int have = period; have < count; have *= 2)
                    std::copy(takes, takes + std::min(have, count - have), takes + have);
            for (int k = 0; k < (count - period) % period; ++k)
                nextTake(increment);
            return;
        }
    }
    if (takes != nullptr || increment < 0.5 || increment > 1.0)
    {
        for (; i < count; ++i)
        {
            const bool takeSample = nextTake(increment);
            if (takes != nullptr)
                takes[i] = takeSample;
        }
        return;
    }
    // One addition a frame: the phase lies in [1, 2) when it takes and the increment
    // in [0.5, 1], so phase - 1 and increment - 1 are both exact, and
    // phase + (increment - 1) rounds the same sum as (phase - 1) + increment.
    const double wrapped = increment - 1.0;
    auto p = phase;
    for (; i < count; ++i)
        p += p >= 1.0 ? wrapped : increment;
    phase = p;
}

void DirtStage::recordTransparent(float* const* data, int channels, int numSamples) noexcept
{
    if (channels != recordedChannels)
        zeroFramesRecorded = 0;
    if (recordedCount > 0 && channels != recordedChannels)
        replayRecorded();
    if (recordedCount == 0)
    {
        recordedChannels = channels;
        recordedSettings = settings;
    }

    const auto increment = (double) settings.holdRate / sampleRate;
    // Only the last recordedFrames frames can matter; the phase still runs over all.
    const int skipped = std::max(0, numSamples - recordedFrames);
    runTakes(increment, nullptr, skipped);
    for (int i = skipped; i < numSamples;)
    {
        const int run = std::min(numSamples - i, recordedFrames - recordPosition);
        // Zeros over a record that holds only zeros change nothing.
        for (int c = 0; c < channels && (data != nullptr || zeroFramesRecorded < recordedFrames); ++c)
        {
            if (data != nullptr)
                std::copy(data[c] + i, data[c] + i + run, recordedInput[c] + recordPosition);
            else
                std::fill(recordedInput[c] + recordPosition, recordedInput[c] + recordPosition + run, 0.0f);
        }
        zeroFramesRecorded = data != nullptr ? 0 : std::min(zeroFramesRecorded + run, recordedFrames);
        runTakes(increment, recordedTakes + recordPosition, run);
        recordPosition = (recordPosition + run) % recordedFrames;
        i += run;
    }
    recordedCount = std::min(recordedCount + numSamples, recordedFrames + 1);
}

void DirtStage::replayRecorded() noexcept
{
    if (recordedCount == 0)
        return;
    // Within the record the replay starts from the very state the rest began with;
    // beyond it, from that state anyway, which the frames replayed wash out.
    const int count = std::min(recordedCount, recordedFrames);
    const auto kept = settings;
    settings = recordedSettings;
    auto at = (recordPosition - count + recordedFrames) % recordedFrames;
    for (int i = 0; i < count; ++i)
    {
        for (int c = 0; c < recordedChannels; ++c)
            processFrame(c, recordedInput[c][at], recordedTakes[at]);
        at = at + 1 == recordedFrames ? 0 : at + 1;
    }
    settings = kept;
    recordedCount = 0;
}

void DirtStage::process(juce::AudioBuffer<float>& wet, int numSamples) noexcept
{
    const int channels = std::min(wet.getNumChannels(), 2);
    numSamples = std::min(numSamples, wet.getNumSamples());
    float* data[2] = { nullptr, nullptr };
    for (int c = 0; c < channels; ++c)
        data[c] = wet.getWritePointer(c);

    int i = 0;
    // While the amount moves, the settings follow it sample by sample.
    if (amount.isSmoothing())
        replayRecorded();
    for (; i < numSamples && amount.isSmoothing(); ++i)
    {
        const auto a = amount.getNextValue();
        if (! settingsValid || a != settingsAmount)
            updateSettings(a);
        const bool takeSample = nextTake((double) settings.holdRate / sampleRate);
        for (int c = 0; c < channels; ++c)
            data[c][i] = processFrame(c, data[c][i], takeSample);
    }
    if (i == numSamples)
        return;

    // At rest: one set of settings for the rest of the block.
    const auto a = amount.getTargetValue();
    if (! settingsValid || a != settingsAmount)
        updateSettings(a);
    for (int c = 0; c < channels; ++c)
        data[c] += i;
    numSamples -= i;

    if (settings.blend == 0.0f)
    {
        recordTransparent(data, channels, numSamples);
        return;
    }

    replayRecorded();
    if (channels == 2)
        processSteady<2>(data, numSamples);
    else if (channels == 1)
        processSteady<1>(data, numSamples);
}

void DirtStage::settleTinyStates() noexcept
{
    // Far below anything audible (-600 dBFS), far above where a decay step underflows.
    constexpr float tiny = 1.0e-30f;
    for (auto* state : { first, second, held, output })
        for (int c = 0; c < 2; ++c)
            if (std::abs(state[c]) < tiny)
                state[c] = 0.0f;
}

bool DirtStage::isSettled() const noexcept
{
    if (amount.isSmoothing())
        return false;
    if (amount.getTargetValue() == 0.0f)
        return true;
    // A record waiting to be replayed would set the state moving again.
    if (recordedCount > 0)
        return false;
    for (const auto* state : { first, second, held, output })
        for (int c = 0; c < 2; ++c)
            if (state[c] != 0.0f)
                return false;
    return true;
}

void DirtStage::skipSilence(int channels, int numSamples) noexcept
{
    const auto a = amount.getTargetValue();
    if (! settingsValid || a != settingsAmount)
        updateSettings(a);
    if (settings.blend == 0.0f)
    {
        // Transparent: the silent frames are recorded as process() records them.
        recordTransparent(nullptr, std::min(channels, 2), numSamples);
        return;
    }
    // Every state is zero and stays zero: only the hold's clock runs on.
    runTakes((double) settings.holdRate / sampleRate, nullptr, numSamples);
}

template <std::size_t channels>
void DirtStage::processSteady(float* const* data, int numSamples) noexcept
{
    // processFrame's arithmetic in three passes over each chunk, so the hold (taken
    // at irregular frames) sits on no recursion and behind no branch: the smoothing
    // filters and the takes; the held values, all of a channel's takes at once; the
    // output filter and the blend.
    constexpr int chunk = 256;
    const auto s = settings;
    const auto increment = (double) s.holdRate / sampleRate;
    auto p = phase;
    float f[channels], q[channels], h[channels], o[channels];
    for (std::size_t c = 0; c < channels; ++c)
    {
        f[c] = first[c];
        q[c] = second[c];
        h[c] = held[c];
        o[c] = output[c];
    }

    float takenInput[channels][chunk + 1];
    float heldAfter[channels][chunk + 1]; // [0]: the value held before the chunk
    int takesSoFar[chunk];

    for (int start = 0; start < numSamples; start += chunk)
    {
        const int m = std::min(chunk, numSamples - start);
        int takes = 0;
        for (int j = 0; j < m; ++j)
        {
            const bool takeSample = p >= 1.0;
            p = (takeSample ? p - 1.0 : p) + increment;
            for (std::size_t c = 0; c < channels; ++c)
            {
                const auto x = data[c][start + j];
                f[c] = f[c] + (x - f[c]) * s.coefficient;
                q[c] = q[c] + (f[c] - q[c]) * s.coefficient;
                takenInput[c][takes] = q[c]; // kept only when this frame takes
            }
            takes += takeSample ? 1 : 0;
            takesSoFar[j] = takes;
        }

        for (std::size_t c = 0; c < channels; ++c)
        {
            heldAfter[c][0] = h[c];
            zqv::dirthold::values(takenInput[c], heldAfter[c] + 1, takes, s.drive, s.levels);
            h[c] = heldAfter[c][takes];
        }

        // Both channels in one loop: their recursions overlap.
        for (int j = 0; j < m; ++j)
        {
            for (std::size_t c = 0; c < channels; ++c)
            {
                auto& d = data[c][start + j];
                o[c] = o[c] + (heldAfter[c][takesSoFar[j]] - o[c]) * s.coefficient;
                d = d + (o[c] - d) * s.blend;
            }
        }
    }

    phase = p;
    for (std::size_t c = 0; c < channels; ++c)
    {
        first[c] = f[c];
        second[c] = q[c];
        held[c] = h[c];
        output[c] = o[c];
    }
}
