#include "ScheduledConvolution.h"

#include <cmath>
#include <limits>

// Interim implementation: the whole IR runs through the framework convolution.
// The scheduled tiers replace this.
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

ScheduledConvolution::Tier::Tier(const float*, int length, int blockSize_, int phase_)
    : blockSize(blockSize_), spectrumSize(2 * blockSize_ + 2),
      numPartitions((int) (((unsigned) length + (unsigned) blockSize_ - 1u) / (unsigned) blockSize_)),
      phase(phase_), deadline(blockSize_ - blockSize_ / 8), fft(juce::roundToInt(std::log2(2 * blockSize_)))
{
}

void ScheduledConvolution::Tier::process(const float*, float*, int) noexcept {}
void ScheduledConvolution::Tier::reset() noexcept {}

ScheduledConvolution::ScheduledConvolution() : head(juce::dsp::Convolution::NonUniform { 128 }) {}
ScheduledConvolution::~ScheduledConvolution() = default;

void ScheduledConvolution::load(juce::AudioBuffer<float>&& ir, double irSampleRate, const juce::dsp::ProcessSpec& spec)
{
    head.loadImpulseResponse(std::move(ir), irSampleRate, juce::dsp::Convolution::Stereo::yes,
                             juce::dsp::Convolution::Trim::no, juce::dsp::Convolution::Normalise::no);
    head.prepare(spec);
    tailSum.setSize((int) spec.numChannels, (int) spec.maximumBlockSize);
}

void ScheduledConvolution::process(juce::dsp::AudioBlock<float> block) noexcept
{
    juce::dsp::ProcessContextReplacing<float> context(block);
    head.process(context);
}

void ScheduledConvolution::reset() noexcept
{
    head.reset();
}
} // namespace zqv
