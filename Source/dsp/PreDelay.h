#pragma once

#include <vector>

namespace zqv
{
// Pre-delay of the wet path, up to one second. The read position is never swept
// (that would bend the pitch): a new delay is reached by a 20 ms smoothstep
// crossfade from the old tap to the new one. While the delay keeps moving, upward
// moves go in quarter-crossfade steps so a knob sweep becomes a chain of short
// fades between nearby taps. A tap is only taken once enough input has been
// written since the last reset to fill it.
//
// Taps read with third-order Lagrange interpolation, with the arithmetic of
// juce::dsp::DelayLine<float, Lagrange3rd>. All channels share the taps and the
// crossfade. Either process() whole blocks, or per frame call advance() once, then
// processSample() once per channel; both give the same samples.
class PreDelay
{
public:
    // Allocates; never call on the audio thread.
    void prepare(double sampleRate, int numChannels, float delaySamples);

    void reset() noexcept;
    void setDelay(float delaySamples) noexcept;

    // numSamples frames from input to output (which may be the same arrays). While no
    // crossfade runs, each tap is read for the whole block at once.
    void process(const float* const* input, float* const* output, int numChannels, int numSamples) noexcept;

    // Stands for process() over numSamples frames of silence once the line holds
    // nothing but zeros (see samplesToClear()): the output is zero, and the position
    // and any crossfade move on exactly as process() would move them.
    void skipSilence(int numSamples) noexcept;

    // Silent input frames after which every sample in the line is zero.
    int samplesToClear() const noexcept { return capacity; }

    void advance() noexcept;
    float processSample(int channel, float input) noexcept;

    float getCurrentDelay() const noexcept { return currentDelay; }
    float getNextDelay() const noexcept { return nextDelay; }
    int getFadeLength() const noexcept { return fadeLength; }
    int getMaxDelaySamples() const noexcept { return maxDelaySamples; }

private:
    // One read position: the interpolator's integer offset and its four weights.
    struct Tap
    {
        int offset = 0;
        float frac = 0.0f, c1 = 1.0f, c2 = 0.0f, c3 = 0.0f, c4 = 0.0f;
    };

    // Frames read at once; the line keeps this much beyond the longest tap, and a
    // copy of its first frames past its end so any read of a chunk is contiguous.
    static constexpr int chunk = 256;

    float limitDelay(float delaySamples) const noexcept;
    Tap tapFor(float delay) const noexcept;
    void stepFrame() noexcept;
    bool steady() const noexcept;
    // The counters a frame-by-frame run of `run` steady frames would leave.
    void countSteadyRun(int run) noexcept;
    void write(int channel, int position, const float* samples, int count) noexcept;
    // The four samples a tap reads for the frame at position, oldest first.
    const float* window(int channel, int position, const Tap& tap) const noexcept;
    float read(int channel, int position, const Tap& tap) const noexcept;

    std::vector<float> line; // channels x (capacity + chunk + 3)
    int channels = 0;
    int capacity = 1;
    int stride = 1;
    int position = 0; // where the frame in progress is written

    Tap currentTap, nextTap;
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
