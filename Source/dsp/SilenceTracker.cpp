#include "dsp/SilenceTracker.h"

#include <algorithm>
#include <cstring>
#include <atomic>
#include <cstdlib>

namespace zqv
{
namespace
{
// Read when the program loads, never on the audio thread.
const bool disabledByEnvironment = std::getenv("TINDERHALL_NO_SILENCE_SKIP") != nullptr;

// -1: follow the environment; 0 or 1: a test's choice.
std::atomic<int> testOverride { -1 };
} // namespace

bool SilenceTracker::observe(const float* const* channels, int numChannels, int numSamples) noexcept
{
    if (numSamples < 1)
        return true;
    // Music shows a non-zero last sample at once; otherwise every sample is read,
    // their bits but the sign or-ed together in a loop that vectorises. Only +0.0
    // and -0.0 count as zero, whatever the floating-point mode.
    bool silentBlock = true;
    for (int c = 0; c < numChannels && silentBlock; ++c)
        silentBlock = channels[c][numSamples - 1] == 0.0f;
    std::uint32_t bits = 0;
    for (int c = 0; c < numChannels && silentBlock; ++c)
    {
        const float* samples = channels[c];
        for (int i = 0; i < numSamples; ++i)
        {
            std::uint32_t sample;
            std::memcpy(&sample, samples + i, sizeof(sample));
            bits |= sample;
        }
        silentBlock = (bits & 0x7fffffffu) == 0;
    }
    positiveZeros = silentBlock && bits == 0;
    if (silentBlock)
    {
        silent = std::min(silent + numSamples, settled);
        return true;
    }

    int lastSound = -1;
    for (int c = 0; c < numChannels; ++c)
        for (int i = numSamples - 1; i > lastSound; --i)
            if (channels[c][i] != 0.0f)
            {
                lastSound = i;
                break;
            }
    silent = numSamples - 1 - lastSound;
    return false;
}

bool silenceSkippingEnabled() noexcept
{
    const auto chosen = testOverride.load(std::memory_order_relaxed);
    return chosen >= 0 ? chosen == 1 : ! disabledByEnvironment;
}

void setSilenceSkippingForTests(bool enabled) noexcept
{
    testOverride.store(enabled ? 1 : 0, std::memory_order_relaxed);
}
} // namespace zqv
