#pragma once

#include "dsp/DirtStage.h"
#include "dsp/LinkwitzRileyCascade.h"
#include "dsp/PreDelay.h"
#include "dsp/SilenceTracker.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <vector>

// The processing around the reverb, a stage at a time over each block: input gain
// and the guard against non-finite or huge samples, pre-delay, the wet path
// (convolution, handed in by the caller), Dirt, the low- and high-pass, the
// equal-power mix and the output gain. Gains and mix are computed sample by sample
// only while they ramp. The result is the same, sample for sample, as running the
// stages one frame at a time.
class SignalChain
{
public:
    // The settings of the chain as the parameters give them, already converted.
    struct Targets
    {
        float inputGain = 1.0f;
        float outputGain = 1.0f;
        float mix = 0.0f; // 0..1
        float preDelaySamples = 0.0f;
        float lowPassHz = 20000.0f; // within (0, rate / 2)
        float highPassHz = 20.0f;
        float dirtAmount = 0.0f;
    };

    // What turns the pre-delayed input into the reverb, in place.
    struct WetPath
    {
        virtual ~WetPath() = default;
        virtual void render(juce::AudioBuffer<float>& wet, int numSamples) = 0;
        // For numSamples of silence on every channel: true when the path has taken
        // them as render would and its output would be exactly zeros, at a fraction
        // of the cost; false when it did nothing (the block is then rendered).
        virtual bool skipSilence(int numSamples)
        {
            juce::ignoreUnused(numSamples);
            return false;
        }
    };

    // Input samples beyond this magnitude (+120 dB over full scale) are held at it
    // and NaN becomes 0, so nothing a host sends can overflow or poison the chain.
    static constexpr float maxInputMagnitude = 1.0e6f;

    // Allocates; the chain starts settled at `initial`.
    void prepare(double sampleRate, int maxBlockSize, int channels, const Targets& initial);

    // New targets for the coming block: gains and mix ramp over 10 ms, Dirt over 30 ms.
    void setTargets(const Targets& targets) noexcept;

    // Ramps jump to their targets and every state is cleared.
    void reset() noexcept;

    // numSamples of each of the prepared channels, in place, in pieces of at most
    // the prepared block size.
    void process(float* const* io, int numSamples, WetPath& wetPath) noexcept;

    int getNumChannels() const noexcept { return channels; }

    // Samples of silence whose work was skipped since prepare: for tests and
    // benchmarks, which check that skipping happens where it should.
    std::int64_t getSkippedSamples() const noexcept { return skippedSamples; }

private:
    void processPiece(float* const* io, int n, WetPath& wetPath) noexcept;
    // A silent piece once nothing downstream can ring: zeros out, every stage moved
    // on as processing would move it. False (nothing done) while anything still can.
    bool skipSilentPiece(float* const* io, int n, WetPath& wetPath) noexcept;
    void applyInputGain(float* const* io, int n) noexcept;
    void mixIntoOutput(float* const* io, int n) noexcept;

    juce::LinearSmoothedValue<float> inputGain { 1.0f };
    juce::LinearSmoothedValue<float> outputGain { 1.0f };
    juce::LinearSmoothedValue<float> mix { 0.0f };
    zqv::PreDelay preDelay;
    DirtStage dirt;
    zqv::LinkwitzRileyCascade filters;
    zqv::SilenceTracker inputSilence; // after the input guard
    juce::AudioBuffer<float> wet;
    std::vector<float> rampA, rampB; // per-sample values of moving gains
    double sampleRate = 48000.0;
    float dirtAmount = 0.0f;
    int channels = 0;
    int maxBlock = 0;
    std::int64_t skippedSamples = 0;
};
