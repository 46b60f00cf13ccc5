// Source/engine: the reverb engine. The embedded impulse responses
// (ImpulseCatalogue), their preparation for a Decay setting (ImpulsePreparation),
// the zero-latency convolver (ScheduledConvolution) and, here, the owner that
// builds convolvers on a background thread and crossfades between them. Engine code
// builds on the convolution core and may use dsp/; it never includes plugin/ or
// editor/, which sit above it.
#pragma once

#include "engine/ConvertedImpulseCache.h"
#include "engine/ScheduledConvolution.h"

#include <juce_dsp/juce_dsp.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace zqv
{
// Owns the convolver that is heard, builds replacements on a background thread and
// crossfades to them. A replacement is not fed the past block by block: it is
// seeded from the recorded input, which leaves it exactly where a convolver that
// had been running since the last reset would be, then follows the audio thread
// with a few small feeds until the audio thread takes it at a block boundary.
// Offline, the same work runs on the calling thread so renders do not depend on
// thread timing.
class ReverbEngine
{
public:
    // One ready-to-run convolver with its hand-over bookkeeping.
    struct Engine
    {
        std::uint64_t key = 0;
        std::uint64_t position = 0;      // input samples it has heard, counted like writePosition
        std::uint64_t startPosition = 0; // the reset it counts from: it hears input from here on
        ScheduledConvolution convolution;
    };

    ReverbEngine();
    ~ReverbEngine();

    void prepare(const juce::dsp::ProcessSpec& spec, int irIndex, float decay);
    void requestImpulse(int irIndex, float decay) noexcept;
    void render(juce::AudioBuffer<float>& buffer, int numSamples, bool offline);
    void reset(bool offline);
    void setRenderMode(bool offline);
    void processBlock(juce::AudioBuffer<float>& buffer, int numSamples, bool offline);
    void stop();

    // Loads the impulse response the key names, at the host rate from the shared
    // cache (converted there if needed) and shortened for its decay, into a new
    // convolver. Returns null when the IR cannot be opened or decoded; the caller
    // owns the result.
    static Engine* build(std::uint64_t key, const juce::dsp::ProcessSpec& spec);
    // The same into an existing engine, reusing its memory; false when the IR cannot
    // be opened or decoded.
    static bool load(Engine& engine, std::uint64_t key, const juce::dsp::ProcessSpec& spec);

    // Build keys: IR index in bits 0-3, decay float bits in 4-35, generation above.
    static constexpr std::uint64_t lowBitsMask = (std::uint64_t { 1 } << 36) - 1;
    static std::uint64_t makeKey(int irIndex, float decay, std::uint64_t generation = 0) noexcept;
    static int irIndexOf(std::uint64_t key) noexcept { return (int) (key & 0xF); }
    static float decayOf(std::uint64_t key) noexcept;

    // Engines kept touched and ready besides the one heard: one to build while the
    // last switch still fades, one more while the faded one waits to be collected. A
    // switch then never faults in fresh memory; with none left a new one is made.
    static constexpr int spareEngines = 2;

    // Rounds the builder tries to get level with the audio thread (a feed or an
    // offer each) before it lets the audio thread take the engine behind.
    static constexpr int levelOffers = 8;

private:
    friend struct ReverbEngineTestAccess;

    void builderLoop();
    void builderIteration();
    bool fillImpulseCache();
    bool offerUntilTaken(Engine& engine, std::uint64_t key);
    bool seedFromHistory(Engine& engine, std::uint64_t fence, std::uint64_t position);
    bool feed(Engine& engine, std::uint64_t until, juce::AudioBuffer<float>& scratch);
    void catchUpIncoming(std::uint64_t W, std::uint64_t n);
    bool historyIntactFrom(std::uint64_t position) const noexcept;
    void updateOffline();
    Engine* takeSpare();
    Engine* newSpare();
    // A spare loaded for key; null when the response cannot be loaded (or memory runs out).
    Engine* loadSpare(std::uint64_t key);
    void discard(Engine* engine);
    void recycle(Engine* engine);
    void collectRetired();
    void retire(Engine* engine) noexcept;
    void dropFading(bool isOffline);
    bool sameImpulse(std::uint64_t key) const noexcept;

    juce::dsp::ProcessSpec spec {};
    std::atomic<std::uint64_t> requestedKey { 0 };
    // An engine the builder offers, seeded and fed up to offeredPosition since the
    // reset at offeredFence. The audio thread takes it only at a block starting
    // there; otherwise the builder takes it back, feeds the difference and offers
    // it again.
    std::atomic<Engine*> pending { nullptr };
    std::atomic<std::uint64_t> offeredPosition { 0 };
    std::atomic<std::uint64_t> offeredFence { 0 };
    // Set by a builder that cannot close the gap (a host calling faster than real
    // time): the audio thread may then take the offer behind its position and feed
    // the difference itself, a quarter block more per block, before the crossfade.
    std::atomic<bool> behindAccepted { false };
    std::atomic<Engine*> retired { nullptr };
    std::atomic<bool> stopRequested { false };
    std::atomic<bool> rebuildRequested { false };
    std::atomic<bool> offline { false };
    std::mutex buildMutex;
    std::optional<std::uint64_t> lastBuilt;
    std::thread builder;
    ConvertedImpulseCache::Lease rateLease;
    Engine* current = nullptr;
    Engine* fading = nullptr;
    Engine* incoming = nullptr; // taken behind; the audio thread feeds it until it is level
    // Used by the builder, or offline by the rendering thread while the builder rests.
    std::vector<std::unique_ptr<Engine>> spares;
    int enginesMade = 0; // reserved engines alive, wherever they are
    int reservedLength = 0;
    // Written by the audio thread while the builder reads older parts: every sample
    // is a whole 32-bit atomic, so a read never sees half a write.
    std::unique_ptr<std::atomic<float>[]> history;
    std::uint64_t historyCapacity = 0;
    std::uint64_t writePosition = 0;
    std::atomic<std::uint64_t> publishedWritePosition { 0 };
    std::atomic<std::uint64_t> historyFence { 0 };
    std::vector<float> seedInput; // the recent input a seed reads, channel after channel
    std::uint64_t seedCapacity = 0;
    juce::AudioBuffer<float> fadeInput;
    juce::AudioBuffer<float> builderScratch;
    juce::AudioBuffer<float> catchUpScratch;
    int crossfadePosition = 0;
    int crossfadeLength = 1;

    JUCE_DECLARE_NON_COPYABLE(ReverbEngine)
};
} // namespace zqv
