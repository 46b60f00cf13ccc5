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
} // namespace zqv
