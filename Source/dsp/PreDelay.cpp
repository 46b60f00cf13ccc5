/*
 * Delays each channel through its own ring buffer and crossfades between two interpolated read
 * taps when the delay changes. prepare sizes the ring; setDelay only stores a target, which
 * stepFrame turns into one or more fades, frame by frame. process writes a chunk, then reads it
 * back. For single frames, advance is called once and then processSample for each channel, both
 * sharing the position and fade state. skipSilence moves the same counters without touching the
 * ring, so the ring must already hold only zeros.
 */
#include "dsp/PreDelay.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zqv
{
void PreDelay::prepare(double sampleRate, int numChannels, float delaySamples)
{
    // Four samples of headroom for the Lagrange reader's neighbours.
    maxDelaySamples = (int) sampleRate + 4;
    // The oldest sample a tap reads lies three frames beyond its offset, and a chunk
    // is written before it is read.
    capacity = maxDelaySamples + 3 + chunk;
    // The chunk + 3 samples past the ring repeat its start, so a window that begins near the end
    // can be read straight on without wrapping.
    stride = capacity + chunk + 3;
    channels = std::max(1, numChannels);
    line.assign((size_t) channels * (size_t) stride, 0.0f);

    // Round half to even, like the default floating-point rounding mode.
    fadeLength = std::max(1, (int) std::nearbyint(0.02 * sampleRate));
    // At 48 kHz a fade lasts 960 frames and the longest hold 9600.
    fadeStep = 1.0f / (float) fadeLength;
    maxHoldLength = 10 * fadeLength;

    targetDelay = limitDelay(delaySamples);
    reset();
}

void PreDelay::reset() noexcept
{
    std::fill(line.begin(), line.end(), 0.0f);
    position = 0;
    // A fade in progress is dropped: the delay jumps to the latest target, which is inaudible in a
    // line just cleared.
    currentDelay = nextDelay = targetDelay;
    currentTap = nextTap = tapFor(targetDelay);
    holdLength = 0;
    fadePosition = 0;
    samplesWritten = 0;
    fade = 0.0f;
    // The first change after a reset counts as isolated.
    samplesSinceChange = maxHoldLength;
}

float PreDelay::limitDelay(float delaySamples) const noexcept
{
    // A tap beyond the line could never be filled, so it would never be taken.
    if (! (delaySamples > 0.0f))
        return 0.0f;
    return std::min(delaySamples, (float) maxDelaySamples);
}

PreDelay::Tap PreDelay::tapFor(float delay) const noexcept
{
    // The framework's delay line: the integer part, then one sample moved into the
    // fraction so the interpolator's four points straddle the read position.
    Tap tap;
    const auto d = std::clamp(delay, 0.0f, (float) maxDelaySamples);
    tap.offset = (int) std::floor(d);
    tap.frac = d - (float) tap.offset;
    // A delay of 5.25 becomes offset 4 and frac 1.25. Below one sample there is no newer sample to
    // move to, so 0.5 stays offset 0 and frac 0.5.
    if (tap.offset >= 1)
    {
        tap.frac++;
        tap.offset--;
    }
    const auto d1 = tap.frac - 1.f;
    const auto d2 = tap.frac - 2.f;
    const auto d3 = tap.frac - 3.f;
    // c2 to c4 leave out a factor of frac, which the readers multiply in. Whole delays come out
    // exact: at frac 0 only c1 counts and is 1, at frac 1 only c2 counts and is 1.
    tap.c1 = -d1 * d2 * d3 / 6.f;
    tap.c2 = d2 * d3 * 0.5f;
    tap.c3 = -d1 * d3 * 0.5f;
    tap.c4 = d1 * d2 / 6.f;
    return tap;
}

void PreDelay::setDelay(float delaySamples) noexcept
{
    const auto d = limitDelay(delaySamples);
    if (d == targetDelay)
        return;

    // Changes in quick succession set a hold of twice their spacing, which can grow but not shrink
    // during the series. At 48 kHz, changes 600 frames apart give 1200 frames, and 100 apart give
    // the minimum of 960. An isolated change clears the hold.
    if (samplesSinceChange < maxHoldLength)
        holdLength = std::max(holdLength, std::clamp(2 * samplesSinceChange, fadeLength, maxHoldLength));
    else
        holdLength = 0;

    samplesSinceChange = 0;
    targetDelay = d;
}

void PreDelay::countSteadyRun(int run) noexcept
{
    // Both counters stop at their limits, just as the same number of stepFrame calls would leave
    // them.
    if (samplesSinceChange < maxHoldLength)
        samplesSinceChange = std::min(samplesSinceChange + run, maxHoldLength);
    if (samplesWritten < maxDelaySamples)
        samplesWritten = std::min(samplesWritten + run, maxDelaySamples);
}

bool PreDelay::steady() const noexcept
{
    // A target still waiting for enough written samples is not steady, so it is checked again on
    // each frame.
    return fadePosition == 0 && nextDelay == currentDelay && targetDelay == currentDelay;
}

void PreDelay::stepFrame() noexcept
{
    if (samplesSinceChange < maxHoldLength)
        ++samplesSinceChange;

    // A new target is looked at only between fades; one set during a fade waits until that fade
    // has ended.
    if (fadePosition == 0 && targetDelay != currentDelay)
    {
        auto candidate = targetDelay;
        const auto quarterStep = 0.25f * (float) fadeLength;
        // While changes keep coming, a longer delay is approached in steps of a quarter fade, 240
        // samples at 48 kHz, one fade for each. Shorter delays are taken in one go.
        if (samplesSinceChange < holdLength && targetDelay > currentDelay + quarterStep)
            candidate = currentDelay + quarterStep;

        // samplesWritten still excludes the current frame: a delay of 480 is first accepted when
        // 480 frames precede it, so the tap does not reach back before the reset.
        if (candidate <= (float) samplesWritten && candidate != nextDelay)
        {
            nextDelay = candidate;
            nextTap = tapFor(candidate);
        }
    }

    if (samplesWritten < maxDelaySamples)
        ++samplesWritten;

    if (currentDelay != nextDelay)
    {
        ++fadePosition;
        // The last step makes the new tap current and returns the position to 0, so readers use a
        // single tap again from this very frame.
        if (fadePosition == fadeLength)
        {
            currentDelay = nextDelay;
            currentTap = nextTap;
            fadePosition = 0;
        }
        else
        {
            const auto p = (float) fadePosition * fadeStep;
            // A smooth curve with no slope at either end: a quarter of the way gives 0.156,
            // halfway 0.5.
            fade = p * p * (3.0f - 2.0f * p);
        }
    }
}

void PreDelay::advance() noexcept
{
    position = position + 1 == capacity ? 0 : position + 1;
    stepFrame();
}

void PreDelay::skipSilence(int numSamples) noexcept
{
    // process() with nothing written (the line already holds zeros) and nothing
    // read: the same chunks, counters and crossfade steps.
    for (int done = 0; done < numSamples;)
    {
        const int count = std::min(numSamples - done, chunk);
        const int first = position + 1 == capacity ? 0 : position + 1;
        for (int i = 0; i < count; ++i)
        {
            if (steady())
            {
                countSteadyRun(count - i);
                break;
            }
            stepFrame();
        }
        // position names the last frame handled, not the next one. A chunk is shorter than the
        // ring, so one subtraction is enough to wrap.
        position = first + count - 1;
        if (position >= capacity)
            position -= capacity;
        done += count;
    }
}

void PreDelay::write(int channel, int first, const float* samples, int count) noexcept
{
    auto* data = line.data() + (size_t) channel * (size_t) stride;
    const int mirrored = chunk + 3;
    while (count > 0)
    {
        const int run = std::min(count, capacity - first);
        std::memcpy(data + first, samples, sizeof(float) * (size_t) run);
        // Slots near the start are written twice, the second time past the end of the ring, to
        // keep the repeated part in step.
        if (first < mirrored)
            std::memcpy(data + capacity + first, samples, sizeof(float) * (size_t) std::min(run, mirrored - first));
        samples += run;
        count -= run;
        first = 0;
    }
}

const float* PreDelay::window(int channel, int at, const Tap& tap) const noexcept
{
    // w[3] is the sample at the tap's offset and w[0] lies three older. With at = 2 and offset 4,
    // start is -5 and wraps to capacity - 5.
    auto start = at - tap.offset - 3;
    if (start < 0)
        start += capacity;
    return line.data() + (size_t) channel * (size_t) stride + (size_t) start;
}

float PreDelay::read(int channel, int at, const Tap& tap) const noexcept
{
    const auto* w = window(channel, at, tap);
    return w[3] * tap.c1 + tap.frac * (w[2] * tap.c2 + w[1] * tap.c3 + w[0] * tap.c4);
}

float PreDelay::processSample(int channel, float input) noexcept
{
    // Written before it is read, so a delay of 0 returns this very input.
    write(channel, position, &input, 1);
    if (fadePosition != 0)
    {
        const auto a = read(channel, position, currentTap);
        const auto b = read(channel, position, nextTap);
        return a + (b - a) * fade;
    }
    return read(channel, position, currentTap);
}

void PreDelay::process(const float* const* input, float* const* output, int numChannels, int numSamples) noexcept
{
    // Output channels beyond those prepared are left untouched.
    numChannels = std::min(numChannels, channels);
    for (int done = 0; done < numSamples;)
    {
        const int count = std::min(numSamples - done, chunk);
        const int first = position + 1 == capacity ? 0 : position + 1;
        for (int c = 0; c < numChannels; ++c)
            write(c, first, input[c] + done, count);

        for (int i = 0; i < count;)
        {
            auto at = first + i;
            if (at >= capacity)
                at -= capacity;

            if (steady())
            {
                // Nothing changes until the next setDelay: the rest of the chunk reads
                // one tap, with the counters a frame-by-frame run would leave.
                const int run = count - i;
                countSteadyRun(run);

                // The output is float as well, so without a local copy the compiler must assume
                // that writing it could change the tap.
                const auto t = currentTap;
                for (int c = 0; c < numChannels; ++c)
                {
                    const auto* w = window(c, at, t);
                    auto* out = output[c] + done + i;
                    for (int j = 0; j < run; ++j)
                        out[j] = w[j + 3] * t.c1 + t.frac * (w[j + 2] * t.c2 + w[j + 1] * t.c3 + w[j] * t.c4);
                }
                i = count;
                break;
            }

            // The step comes before the read, the order advance and processSample follow too, so
            // both routes use the same fade value for a frame.
            stepFrame();
            for (int c = 0; c < numChannels; ++c)
            {
                float y;
                if (fadePosition != 0)
                {
                    const auto a = read(c, at, currentTap);
                    const auto b = read(c, at, nextTap);
                    y = a + (b - a) * fade;
                }
                else
                {
                    y = read(c, at, currentTap);
                }
                output[c][done + i] = y;
            }
            ++i;
        }

        position = first + count - 1;
        if (position >= capacity)
            position -= capacity;
        done += count;
    }
}
} // namespace zqv
