#pragma once

#include <juce_dsp/juce_dsp.h>

namespace zqv
{
// Pre-delay of the wet path, up to one second. The read position is never swept
// (that would bend the pitch): a new delay is reached by a 20 ms smoothstep
// crossfade from the old tap to the new one. While the delay keeps moving, upward
// moves go in quarter-crossfade steps so a knob sweep becomes a chain of short
// fades between nearby taps. A tap is only taken once enough input has been
// written since the last reset to fill it.
//
// All channels share the taps and the crossfade. Call advance() once per frame,
// then processSample() once per channel of that frame.
class PreDelay
{
public:
    // Allocates; never call on the audio thread.
    void prepare(double sampleRate, int numChannels, float delaySamples);

    void reset() noexcept;
    void setDelay(float delaySamples) noexcept;
    void advance() noexcept;
    float processSample(int channel, float input) noexcept;

    float getCurrentDelay() const noexcept { return currentDelay; }
    float getNextDelay() const noexcept { return nextDelay; }
    int getFadeLength() const noexcept { return fadeLength; }
    int getMaxDelaySamples() const noexcept { return maxDelaySamples; }

private:
    float limitDelay(float delaySamples) const noexcept;

    juce::dsp::DelayLine<float, juce::dsp::DelayLineInterpolationTypes::Lagrange3rd> line;
    float currentDelay = 0.0f;
    float nextDelay = 0.0f;
    float targetDelay = 0.0f;
    float fade = 0.0f;
    float fadeStep = 1.0f;
    int samplesWritten = 0;
    int maxDelaySamples = 0;
    int fadePosition = 0;
    int fadeLength = 1;
    int samplesSinceChange = 0;
    int holdLength = 0;
    int maxHoldLength = 1;
};
} // namespace zqv
