#include "engine/HistoryRing.h"

#include <algorithm>
#include <cstring>

namespace zqv
{
static_assert(std::atomic<float>::is_always_lock_free, "history samples must be lock-free");
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "positions must be lock-free");

void HistoryRing::allocate(std::uint64_t capacity, int channelCount, int maxBlock)
{
    samples.reset(); // free the old ring before allocating the new one
    size = capacity;
    numChannels = channelCount;
    maxWrite = (std::uint64_t) maxBlock;
    samples.reset(new std::atomic<float>[(std::size_t)(size * (std::uint64_t) numChannels)]);
    clear();
}

void HistoryRing::clear()
{
    for (std::size_t i = 0; i < (std::size_t)(size * (std::uint64_t) numChannels); ++i)
        samples[i].store(0.0f, std::memory_order_relaxed);
    written = 0;
    zerosWritten = size;
    publishedEnd.store(0, std::memory_order_release);
}

bool HistoryRing::allZero(const float* const* in, int inChannels, int n) const noexcept
{
    // Music ends a block on a non-zero sample; only silence is read whole.
    for (int ch = 0; ch < std::min(inChannels, numChannels); ++ch)
        if (n > 0 && in[ch][n - 1] != 0.0f)
            return false;
    // Bits but the sign: -0.0 is as good as +0.0 here, a NaN or a denormal is not.
    std::uint32_t bits = 0;
    for (int ch = 0; ch < std::min(inChannels, numChannels); ++ch)
        for (int j = 0; j < n; ++j)
        {
            std::uint32_t sample;
            std::memcpy(&sample, in[ch] + j, sizeof(sample));
            bits |= sample;
        }
    return (bits & 0x7fffffffu) == 0;
}

void HistoryRing::writeSilence(int n) noexcept
{
    if (zerosWritten < size)
    {
        write(nullptr, 0, n);
        return;
    }
    written += (std::uint64_t) n;
    publishedEnd.store(written, std::memory_order_release);
}

void HistoryRing::write(const float* const* in, int inChannels, int n) noexcept
{
    const auto start = (std::size_t)(written % size);
    const auto first = std::min((std::size_t) n, (std::size_t) size - start);
    // Orders the last published end before these stores: a reader that sees one of
    // them also sees that end, and so knows the slot may be newer than it wanted.
    std::atomic_thread_fence(std::memory_order_release);
    for (int ch = 0; ch < numChannels; ++ch)
    {
        auto* ring = samples.get() + (std::size_t) ch * size;
        const auto* src = ch < inChannels ? in[ch] : nullptr;
        const auto span = [&](std::atomic<float>* to, std::size_t from, std::size_t count)
        {
            if (src != nullptr)
                for (std::size_t j = 0; j < count; ++j)
                    to[j].store(src[from + j], std::memory_order_relaxed);
            else
                for (std::size_t j = 0; j < count; ++j)
                    to[j].store(0.0f, std::memory_order_relaxed);
        };
        span(ring + start, 0, first);
        span(ring, first, (std::size_t) n - first);
    }
    written += (std::uint64_t) n;
    zerosWritten = allZero(in, inChannels, n) ? std::min(zerosWritten + (std::uint64_t) n, size) : 0;
    publishedEnd.store(written, std::memory_order_release);
}

bool HistoryRing::read(std::uint64_t from, std::uint64_t count, float* const* out) const noexcept
{
    const auto start = (std::size_t)(from % size);
    const auto first = std::min((std::size_t) count, (std::size_t) size - start);
    for (int ch = 0; ch < numChannels; ++ch)
    {
        const auto* ring = samples.get() + (std::size_t) ch * size;
        auto* to = out[ch];
        for (std::size_t j = 0; j < first; ++j)
            to[j] = ring[start + j].load(std::memory_order_relaxed);
        for (std::size_t j = first; j < (std::size_t) count; ++j)
            to[j] = ring[j - first].load(std::memory_order_relaxed);
    }
    return holds(from);
}

bool HistoryRing::holds(std::uint64_t from) const noexcept
{
    // Pairs with the writer's release fence: a slot read above that was written for
    // a later lap shows here as a published end too far past `from`.
    std::atomic_thread_fence(std::memory_order_acquire);
    return publishedEnd.load(std::memory_order_relaxed) + maxWrite - from <= size;
}
} // namespace zqv
