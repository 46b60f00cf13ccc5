// Source/engine: the reverb engine. The embedded impulse responses
// (ImpulseCatalogue), their preparation for a Decay setting (ImpulsePreparation),
// the zero-latency convolver (ScheduledConvolution) and, here, the owner that hears
// one convolver, has replacements built on a background thread and crossfades to
// them. Engine code builds on the convolution core and may use dsp/; it never
// includes plugin/ or editor/, which sit above it.
//
// The owner's parts: HistoryRing (the recorded input), EnginePool (spare engines
// shared by the process), HandOver (what the builder and the audio thread pass each
// other). This file and ReverbEngine.cpp hold the audio thread's side: taking,
// catching up, crossfading, resets and offline renders; ReverbEngineBuilder.cpp the
// builder thread's.
#pragma once

#include "engine/ConvertedImpulseCache.h"
#include "engine/EnginePool.h"
#include "engine/HandOver.h"
#include "engine/HistoryRing.h"
#include "engine/ScheduledConvolution.h"
#include "engine/UserRoomSource.h"

#include <juce_dsp/juce_dsp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace zqv
{
// Owns the convolver that is heard. The builder loads a replacement for the newest
// request and, once the audio thread can take it (no crossfade or catch-up running),
// seeds it from the recorded input at the newest published position, which leaves it
// exactly where a convolver running since the last reset would be, and publishes it.
// The audio thread takes any published engine built for a later request than the one
// it hears, closes the gap of the blocks played since (at most half a block more per
// block) and crossfades; meanwhile the builder loads the request after it. So while a
// host automates every block, the heard room trails the request by about a build and
// a crossfade. What the audio thread hears is the truth: the builder works while the
// requested room differs from it and nothing for that room is on its way. It sleeps
// until the audio thread, a request or stop wakes it. Offline, the same work runs on
// the calling thread so renders do not depend on thread timing.
class ReverbEngine
{
public:
    using Engine = RoomEngine;

    ReverbEngine();
    ~ReverbEngine();

    // irIndex is the built-in room the selector chooses; with userRoom set, the user
    // room given to setUserImpulse is asked for instead while there is one.
    void prepare(const juce::dsp::ProcessSpec& spec, int irIndex, float decay, bool userRoom = false);
    void requestImpulse(int irIndex, float decay, bool userRoom = false) noexcept;
    // The user room, ready for any host rate (null clears it). Not on the audio
    // thread; the request that names it follows.
    void setUserImpulse(std::shared_ptr<const UserImpulse> impulse);
    void render(juce::AudioBuffer<float>& buffer, int numSamples, bool offline);
    void reset(bool offline);
    void setRenderMode(bool offline);
    void processBlock(juce::AudioBuffer<float>& buffer, int numSamples, bool offline);
    // For a block of numSamples of silence: when the output would be silent and no
    // switch needs work, records the silence, keeps the convolvers aligned to the
    // stream without their work, and returns true (the output is zeros). Otherwise
    // does nothing and returns false, and the caller renders the block as usual.
    bool skipSilence(int numSamples, bool offline);
    void stop();

    // Loads the impulse response the key names, at the host rate from the shared
    // cache (converted there if needed) and shortened for its decay, into a new
    // convolver. Returns null when the IR cannot be opened or decoded; the caller
    // owns the result.
    static Engine* build(std::uint64_t key, const juce::dsp::ProcessSpec& spec);
    // The same into an existing engine, reusing its memory; false when the IR cannot
    // be opened or decoded.
    static bool load(Engine& engine, std::uint64_t key, const juce::dsp::ProcessSpec& spec);
    // The same from a response already at the host rate, which had sourceLength
    // samples at sourceRate.
    static bool load(Engine& engine, std::uint64_t key, const juce::AudioBuffer<float>& atHostRate, int sourceLength,
                     double sourceRate, const juce::dsp::ProcessSpec& spec);

    // Build keys: IR index in bits 0-3, decay float bits in 4-35, the user room's
    // serial in 36-43 (0 for the built-in room), the generation above.
    static constexpr std::uint64_t lowBitsMask = HandOver::roomBits;
    static std::uint64_t makeKey(int irIndex, float decay, std::uint64_t generation = 0,
                                 std::uint32_t userRoom = UserRoomSource::none) noexcept;
    static int irIndexOf(std::uint64_t key) noexcept { return (int) (key & 0xF); }
    static float decayOf(std::uint64_t key) noexcept;
    static std::uint32_t userRoomOf(std::uint64_t key) noexcept { return (std::uint32_t) ((key >> 36) & UserRoomSource::serialMask); }

    // Samples a catching-up engine is fed per block beyond the block itself.
    static std::uint64_t catchUpBudget(std::uint64_t blockSize) noexcept { return blockSize / 2 > 0 ? blockSize / 2 : 1; }
    // A catch-up still this far behind (and more than two of the largest blocks) for a
    // room no longer requested is given up for a fresh seed of the newest request.
    static constexpr double longCatchUpSeconds = 0.05;
    // The first wait after a failed build, doubled after each failure up to the last.
    static constexpr std::chrono::milliseconds firstRetry { 10 }, lastRetry { 200 };

private:
    friend struct ReverbEngineTestAccess;

    // Builder thread (ReverbEngineBuilder.cpp).
    enum class Step
    {
        worked,  // something was done: look again at once
        idle,    // nothing to build: convert ahead, then sleep
        waiting, // holding an engine the audio thread cannot take yet
        failed   // the build failed: retry after a back-off
    };
    void builderLoop();
    Step builderIteration();
    bool loadHeld(std::uint64_t key);
    void publishHeld();
    bool fillImpulseCache();
    void collectReturned();
    bool cancelled() const noexcept { return interrupted.load(); }

    // Called at the start of every pause check of the background conversion, on the
    // builder thread: tests widen the window in which other threads act meanwhile.
    static inline std::atomic<void (*)()> pauseCheckHook { nullptr };

    // Either thread, on engines it owns.
    bool seedFromHistory(Engine& engine, std::uint64_t fence, std::uint64_t position);
    bool feed(Engine& engine, std::uint64_t until, juce::AudioBuffer<float>& scratch);
    // A spare loaded for `key`, or null (out of memory, or a conversion the builder
    // paused); nothing throws.
    Engine* loadSpare(std::uint64_t key, bool onBuilder);
    bool loadInto(Engine& engine, std::uint64_t key, bool onBuilder);
    void recycle(Engine* engine);

    // Audio thread.
    void takePublished(std::uint64_t W);
    void catchUpIncoming(std::uint64_t W, std::uint64_t n);
    void giveBack(Engine*& engine, bool isOffline);
    void dropFading(bool isOffline);
    void updateOffline();

    juce::dsp::ProcessSpec spec {};
    EnginePool::Shape shape {};
    bool joinedPool = false;
    std::atomic<std::uint64_t> requestedKey { 0 };
    UserRoomSource userRooms;
    std::atomic<bool> stopRequested { false };
    std::atomic<bool> offline { false };
    // Set by stop and by the switch to offline rendering: the builder gives up a
    // conversion or a reservation within a chunk, and a turn's wait at once.
    std::atomic<bool> interrupted { false };
    // Held by a builder iteration (never while it sleeps or converts ahead), and by
    // the switch to offline rendering to wait for one.
    std::mutex buildMutex;
    std::thread builder;
    ConvertedImpulseCache::Lease rateLease;

    Engine* held = nullptr;        // the builder's engine, loaded and not yet published
    std::uint64_t longCatchUp = 0; // samples, at the prepared rate and block

    HistoryRing history;
    HandOver handOver;
    std::atomic<std::uint64_t> historyFence { 0 }; // the last reset's position
    std::uint64_t seedCapacity = 0;

    // The audio thread's engines.
    Engine* current = nullptr;
    Engine* fading = nullptr;
    Engine* incoming = nullptr; // taken behind the audio thread; fed until level
    juce::AudioBuffer<float> fadeInput;
    juce::AudioBuffer<float> catchUpScratch;
    juce::AudioBuffer<float> builderScratch;
    int crossfadePosition = 0;
    int crossfadeLength = 1;

    // Skipped silence (skipSilence) touches no convolver: whether the heard and the
    // fading one are rung out is noted after each processed block, and the samples
    // skipped are handed to them when render next runs.
    void applySkippedSilence() noexcept;
    bool currentRungOut = false, fadingRungOut = false;
    std::int64_t skippedByCurrent = 0, skippedByFading = 0;

    JUCE_DECLARE_NON_COPYABLE(ReverbEngine)
};
} // namespace zqv
