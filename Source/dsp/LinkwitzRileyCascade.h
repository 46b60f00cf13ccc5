#pragma once

#include <juce_dsp/juce_dsp.h>

namespace zqv
{
// A fourth-order Linkwitz-Riley low-pass followed by a fourth-order high-pass, over
// one or two channels, doing exactly the arithmetic of two
// juce::dsp::LinkwitzRileyFilter<float> per channel (same bits, sample for sample).
//
// Each filter is two second-order sections in series, and each section's state
// depends on its own previous sample, so a block cannot be cut into independent
// pieces in time. The vector kernel instead runs the four sections of both channels
// side by side, each a sample behind the one before it (a pipeline three samples
// deep that is filled and drained within every call), so the eight recursions
// overlap instead of waiting on each other.
class LinkwitzRileyCascade
{
public:
    void prepare(double sampleRate) noexcept;
    void reset() noexcept;

    // Cut-offs in Hz; the caller keeps them in (0, rate / 2).
    void setCutoffs(float lowPassHz, float highPassHz) noexcept;

    // In place on samples 0..numSamples-1; right may be null (mono).
    void process(float* left, float* right, int numSamples) noexcept;

    // The same with plain per-sample code: the fallback on CPUs without SSE2 or
    // NEON, and what tests hold the vector kernel against.
    void processScalar(float* left, float* right, int numSamples) noexcept;

    // Sets states too small to matter (below `tinyState`) to exact zero. With
    // denormals flushed, a state whose decay step underflows stays where it is
    // forever (about 1e-35 at a 20 Hz high-pass) instead of reaching zero.
    void settleTinyStates() noexcept;

    // True when every state is exactly zero: then a silent input gives a silent output.
    bool isSettled() const noexcept;

    // Far below anything audible (-600 dBFS), far above where a decay step underflows.
    static constexpr float tinyState = 1.0e-30f;

private:
    struct Coefficients
    {
        float g = 0.0f, h = 0.0f, r2PlusG = 0.0f;
        float cutoff = -1.0f;
    };
    void update(Coefficients& c, float cutoffHz) const noexcept;
    template <bool stereo>
    void run(float* left, float* right, int numSamples) noexcept;

    double sampleRate = 48000.0;
    Coefficients lowPass, highPass;

    // Section states by [section][channel]: sections 0 and 1 the low-pass, 2 and 3
    // the high-pass; a holds s1/s3, b holds s2/s4 of the framework's filter.
    alignas(16) float a[4][2] {};
    alignas(16) float b[4][2] {};
};
} // namespace zqv
