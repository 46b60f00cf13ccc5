#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace zqv
{
// What a user's own impulse-response file may be.
struct UserImpulseLimits
{
    static constexpr double minRate = 8000.0;
    static constexpr double maxRate = 768000.0;
    static constexpr double maxSeconds = 20.0;
    static constexpr int maxChannels = 4;
    // Samples this far below the peak (-120 dB) are silence: a trailing run of them is
    // dropped, and a file whose peak lies this far below full scale is silent.
    static constexpr double silenceRatio = 1.0e-6;
    static constexpr int minIntegerBits = 4;
    static constexpr int maxIntegerBits = 32;

    static bool isChannelCount(int channels) noexcept { return channels == 1 || channels == 2 || channels == 4; }
    static bool isRate(double rate) noexcept { return rate >= minRate && rate <= maxRate; }
    static bool isLength(juce::int64 frames, double rate) noexcept
    {
        return frames >= 1 && (double) frames <= maxSeconds * rate;
    }
};

// A response file's samples exactly as the file holds them, so the saved state can
// carry them bit for bit: integers of bitsPerSample bits (right-aligned, sign
// extended), or the bit patterns of 32-bit floats (a 64-bit float file is kept as
// the 32-bit floats the plug-in plays). Channel after channel.
struct UserImpulseSamples
{
    juce::String name;
    double sampleRate = 0.0;
    int channels = 0;
    int length = 0;
    int bitsPerSample = 0;
    bool isFloat = false;
    std::vector<std::int32_t> words;

    std::int32_t word(int channel, int frame) const noexcept
    {
        return words[(size_t) channel * (size_t) length + (size_t) frame];
    }
    // The sample as the plug-in hears it: integers scaled so full scale is 1.
    float sample(int channel, int frame) const noexcept;
};

// A user room ready for the engine. Paths: 1 channel plays on both sides; 2 are left
// to left and right to right; 4 are true stereo, left to left, left to right, right
// to left, right to right (each output is the sum of both inputs through their paths).
struct UserImpulse
{
    UserImpulseSamples original;
    // The response without its silent tail, normalised as the embedded rooms are, at
    // the file's rate: what a change of host rate converts again.
    juce::AudioBuffer<float> normalised;
    // normalised converted to hostRate by the embedded rooms' resampler (at the file's
    // own rate, a buffer referring to normalised's samples); empty (and hostRate 0)
    // when no usable host rate was asked for, so a caller can leave the conversion to
    // a builder thread.
    juce::AudioBuffer<float> atHostRate;
    double hostRate = 0.0;

    int sourceLength() const noexcept { return normalised.getNumSamples(); }
    double sourceRate() const noexcept { return original.sampleRate; }
};

// Whether this build reads FLAC files (the platform's libFLAC is linked).
bool readsFlacFiles() noexcept;

// Reads the file's samples and checks what its header says (a readable file in a
// format the framework reads, 1, 2 or 4 channels, 8 to 768 kHz, 1 frame to 20 s),
// before reading any sample, then that the file holds every frame it claims.
juce::Result readUserImpulseFile(const juce::File& file, UserImpulseSamples& samples);

// Checks the samples (finite, not silent), drops the silent tail, normalises and
// converts to hostRate (none for a rate of 0). Used for a file just read and for samples from a saved state.
juce::Result prepareUserImpulse(UserImpulseSamples samples, double hostRate, UserImpulse& impulse);

// Both of the above; impulse is changed only when the result is ok.
juce::Result loadUserImpulseFile(const juce::File& file, double hostRate, UserImpulse& impulse);
} // namespace zqv
