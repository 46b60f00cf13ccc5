#pragma once

#include <cstdint>
#include <limits>

namespace zqv
{
// How long a stream has been digital silence: every sample exactly zero (either
// sign), counted over the blocks it has seen. Almost silent input (denormal-sized,
// -200 dBFS noise) is not silence. Allocates nothing, one compare a sample.
class SilenceTracker
{
public:
    // Counts nothing yet: the stream's past is unknown.
    void forget() noexcept { silent = 0; }

    // The states behind the stream were cleared: as silent as a stream can be.
    void settle() noexcept { silent = settled; }

    // Takes the next numSamples of each channel; true when all of them are zero.
    bool observe(const float* const* channels, int numChannels, int numSamples) noexcept;

    // Whether the last observed block held +0.0 alone (no -0.0).
    bool lastBlockAllPositiveZero() const noexcept { return positiveZeros; }

    // Consecutive zero samples up to the end of the last observed block.
    std::int64_t silentSamples() const noexcept { return silent; }

    static constexpr std::int64_t settled = std::numeric_limits<std::int64_t>::max() / 2;

private:
    std::int64_t silent = 0;
    bool positiveZeros = false;
};

// Whether silent blocks may skip their work: on unless the environment sets
// TINDERHALL_NO_SILENCE_SKIP (read once, when the program loads) or a test or
// benchmark says otherwise. The result is the same either way, bit for bit.
bool silenceSkippingEnabled() noexcept;

// Tests and benchmarks: true or false overrides the environment from now on.
void setSilenceSkippingForTests(bool enabled) noexcept;
} // namespace zqv
