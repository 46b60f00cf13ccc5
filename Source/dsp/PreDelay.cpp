#include "dsp/PreDelay.h"

#include <algorithm>
#include <cmath>

namespace zqv
{
void PreDelay::prepare(double sampleRate, int numChannels, float delaySamples)
{
    // Four samples of headroom for the Lagrange reader's neighbours.
    maxDelaySamples = (int) sampleRate + 4;
    line.setMaximumDelayInSamples(maxDelaySamples);
    line.prepare({ sampleRate, 1u, (juce::uint32) std::max(1, numChannels) });

    // Round half to even, like the default floating-point rounding mode.
    fadeLength = std::max(1, (int) std::nearbyint(0.02 * sampleRate));
    fadeStep = 1.0f / (float) fadeLength;
    maxHoldLength = 10 * fadeLength;

    targetDelay = limitDelay(delaySamples);
    reset();
}

void PreDelay::reset() noexcept
{
    line.reset();
    currentDelay = nextDelay = targetDelay;
    holdLength = 0;
    fadePosition = 0;
    samplesWritten = 0;
    fade = 0.0f;
    // The first change after a reset counts as isolated.
    samplesSinceChange = maxHoldLength;
}

float PreDelay::limitDelay(float delaySamples) const noexcept
{
    // A tap beyond the line could never be filled, so it would never be taken.
    if (! (delaySamples > 0.0f))
        return 0.0f;
    return std::min(delaySamples, (float) maxDelaySamples);
}

void PreDelay::setDelay(float delaySamples) noexcept
{
    const auto d = limitDelay(delaySamples);
    if (d == targetDelay)
        return;

    if (samplesSinceChange < maxHoldLength)
        holdLength = std::max(holdLength, std::clamp(2 * samplesSinceChange, fadeLength, maxHoldLength));
    else
        holdLength = 0;

    samplesSinceChange = 0;
    targetDelay = d;
}

void PreDelay::advance() noexcept
{
    if (samplesSinceChange < maxHoldLength)
        ++samplesSinceChange;

    if (fadePosition == 0 && targetDelay != currentDelay)
    {
        auto candidate = targetDelay;
        const auto quarterStep = 0.25f * (float) fadeLength;
        if (samplesSinceChange < holdLength && targetDelay > currentDelay + quarterStep)
            candidate = currentDelay + quarterStep;

        if (candidate <= (float) samplesWritten)
            nextDelay = candidate;
    }

    if (samplesWritten < maxDelaySamples)
        ++samplesWritten;

    if (currentDelay != nextDelay)
    {
        ++fadePosition;
        if (fadePosition == fadeLength)
        {
            currentDelay = nextDelay;
            fadePosition = 0;
        }
        else
        {
            const auto p = (float) fadePosition * fadeStep;
            fade = p * p * (3.0f - 2.0f * p);
        }
    }
}

float PreDelay::processSample(int channel, float input) noexcept
{
    line.pushSample(channel, input);

    if (fadePosition != 0)
    {
        const auto a = line.popSample(channel, currentDelay, false);
        const auto b = line.popSample(channel, nextDelay, true);
        return a + (b - a) * fade;
    }
    return line.popSample(channel, currentDelay, true);
}
} // namespace zqv
