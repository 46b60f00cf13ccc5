#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

namespace zqv
{
// The impulse responses embedded in the plug-in, by IR index (0..15).
constexpr int impulseCount = 16;

// Opens embedded impulse response irIndex (0..15) as a decoded stream over the
// embedded bytes.
std::unique_ptr<juce::AudioFormatReader> readerFor(int irIndex);

// The longest embedded impulse response in seconds.
double longestImpulseSeconds();

// What the chain after the convolver may still ring beyond a room (its filters and
// Dirt), counted into every reported tail.
inline constexpr double tailMarginSeconds = 2.0;

// The longest embedded impulse response in seconds, plus the margin.
double maxTailSeconds();
} // namespace zqv
