#include "plugin/SignalChain.h"

#include "dsp/SmoothedTarget.h"

#include <algorithm>
#include <cmath>

namespace
{
// The one guard between the host's samples and every recursive state of the chain
// (pre-delay, convolver, Dirt, filters): with inputs bounded, no sum downstream can
// reach the float range, so one bad sample costs that sample only. Written without
// branches so the loop around it vectorises.
inline float sanitised(float x) noexcept
{
    constexpr auto limit = SignalChain::maxInputMagnitude;
    const auto held = std::min(std::max(x, -limit), limit);
    return x == x ? held : 0.0f;
}

struct MixGains
{
    float dry, wet;
};

// Equal power, the wet side lifted to sit level with the dry signal.
MixGains mixGains(float m) noexcept
{
    const auto a = m * 1.5707964f;
    return { m >= 1.0f ? 0.0f : std::cos(a), 7.0f * std::sin(a) };
}
} // namespace

void SignalChain::prepare(double newSampleRate, int maxBlockSize, int numChannels, const Targets& initial)
{
    sampleRate = newSampleRate;
    maxBlock = std::max(1, maxBlockSize);
    skippedSamples = 0;
    channels = numChannels;

    for (auto* smoother : { &inputGain, &outputGain, &mix })
        smoother->reset(sampleRate, 0.01);
    inputGain.setCurrentAndTargetValue(initial.inputGain);
    outputGain.setCurrentAndTargetValue(initial.outputGain);
    mix.setCurrentAndTargetValue(initial.mix);

    preDelay.prepare(sampleRate, channels, initial.preDelaySamples);
    if (wet.getNumChannels() != channels || wet.getNumSamples() != maxBlock)
        wet.setSize(channels, maxBlock, false, false, true);
    wet.clear();
    rampA.assign((size_t) maxBlock, 0.0f);
    rampB.assign((size_t) maxBlock, 0.0f);

    dirt.reset(sampleRate);
    dirtAmount = initial.dirtAmount;
    filters.prepare(sampleRate);
    filters.setCutoffs(initial.lowPassHz, initial.highPassHz);
    inputSilence.settle();
}

void SignalChain::setTargets(const Targets& targets) noexcept
{
    zqv::setTarget(inputGain, targets.inputGain);
    zqv::setTarget(outputGain, targets.outputGain);
    preDelay.setDelay(targets.preDelaySamples);
    zqv::setTarget(mix, targets.mix);
    filters.setCutoffs(targets.lowPassHz, targets.highPassHz);
    dirtAmount = targets.dirtAmount;
}

void SignalChain::reset() noexcept
{
    for (auto* smoother : { &inputGain, &outputGain, &mix })
        smoother->setCurrentAndTargetValue(smoother->getTargetValue());
    preDelay.reset();
    filters.reset();
    dirt.reset(sampleRate);
    inputSilence.settle();
}

void SignalChain::process(float* const* io, int numSamples, WetPath& wetPath) noexcept
{
    for (int start = 0; start < numSamples; start += maxBlock)
    {
        float* piece[2] = { io[0] + start, channels > 1 ? io[1] + start : nullptr };
        processPiece(piece, std::min(numSamples - start, maxBlock), wetPath);
    }
}

void SignalChain::processPiece(float* const* io, int n, WetPath& wetPath) noexcept
{
    dirt.setAmount(dirtAmount);
    // The host's zeros stay zeros through the input gain and guard, so they are
    // counted before it (anything else the guard may zero counts as sound).
    if (inputSilence.observe(io, channels, n) && skipSilentPiece(io, n, wetPath))
        return;
    applyInputGain(io, n);
    preDelay.process(io, wet.getArrayOfWritePointers(), channels, n);
    wetPath.render(wet, n);
    dirt.process(wet, n);
    filters.process(wet.getWritePointer(0), channels > 1 ? wet.getWritePointer(1) : nullptr, n);
    // So that a silent input rings out to exact zeros, not to a frozen 1e-35.
    dirt.settleTinyStates();
    filters.settleTinyStates();
    mixIntoOutput(io, n);
}

bool SignalChain::skipSilentPiece(float* const* io, int n, WetPath& wetPath) noexcept
{
    // The pre-delay line holds only zeros once the input before this piece has been
    // silent for its whole length; the filters and Dirt are settled at zero; the wet
    // path knows its own ring (the room, and whether a switch runs) and commits.
    if (! zqv::silenceSkippingEnabled() || inputSilence.silentSamples() - n < preDelay.samplesToClear()
        || ! filters.isSettled() || ! dirt.isSettled())
        return false;
    if (! wetPath.skipSilence(n))
        return false;

    preDelay.skipSilence(n);
    dirt.skipSilence(channels, n);
    // The ramps move on as applyInputGain and mixIntoOutput would move them.
    zqv::nextValues(inputGain, rampA.data(), n);
    zqv::nextValues(mix, rampA.data(), n);
    zqv::nextValues(outputGain, rampB.data(), n);
    // Processing would give +0.0 alone (see mixIntoOutput).
    if (! inputSilence.lastBlockAllPositiveZero())
        for (int c = 0; c < channels; ++c)
            std::fill(io[c], io[c] + n, 0.0f);
    skippedSamples += n;
    return true;
}

void SignalChain::applyInputGain(float* const* io, int n) noexcept
{
    auto* gains = rampA.data();
    if (zqv::nextValues(inputGain, gains, n))
    {
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < n; ++i)
                io[c][i] = sanitised(io[c][i] * gains[i]);
        return;
    }
    const auto g = inputGain.getTargetValue();
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < n; ++i)
            io[c][i] = sanitised(io[c][i] * g);
}

// Every sum below ends in + 0.0f: a silent output is +0.0 whatever the signs of the
// zeros inside the chain (a host's -0.0, a product with a negative coefficient), so
// a skipped block and a processed one are the same bits.
void SignalChain::mixIntoOutput(float* const* io, int n) noexcept
{
    const auto* const* w = wet.getArrayOfReadPointers();
    auto* mixes = rampA.data();
    auto* outputs = rampB.data();
    const bool mixMoves = zqv::nextValues(mix, mixes, n);
    const bool outputMoves = zqv::nextValues(outputGain, outputs, n);

    if (! mixMoves)
    {
        const auto gains = mixGains(mix.getTargetValue());
        if (! outputMoves)
        {
            const auto o = outputGain.getTargetValue();
            for (int c = 0; c < channels; ++c)
                for (int i = 0; i < n; ++i)
                    io[c][i] = o * (gains.dry * io[c][i] + gains.wet * w[c][i]) + 0.0f;
            return;
        }
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < n; ++i)
                io[c][i] = outputs[i] * (gains.dry * io[c][i] + gains.wet * w[c][i]) + 0.0f;
        return;
    }

    if (! outputMoves)
        std::fill(outputs, outputs + n, outputGain.getTargetValue());
    // sin and cos only where the mix changes.
    float gainsFor = -1.0f;
    MixGains gains {};
    for (int i = 0; i < n; ++i)
    {
        if (mixes[i] != gainsFor)
        {
            gains = mixGains(mixes[i]);
            gainsFor = mixes[i];
        }
        for (int c = 0; c < channels; ++c)
            io[c][i] = outputs[i] * (gains.dry * io[c][i] + gains.wet * w[c][i]) + 0.0f;
    }
}
