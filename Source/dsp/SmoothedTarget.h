#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace zqv
{
// Float equality with a tolerance: within the smallest normal float or within
// epsilon times the larger magnitude; non-finite values only equal themselves.
inline bool closeEnough(float a, float b) noexcept
{
    if (! (std::isfinite(a) && std::isfinite(b)))
        return a == b;
    const auto difference = std::abs(a - b);
    return difference <= std::numeric_limits<float>::min()
        || difference <= std::numeric_limits<float>::epsilon() * std::max(std::abs(a), std::abs(b));
}

// JUCE 7's smoother restarts its ramp for a target that differs in the last bit
// only; a target within float tolerance of the present one keeps the ramp as it is.
inline void setTarget(juce::LinearSmoothedValue<float>& smoother, float target) noexcept
{
    if (! closeEnough(smoother.getTargetValue(), target))
        smoother.setTargetValue(target);
}
} // namespace zqv
