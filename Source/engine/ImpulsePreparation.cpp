#include "engine/ImpulsePreparation.h"

#include "engine/ImpulseCatalogue.h"

#include <algorithm>
#include <cmath>

namespace zqv
{
namespace
{
void normalise(juce::AudioBuffer<float>& ir)
{
    const auto length = ir.getNumSamples();
    double maxEnergy = 0.0;
    for (int ch = 0; ch < ir.getNumChannels(); ++ch)
    {
        double sum = 0.0;
        const auto* data = ir.getReadPointer(ch);
        for (int i = 0; i < length; ++i)
            sum += (double) data[i] * (double) data[i];
        maxEnergy = std::max(maxEnergy, sum);
    }
    const float gain = (length == 0 || maxEnergy < 1e-8) ? 1.0f : (float) (0.125 / std::sqrt(maxEnergy));
    ir.applyGain(gain);
}

void shortenByDecay(juce::AudioBuffer<float>& ir, double sampleRate, float decay)
{
    const auto channels = ir.getNumChannels();
    const auto length = ir.getNumSamples();
    // Requests hold 0..100; anything else (NaN, huge, negative) is clamped here
    // rather than converted to int out of range.
    const auto keep = (double) decay * (double) length / 100.0;
    const auto newLength = keep >= (double) length ? length : (keep > 0.0 ? (int) keep : 0);

    if (newLength <= 0)
    {
        ir.setSize(channels, 1, false, false, false);
        ir.clear();
        return;
    }
    if (newLength == length)
        return;

    ir.setSize(channels, newLength, true, false, false);
    auto fadeLength = (int) std::min(0.01 * sampleRate, 0.05 * newLength);
    if (fadeLength < 2)
        fadeLength = 1;
    for (int i = newLength - fadeLength; i < newLength; ++i)
    {
        const auto g = (float) (0.5 - 0.5 * std::cos((double) (newLength - 1 - i) / (double) fadeLength * juce::MathConstants<double>::pi));
        for (int ch = 0; ch < channels; ++ch)
            ir.getWritePointer(ch)[i] *= g;
    }
}
} // namespace

juce::AudioBuffer<float> prepareImpulse(juce::AudioBuffer<float> decoded, double sampleRate, float decay)
{
    normalise(decoded);
    shortenByDecay(decoded, sampleRate, decay);
    return decoded;
}

std::optional<PreparedImpulse> loadImpulse(int irIndex, float decay)
{
    auto reader = readerFor(irIndex);
    if (reader == nullptr)
        return std::nullopt;

    const auto length = (int) reader->lengthInSamples;
    juce::AudioBuffer<float> decoded((int) reader->numChannels, length);
    if (! reader->read(&decoded, 0, length, 0, true, true))
        return std::nullopt;

    return PreparedImpulse { prepareImpulse(std::move(decoded), reader->sampleRate, decay), reader->sampleRate };
}
} // namespace zqv
