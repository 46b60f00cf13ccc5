// Source/dsp: small signal-processing parts with no knowledge of the plug-in: the
// Dirt stage, the pre-delay, smoothed targets and the float comparison. They stand
// alone: a file here includes only other dsp/ files, the framework and the standard
// library, so engine/ and plugin/ can use any of them.
#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstddef>

// Lo-fi colour for the wet path: one amount drives a two-pole smoothing low-pass,
// a level-compensated tanh drive, a sample-and-hold, a coarser amplitude grid and
// the blend between clean and processed signal. At amount 0 it is transparent.
// Allocates nothing; channels 0 and 1 have their own state, wider buffers keep
// their further channels untouched.
//
// At amount 0 the output is the input, but the state keeps following it so a later
// rise starts from where it would be. While the amount rests at 0 the stage only
// records the last input frames and when the hold takes; when the amount moves again
// it replays them: the state forgets its past within far fewer frames than it keeps,
// so the replay ends where continuous tracking would have.
class DirtStage
{
public:
    // Amount target for a Dirt parameter value s on its 0..40 scale.
    static float amountFor(float dirtValue) noexcept;

    // Clears the state; the amount restarts from 0 and later moves over 30 ms.
    void reset(double newSampleRate) noexcept;

    void setAmount(float target) noexcept;

    // Processes samples 0..numSamples-1 of every channel in place.
    void process(juce::AudioBuffer<float>& wet, int numSamples) noexcept;

    float getCurrentAmount() const noexcept { return amount.getCurrentValue(); }

    // Sets states too small to matter to exact zero: with denormals flushed, a state
    // whose decay step underflows would otherwise stay where it is forever.
    void settleTinyStates() noexcept;

    // True when process() would turn a silent block into a silent one and skipSilence
    // can stand for it: the amount rests, and either it rests at 0 (the stage is
    // transparent) or every state is exactly zero.
    bool isSettled() const noexcept;

    // process() over numSamples silent frames of that many channels, cheaply; only
    // when isSettled().
    void skipSilence(int channels, int numSamples) noexcept;

    // Where the hold's clock stands: tests hold skipSilence against process().
    double getHoldPhase() const noexcept { return phase; }

private:
    struct Settings
    {
        float holdRate = 0.0f;
        float coefficient = 0.0f;
        float levels = 1.0f;
        float blend = 0.0f;
        float drive = 1.0f;
    };

    // The per-sample settings only change while the amount moves, so they are
    // recomputed for a new amount only.
    void updateSettings(float a) noexcept;

    // One frame of the full stage; returns the output for input x on channel c.
    float processFrame(int c, float x, bool takeSample) noexcept;
    bool nextTake(double increment) noexcept;
    // count nextTake() calls, their results into takes (when not null).
    void runTakes(double increment, bool* takes, int count) noexcept;
    template <std::size_t channels>
    void processSteady(float* const* data, int numSamples) noexcept;
    // data null: that many zeros a channel.
    void recordTransparent(float* const* data, int channels, int numSamples) noexcept;
    void replayRecorded() noexcept;

    // Frames recorded while the amount rests at 0: enough for the slowest state (at
    // 768 kHz) to forget where it started by far more than a float can hold.
    static constexpr int recordedFrames = 1024;

    double sampleRate = 48000.0;
    double phase = 1.0;
    float first[2] {};
    float second[2] {};
    float held[2] {};
    float output[2] {};
    juce::LinearSmoothedValue<float> amount { 0.0f };

    Settings settings;
    float settingsAmount = 0.0f;
    bool settingsValid = false;

    // The counters before the record itself, on the same memory pages as the
    // state: a skipped block touches only those.
    int recordPosition = 0;
    int recordedCount = 0; // frames recorded since the amount came to rest at 0
    int recordedChannels = 0;
    int zeroFramesRecorded = 0; // of the record, by silence skipped since the last real input
    Settings recordedSettings;
    float recordedInput[2][recordedFrames] {};
    bool recordedTakes[recordedFrames] {};
};
