// The recorded input of one engine owner: the last `capacity` samples of every
// channel, counted from the owner's first block. Written by the audio thread only
// (or, offline, by the rendering thread), a block at a time; read by the builder and
// by the audio thread itself. A read is trusted only when, after the copy, the
// writer cannot have come round to the slots it read: one bound, holds(), for every
// reader and every gap.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace zqv
{
class HistoryRing
{
public:
    // Not while anything reads or writes; maxBlock is the longest write.
    void allocate(std::uint64_t capacity, int channels, int maxBlock);
    void clear();

    // Writer: appends n <= maxBlock samples per channel (missing channels as silence)
    // in at most two spans per channel, then publishes the new end.
    void write(const float* const* in, int inChannels, int n) noexcept;
    // write() of n zeros on every channel; once the whole ring holds zeros, only the
    // positions move (a long silence costs no stores).
    void writeSilence(int n) noexcept;
    // Writer only: the end of what it has written.
    std::uint64_t writePosition() const noexcept { return written; }

    // Any thread: the end of what has been published.
    std::uint64_t published() const noexcept { return publishedEnd.load(std::memory_order_acquire); }

    // Any thread: copies positions [from, from + count) of every channel to out[ch];
    // false when the copy cannot be trusted (the writer may have overwritten part of
    // it). from + count must not pass published().
    bool read(std::uint64_t from, std::uint64_t count, float* const* out) const noexcept;

    // Whether positions from `from` on are still in the ring for a reader that
    // finishes now: the writer may be up to a whole block past the published end.
    bool holds(std::uint64_t from) const noexcept;

    std::uint64_t capacity() const noexcept { return size; }
    int channels() const noexcept { return numChannels; }

private:
    // Whole 32-bit atomics, stored and loaded relaxed (plain moves on x86-64 and
    // arm64): a reader racing the writer reads some value, never half of one, and the
    // position check tells it whether to trust it; no data race for the tools either.
    std::unique_ptr<std::atomic<float>[]> samples;
    std::uint64_t size = 0;
    int numChannels = 0;
    std::uint64_t maxWrite = 0;
    std::uint64_t written = 0;
    std::uint64_t zerosWritten = 0; // zeros written last, up to the whole ring
    bool allZero(const float* const* in, int inChannels, int n) const noexcept;
    std::atomic<std::uint64_t> publishedEnd { 0 };
};
} // namespace zqv
