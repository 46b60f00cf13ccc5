#include "dsp/SilenceTracker.h"

#include <algorithm>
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
    // From the end: music shows a non-zero sample at once, silence is read whole.
    int lastSound = -1;
    for (int c = 0; c < numChannels; ++c)
    {
        const float* samples = channels[c];
        for (int i = numSamples - 1; i > lastSound; --i)
            if (samples[i] != 0.0f)
            {
                lastSound = i;
                break;
            }
    }
    if (lastSound < 0)
    {
        silent = std::min(silent + numSamples, settled);
        return true;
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
