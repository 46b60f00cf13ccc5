#pragma once

#include "engine/ImpulseResampler.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace zqv
{
// The impulse responses at each host rate in use, converted once and shared by every
// instance in the process. Builders take them from here; idle builders convert the
// rest in the background, a chunk at a time, so a later switch or Decay change finds
// its response ready. A conversion paused by one thread is resumed by whichever needs
// it next, and gives the same bytes however it was split. A thread that needs a
// response another thread is converting waits at most one chunk: the other pauses
// and this one carries on.
//
// Only builder and message threads use it; it locks and allocates.
class ConvertedImpulseCache
{
public:
    // A response as stored, at its own rate.
    struct Source
    {
        juce::AudioBuffer<float> samples;
        double sampleRate = 0.0;
    };
    using Loader = std::function<std::optional<Source>(int index)>;

    // A response at the host rate, with what it was converted from.
    struct Impulse
    {
        juce::AudioBuffer<float> samples;
        double sourceRate = 0.0;
        int sourceLength = 0;
    };
    using ImpulsePtr = std::shared_ptr<const Impulse>;

    // Keeps a rate's responses in the cache while it lives; when the last lease on a
    // rate ends, its responses are freed.
    class Lease
    {
    public:
        Lease() = default;
        Lease(Lease&& other) noexcept : cache(std::exchange(other.cache, nullptr)),
                                        rate(other.rate) {}
        Lease& operator=(Lease&& other) noexcept;
        ~Lease() { release(); }
        void release() noexcept;

    private:
        friend class ConvertedImpulseCache;
        Lease(ConvertedImpulseCache* owner, double hostRate) : cache(owner),
                                                               rate(hostRate) {}
        ConvertedImpulseCache* cache = nullptr;
        double rate = 0.0;
    };

    explicit ConvertedImpulseCache(Loader loader);
    ~ConvertedImpulseCache();

    Lease lease(double hostRate);

    // The response at hostRate, converted on this thread if nobody has yet (kept only
    // while the rate is leased). At the response's own rate it is kept as decoded, so
    // a Decay change decodes nothing. Null when the loader cannot deliver it, or when
    // shouldPause says so between chunks (the conversion is then kept for later).
    ImpulsePtr get(int index, double hostRate, const std::function<bool()>& shouldPause = nullptr);

    // Converts the first response in `order` that is not ready for a leased hostRate,
    // until it is done or shouldPause says so between chunks. Returns false when
    // there was nothing left to do.
    bool fillNext(double hostRate, const std::vector<int>& order, const std::function<bool()>& shouldPause);

    // Bytes of converted samples held for hostRate, and how many responses.
    std::size_t bytesFor(double hostRate) const;
    int readyCount(double hostRate) const;

    // Responses loaded (and converted, where the rates differ) since construction;
    // taking a ready or paused one loads nothing.
    std::uint64_t loadsStarted() const;

private:
    using Key = std::pair<double, int>;

    struct Slot
    {
        ImpulsePtr ready;
        bool failed = false;
        bool running = false; // a thread is working on it outside the lock
        // Threads waiting for it, which make its worker pause; shared, so a waiter
        // whose slot is dropped meanwhile still counts down its own counter.
        std::shared_ptr<std::atomic<int>> waiting = std::make_shared<std::atomic<int>>(0);
        std::unique_ptr<ImpulseResampler> paused;
        double sourceRate = 0.0;
        int sourceLength = 0;
    };

    // With the lock held and nobody working on the slot: loads or resumes its
    // conversion and runs it outside the lock until done or shouldPause says so.
    ImpulsePtr work(const Key& key, std::unique_lock<std::mutex>& lock, const std::function<bool()>& shouldPause);
    ImpulsePtr loadAsStored(int index);
    bool isLeased(double rate) const;
    void releaseRate(double rate) noexcept;

    Loader loader;
    mutable std::mutex mutex;
    std::condition_variable jobEnded;
    std::map<Key, Slot> slots;
    std::map<double, int> leases;
    std::uint64_t started = 0;

    JUCE_DECLARE_NON_COPYABLE(ConvertedImpulseCache)
};
} // namespace zqv
