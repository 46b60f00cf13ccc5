#pragma once

#include "dsp/FloatCompare.h"

#include <juce_audio_basics/juce_audio_basics.h>

namespace zqv
{
// JUCE 7's smoother restarts its ramp for a target that differs in the last bit
// only; a target within float tolerance of the present one keeps the ramp as it is.
inline void setTarget(juce::LinearSmoothedValue<float>& smoother, float target) noexcept
{
    if (! approximatelyEqual(smoother.getTargetValue(), target))
        smoother.setTargetValue(target);
}

// The next numSamples values, as that many getNextValue() calls give them, into
// values. Returns false and writes nothing when the smoother is at rest: then every
// value is its target, and a block can use that one number.
inline bool nextValues(juce::LinearSmoothedValue<float>& smoother, float* values, int numSamples) noexcept
{
    if (! smoother.isSmoothing())
        return false;
    for (int i = 0; i < numSamples; ++i)
        values[i] = smoother.getNextValue();
    return true;
}
} // namespace zqv
