#pragma once

#include "engine/ConvertedImpulseCache.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <optional>

namespace zqv
{
// An impulse response ready to load into a convolver, at its own sample rate.
struct PreparedImpulse
{
    juce::AudioBuffer<float> samples;
    double sampleRate = 0.0;
};

// The level every room is brought to: the square root of the energy its loudest
// output carries for a unit impulse.
inline constexpr double normalisedImpulseLevel = 0.125;

// Scales decoded so its loudest channel carries an energy of 0.125^2 (a near-silent
// response keeps its level), then keeps decay percent of it and fades the cut end
// with a raised cosine of at most 10 ms and 5 % of what is kept. A decay of 100 or
// more keeps it whole; one that keeps no sample (0, negative, NaN) leaves a single
// silent sample.
juce::AudioBuffer<float> prepareImpulse(juce::AudioBuffer<float> decoded, double sampleRate, float decay);

// Keeps decay percent of a response that had sourceLength samples at sourceRate and
// is now at hostRate (the same rate when it was not converted): the cut lands where
// that many source samples end, faded as prepareImpulse does, over the same time.
juce::AudioBuffer<float> shortenForDecay(juce::AudioBuffer<float> ir, int sourceLength, double sourceRate,
                                         double hostRate, float decay);

// Embedded impulse response irIndex decoded and normalised at its own rate; nothing
// when it cannot be opened or decoded.
std::optional<ConvertedImpulseCache::Source> normalisedImpulse(int irIndex);

// The embedded impulse responses at every host rate in use, shared by all engines.
ConvertedImpulseCache& impulseCache();

// Decodes embedded impulse response irIndex (0..15) and prepares it for decay;
// nothing when it cannot be opened or decoded.
std::optional<PreparedImpulse> loadImpulse(int irIndex, float decay);
} // namespace zqv
