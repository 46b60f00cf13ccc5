// The engine owner's builder thread: it compares the requested room with the one the
// audio thread hears, and while they differ and nothing for the requested room is
// on its way, loads a spare for it, seeds it at the newest recorded position once
// the audio thread can take it, and publishes it. It never takes an engine back;
// whatever the audio thread cannot use returns through the hand-over's queue. Also
// here: seeding and feeding from the history, used by the builder and, on engines
// they own, by the audio thread and offline renders.
#include "engine/ImpulseCatalogue.h"
#include "engine/ImpulsePreparation.h"
#include "engine/ReverbEngine.h"

#include <chrono>
#include <vector>

namespace zqv
{
void ReverbEngine::builderLoop()
{
    // The same flush-to-zero setting as the audio thread, so a seeded engine holds
    // the very bits a continuously running one would, even for tiny signals.
    const juce::ScopedNoDenormals noDenormals;
    while (! stopRequested.load())
    {
        bool idle = false;
        {
            const std::lock_guard<std::mutex> lock(buildMutex);
            if (! offline.load())
                idle = builderIteration();
        }
        // With nothing to build, convert what a later switch may need.
        if (idle && fillImpulseCache())
            continue;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void ReverbEngine::collectReturned()
{
    while (auto* engine = handOver.collect())
        recycle(engine);
}

// True when there was nothing to build.
bool ReverbEngine::builderIteration()
{
    collectReturned();
    const auto key = requestedKey.load(std::memory_order_acquire);
    const bool replacing = replacementDue(key);
    if (! replacing && handOver.roomInFlightOrHeard(key))
    {
        // Reserve a spare for the next switch, but not while an engine handed out
        // (fading, or refused) is still on its way back to fill it.
        if (handOver.busy() || handOver.slotFull())
            return true;
        collectReturned(); // what came back before the audio thread went idle
        return ! EnginePool::forProcess().topUp(shape);
    }

    auto* engine = loadSpare(key);
    if (engine == nullptr)
        return false; // tried again at the next wake-up

    // Seeded only once the audio thread can take it, so it is taken about a block
    // after its seed, and fed what was recorded while seeding.
    if (! waitUntilTakeable(key, replacing))
    {
        recycle(engine);
        return false;
    }
    if (replacing)
        nextReplacement = std::chrono::steady_clock::now() + replacementInterval;
    const auto fence = historyFence.load(std::memory_order_acquire); // first: a reset after it only moves the end on
    if (! seedFromHistory(*engine, fence, history.published()) || ! feed(*engine, history.published(), builderScratch))
    {
        recycle(engine);
        return false; // the next iteration seeds afresh
    }
    const bool published = handOver.publish(engine);
    jassert(published); // only this thread fills the slot, and it was empty
    if (! published)
        recycle(engine);
    return false;
}

// Whether the room asked for is being caught up from so far behind that a fresh
// engine, seeded now, is worth building (at most once a replacement interval).
bool ReverbEngine::replacementDue(std::uint64_t key) const noexcept
{
    return HandOver::sameRoom(handOver.catchingUpKey(), key) && handOver.catchUpLeft() > longCatchUp
        && ! handOver.slotFull() && std::chrono::steady_clock::now() >= nextReplacement;
}

// Until the slot is empty and no crossfade or catch-up runs (a replacement only waits
// for the slot); false when the build is no longer wanted, or the catch-up it would
// replace has ended. Polled finely at first; a host that has stopped calling costs little.
bool ReverbEngine::waitUntilTakeable(std::uint64_t key, bool replacing)
{
    for (int polls = 0;; ++polls)
    {
        if (stopRequested.load() || offline.load() || ! HandOver::sameRoom(requestedKey.load(), key))
            return false;
        if (replacing && ! HandOver::sameRoom(handOver.catchingUpKey(), key))
            return false;
        collectReturned();
        if (! handOver.slotFull() && (replacing || ! handOver.busy()))
            return true;
        std::this_thread::sleep_for(std::chrono::microseconds(polls < 500 ? 100 : 2000));
    }
}

bool ReverbEngine::fillImpulseCache()
{
    // The current response first, then its neighbours in the list, nearest first.
    const auto key = requestedKey.load();
    const auto heard = irIndexOf(key);
    std::vector<int> order { heard };
    for (int distance = 1; distance < impulseCount; ++distance)
        for (const auto index : { heard + distance, heard - distance })
            if (index >= 0 && index < impulseCount)
                order.push_back(index);

    // Pauses within a chunk when anything needs building; the conversion resumes later.
    return impulseCache().fillNext(spec.sampleRate, order, [this, key]
                                   { return stopRequested.load() || offline.load() || requestedKey.load() != key
                                         || ! handOver.roomInFlightOrHeard(key) || replacementDue(key); });
}

ReverbEngine::Engine* ReverbEngine::loadSpare(std::uint64_t key)
{
    std::unique_ptr<Engine> engine;
    try
    {
        engine = EnginePool::forProcess().take(shape);
        if (load(*engine, key, spec))
            return engine.release();
        recycle(engine.release());
    }
    catch (const std::exception&)
    {
    }
    return nullptr;
}

void ReverbEngine::recycle(Engine* engine)
{
    EnginePool::forProcess().give(shape, std::unique_ptr<Engine>(engine));
}

bool ReverbEngine::seedFromHistory(Engine& engine, std::uint64_t fence, std::uint64_t position)
{
    const auto samples = position - fence;
    const auto needed = (std::uint64_t) engine.convolution.historyNeeded();
    jassert(needed <= seedCapacity);
    const auto available = std::min({ samples, needed, seedCapacity });
    const auto channels = history.channels();

    auto& pool = EnginePool::forProcess();
    auto seedInput = pool.takeSeedBuffer((std::size_t)(seedCapacity * (std::uint64_t) channels));
    float* recent[2] {};
    for (int ch = 0; ch < channels; ++ch)
        recent[ch] = seedInput.data() + (std::size_t) ch * seedCapacity;
    const bool intact = history.read(position - available, available, recent);
    if (intact)
    {
        engine.convolution.seed(recent, channels, (int) available, (std::int64_t) samples);
        engine.startPosition = fence;
        engine.position = position;
    }
    pool.giveSeedBuffer(std::move(seedInput));
    return intact;
}

bool ReverbEngine::feed(Engine& engine, std::uint64_t until, juce::AudioBuffer<float>& scratch)
{
    while (engine.position < until)
    {
        const auto n = (int) std::min<std::uint64_t>(until - engine.position, spec.maximumBlockSize);
        if (! history.read(engine.position, (std::uint64_t) n, scratch.getArrayOfWritePointers()))
            return false;
        juce::dsp::AudioBlock<float> block(scratch);
        engine.convolution.process(block.getSubBlock(0, (size_t) n));
        engine.position += (std::uint64_t) n;
    }
    return true;
}
} // namespace zqv
