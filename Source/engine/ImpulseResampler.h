#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <memory>
#include <vector>

struct SRC_STATE_tag;

namespace zqv
{
// A rate a response can be converted from or to: finite and positive.
bool isConvertibleRate(double rate) noexcept;

// Whether a response at irRate is converted for hostRate at all: both rates usable
// and not equal.
bool needsConversion(double irRate, double hostRate) noexcept;

// The length a response of `length` samples at irRate takes at hostRate: the same
// duration, rounded, and at least one sample.
int resampledLength(int length, double irRate, double hostRate) noexcept;

// Converts an impulse response to the host's rate with libsamplerate's best sinc
// converter, whose pass band reaches past 20 kHz at 44.1 kHz and whose stop band
// keeps what lies above the new Nyquist frequency from folding back. The result
// has resampledLength samples and the gain irRate / hostRate, which keeps the
// response's energy per unit of time.
//
// At the IR's own rate, or when either rate is unusable, the response is passed on
// unchanged. A ratio libsamplerate
// cannot do (beyond 256 either way) gives silence of the rule's length.
//
// The work is done in fixed chunks so a background thread can pause between any
// two and resume later, on any thread; the chunking is the same however often it
// pauses, so the result is the same to the bit.
class ImpulseResampler
{
public:
    ImpulseResampler(juce::AudioBuffer<float> ir, double irRate, double hostRate);
    ~ImpulseResampler();

    // Converts one more chunk of input; true once the whole response is done. The
    // first two steps set the conversion up instead (the interleaved input, then the
    // output buffers, megabytes at high rates, which each step touches only as far as
    // it writes), so no step takes long.
    bool step();
    bool finished() const noexcept { return done; }

    // The converted response; only valid once finished.
    juce::AudioBuffer<float> takeResult() noexcept { return std::move(result); }

    // The whole conversion on the calling thread.
    static juce::AudioBuffer<float> convert(juce::AudioBuffer<float> ir, double irRate, double hostRate);

    // Input frames per step: the best sinc converter costs about 3 us a stereo input
    // frame when it lowers the rate (more on a busy machine), so a step stays near
    // a millisecond.
    static constexpr int chunkFrames = 256;

private:
    void setUp();
    void finish() noexcept;

    struct StateDeleter
    {
        void operator()(SRC_STATE_tag* state) const noexcept;
    };

    // All channels go through one converter state, interleaved: libsamplerate
    // shares the filter arithmetic between them.
    juce::AudioBuffer<float> source; // until the first step interleaves it
    int setUpSteps = 0;
    std::vector<float> input;
    std::unique_ptr<float[]> output; // interleaved, written by the steps
    juce::AudioBuffer<float> result;
    int channels = 0;
    int inputFrames = 0;
    int outputFrames = 0;
    double ratio = 1.0; // host rate / IR rate, as libsamplerate counts it
    float gain = 1.0f;
    std::unique_ptr<SRC_STATE_tag, StateDeleter> state;
    int inputDone = 0;
    int outputDone = 0;
    bool done = false;

    JUCE_DECLARE_NON_COPYABLE(ImpulseResampler)
};
} // namespace zqv
