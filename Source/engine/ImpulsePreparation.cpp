#include "engine/ImpulsePreparation.h"

#include "convolution/AlignedBuffer.h"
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
    const float gain = (length == 0 || maxEnergy < 1e-8) ? 1.0f : (float) (normalisedImpulseLevel / std::sqrt(maxEnergy));
    ir.applyGain(gain);
}

// Keeps `kept` samples (at least one; none kept leaves one silent sample) and fades
// the cut end with a raised cosine of at most 10 ms and 5 % of what is kept.
void cutAndFade(juce::AudioBuffer<float>& ir, int kept, double sampleRate)
{
    const auto channels = ir.getNumChannels();
    if (kept <= 0)
    {
        ir.setSize(channels, 1, false, false, false);
        ir.clear();
        return;
    }
    if (kept >= ir.getNumSamples())
        return;

    const auto newLength = kept;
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

// Source samples kept for decay percent of sourceLength. Requests hold 0..100;
// anything else (NaN, huge, negative) is clamped here rather than converted to
// int out of range.
int keptSourceSamples(int sourceLength, float decay)
{
    const auto keep = (double) decay * (double) sourceLength / 100.0;
    return keep >= (double) sourceLength ? sourceLength : (keep > 0.0 ? (int) keep : 0);
}
} // namespace

juce::AudioBuffer<float> prepareImpulse(juce::AudioBuffer<float> decoded, double sampleRate, float decay)
{
    normalise(decoded);
    const auto length = decoded.getNumSamples();
    return shortenForDecay(std::move(decoded), length, sampleRate, sampleRate, decay);
}

juce::AudioBuffer<float> shortenForDecay(juce::AudioBuffer<float> ir, int sourceLength, double sourceRate,
                                         double hostRate, float decay)
{
    const auto kept = keptSourceSamples(sourceLength, decay);
    if (kept > 0 && kept >= sourceLength)
        return ir;
    // A rate the response was not converted to (the same, or unusable: zero, NaN)
    // cuts by the source's own rule.
    if (kept <= 0 || ! needsConversion(sourceRate, hostRate))
    {
        cutAndFade(ir, kept, sourceRate);
        return ir;
    }
    cutAndFade(ir, std::min(ir.getNumSamples(), resampledLength(kept, sourceRate, hostRate)), hostRate);
    return ir;
}

std::optional<ConvertedImpulseCache::Source> normalisedImpulse(int irIndex)
{
    auto reader = readerFor(irIndex);
    if (reader == nullptr)
        return std::nullopt;

    const auto length = (int) reader->lengthInSamples;
    juce::AudioBuffer<float> decoded((int) reader->numChannels, length);
    // Decoded a chunk at a time, so an interrupted builder gives up within one.
    for (int from = 0; from < length; from += (int) conv::interruptChunk)
    {
        if (conv::interruptRequested())
            throw conv::WorkInterrupted();
        if (! reader->read(&decoded, from, std::min((int) conv::interruptChunk, length - from), from, true, true))
            return std::nullopt;
    }
    normalise(decoded);
    return ConvertedImpulseCache::Source { std::move(decoded), reader->sampleRate };
}

ConvertedImpulseCache& impulseCache()
{
    // Never destroyed: an engine's builder thread may still be converting while the
    // process exits (a host or a program that ends with instances alive), and it
    // must not find the cache gone. The memory is reclaimed with the process.
    static auto* cache = new ConvertedImpulseCache(normalisedImpulse);
    return *cache;
}

std::optional<PreparedImpulse> loadImpulse(int irIndex, float decay)
{
    auto source = normalisedImpulse(irIndex);
    if (! source)
        return std::nullopt;

    const auto length = source->samples.getNumSamples();
    const auto rate = source->sampleRate;
    return PreparedImpulse { shortenForDecay(std::move(source->samples), length, rate, rate, decay), rate };
}
} // namespace zqv
