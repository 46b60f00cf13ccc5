#include "ScheduledConvolution.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zqv
{
bool approximatelyEqual(double a, double b) noexcept
{
    if (! (std::isfinite(a) && std::isfinite(b)))
        return a == b;
    const auto diff = std::abs(a - b);
    return diff <= std::numeric_limits<double>::min()
        || diff <= std::numeric_limits<double>::epsilon() * std::max(std::abs(a), std::abs(b));
}

namespace
{
// Resamples every channel to the host rate; the gain keeps the energy per second
// of the response as it was at the recorded rate.
juce::AudioBuffer<float> resampled(juce::AudioBuffer<float>& ir, double irSampleRate, double hostSampleRate)
{
    const auto ratio = irSampleRate / hostSampleRate;
    const auto newLength = std::max(1, juce::roundToInt((double) ir.getNumSamples() / ratio));

    juce::AudioBuffer<float> result(ir.getNumChannels(), newLength);
    juce::MemoryAudioSource memory(ir, false, false);
    juce::ResamplingAudioSource resampler(&memory, false, ir.getNumChannels());
    resampler.setResamplingRatio(std::max(0.0, ratio));
    resampler.prepareToPlay(newLength, irSampleRate);
    resampler.getNextAudioBlock(juce::AudioSourceChannelInfo(&result, 0, newLength));
    result.applyGain((float) ratio);
    return result;
}

bool isUsableRate(double rate) noexcept
{
    return std::isfinite(rate) && rate > 0.0;
}
} // namespace

//==============================================================================
ScheduledConvolution::ScheduledConvolution() = default;
ScheduledConvolution::~ScheduledConvolution() = default;

void ScheduledConvolution::load(juce::AudioBuffer<float>&& ir, double irSampleRate, const juce::dsp::ProcessSpec& spec)
{
    jassert(spec.numChannels >= 1 && spec.numChannels <= 2);

    // An empty response convolves to silence.
    if (ir.getNumChannels() == 0 || ir.getNumSamples() == 0)
    {
        ir.setSize(1, 1);
        ir.clear();
    }

    if (isUsableRate(irSampleRate) && isUsableRate(spec.sampleRate) && ! approximatelyEqual(spec.sampleRate, irSampleRate))
        ir = resampled(ir, irSampleRate, spec.sampleRate);

    const auto channels = (int) juce::jlimit<juce::uint32>(1, conv::Convolver::maxChannels, spec.numChannels);
    core.load(ir.getArrayOfReadPointers(), ir.getNumChannels(), ir.getNumSamples(), channels);
}

void ScheduledConvolution::process(juce::dsp::AudioBlock<float> block) noexcept
{
    float* channels[conv::Convolver::maxChannels] {};
    const auto numChannels = std::min((int) block.getNumChannels(), core.channels());
    for (int c = 0; c < numChannels; ++c)
        channels[c] = block.getChannelPointer((size_t) c);
    core.process(channels, channels, numChannels, (int) block.getNumSamples());
}

void ScheduledConvolution::reset() noexcept
{
    core.reset();
}
} // namespace zqv
