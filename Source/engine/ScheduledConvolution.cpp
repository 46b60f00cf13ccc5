#include "engine/ScheduledConvolution.h"

#include "dsp/FloatCompare.h"
#include "engine/ImpulseResampler.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zqv
{
namespace
{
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

    if (isUsableRate(irSampleRate) && isUsableRate(spec.sampleRate)
        && ! approximatelyEqual(spec.sampleRate, irSampleRate))
        ir = ImpulseResampler::convert(std::move(ir), irSampleRate, spec.sampleRate);
    loadAtHostRate(ir, spec);
}

void ScheduledConvolution::loadAtHostRate(const juce::AudioBuffer<float>& ir, const juce::dsp::ProcessSpec& spec)
{
    jassert(spec.numChannels >= 1 && spec.numChannels <= 2);
    if (ir.getNumChannels() == 0 || ir.getNumSamples() == 0)
    {
        load(juce::AudioBuffer<float>(), spec.sampleRate, spec); // silence
        return;
    }

    const auto channels = (int) juce::jlimit<juce::uint32>(1, conv::Convolver::maxChannels, spec.numChannels);
    // Four channels are true stereo for a stereo host. A mono host hears the left
    // to left path alone: its one channel is the left side, and the cross paths
    // would add the right input's response to a signal that has no right input.
    auto responseChannels = ir.getNumChannels();
    if (responseChannels == conv::Convolver::trueStereoResponses && channels == 1)
        responseChannels = 1;
    core.load(ir.getArrayOfReadPointers(), responseChannels, ir.getNumSamples(), channels);
}

void ScheduledConvolution::reserve(int maxLength, int channels, bool trueStereo)
{
    core.reserve(maxLength, juce::jlimit(1, conv::Convolver::maxChannels, channels), trueStereo);
}

bool ScheduledConvolution::seed(const float* const* recent, int channels, int available, std::int64_t samples) noexcept
{
    return core.seed(recent, channels, available, samples);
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
