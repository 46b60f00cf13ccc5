// The engine owner's builder thread: it compares the newest request with the room
// the audio thread hears and, while they differ and nothing for the requested room
// is on its way, loads an engine for it (taking its turn among the process's
// builds), seeds it once the audio thread can take it and publishes it. It never
// takes an engine back; whatever the audio thread cannot use returns through the
// hand-over's queue. Between wake-ups it sleeps. Also here: seeding and feeding from
// the history, used by the builder and, on engines they own, by the audio thread and
// offline renders, and loading an engine for a key.
#include "convolution/AlignedBuffer.h"
#include "engine/ImpulseCatalogue.h"
#include "engine/ImpulsePreparation.h"
#include "engine/MemoryReclaimer.h"
#include "engine/ReverbEngine.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace zqv
{
ReverbEngine::Engine* ReverbEngine::build(std::uint64_t key, const juce::dsp::ProcessSpec& processSpec)
{
    std::unique_ptr<Engine> engine(new Engine());
    if (! load(*engine, key, processSpec))
        return nullptr;
    return engine.release();
}

bool ReverbEngine::load(Engine& engine, std::uint64_t key, const juce::dsp::ProcessSpec& processSpec)
{
    // The normalised response at the host rate, converted once per rate and shared.
    // A user room lives in its owner: without one it cannot be loaded.
    if (userRoomOf(key) != UserRoomSource::none)
        return false;
    const auto impulse = impulseCache().get(irIndexOf(key), processSpec.sampleRate);
    return impulse != nullptr && load(engine, key, impulse->samples, impulse->sourceLength, impulse->sourceRate, processSpec);
}

bool ReverbEngine::load(Engine& engine, std::uint64_t key, const juce::AudioBuffer<float>& shared, int sourceLength,
                        double sourceRate, const juce::dsp::ProcessSpec& processSpec)
{
    engine.key = key;
    engine.position = engine.startPosition = 0;
    // Kept whole: loaded from the shared response itself (at the host rate already).
    if (decayOf(key) >= 100.0f)
    {
        engine.convolution.loadAtHostRate(shared, processSpec);
        return true;
    }

    // Megabytes at high rates: copied a chunk at a time, so an interrupted builder
    // gives up within one.
    juce::AudioBuffer<float> copy(shared.getNumChannels(), shared.getNumSamples());
    for (int from = 0; from < shared.getNumSamples(); from += (int) conv::interruptChunk)
    {
        if (conv::interruptRequested())
            throw conv::WorkInterrupted();
        const auto count = std::min((int) conv::interruptChunk, shared.getNumSamples() - from);
        for (int ch = 0; ch < shared.getNumChannels(); ++ch)
            copy.copyFrom(ch, from, shared, ch, from, count);
    }
    auto ir = shortenForDecay(std::move(copy), sourceLength, sourceRate, processSpec.sampleRate, decayOf(key));
    // Already at the host rate: the convolver converts nothing.
    engine.convolution.load(std::move(ir), processSpec.sampleRate, processSpec);
    // The shortened copy is megabytes of touched pages at high rates: freed on the
    // reclaimer, so a builder asked to stop right after a load leaves at once.
    MemoryReclaimer::forProcess().dispose(std::make_unique<juce::AudioBuffer<float>>(std::move(ir)));
    return true;
}

void ReverbEngine::builderLoop()
{
    // The same flush-to-zero setting as the audio thread, so a seeded engine holds
    // the very bits a continuously running one would, even for tiny signals.
    const juce::ScopedNoDenormals noDenormals;
    // Reserving, loading or seeding an engine stops within a chunk when this owner stops.
    conv::interruptFlag = &interrupted;
    auto retry = firstRetry;
    while (! stopRequested.load())
    {
        Step step = Step::waiting;
        {
            const std::lock_guard<std::mutex> lock(buildMutex);
            if (! offline.load())
                step = builderIteration();
        }
        if (step == Step::worked)
        {
            retry = firstRetry;
            continue;
        }
        // With nothing to build, convert what a later switch may need.
        if (step == Step::idle && fillImpulseCache())
            continue;
        // A wake-up (a request, the audio thread, stop) ends every wait early; a failed
        // build is retried after a wait that doubles each time, and nothing else polls.
        const bool failed = step == Step::failed;
        handOver.wake.wait(failed ? retry : std::chrono::milliseconds(60 * 60 * 1000));
        retry = failed ? std::min(lastRetry, retry * 2) : firstRetry;
    }
}

void ReverbEngine::collectReturned()
{
    while (auto* engine = handOver.collect())
        recycle(engine);
}

ReverbEngine::Step ReverbEngine::builderIteration()
{
    collectReturned();
    const auto key = requestedKey.load(std::memory_order_acquire);
    const bool audioReady = ! handOver.slotFull() && ! handOver.busy();

    // An engine loaded for an earlier request is still newer than the heard room:
    // published as soon as the audio thread can take it, while the newest request
    // waits for the next build. Dropped when its room is heard or on its way after all.
    if (held != nullptr && handOver.roomOnItsWay(held->key))
        recycle(std::exchange(held, nullptr));
    if (held != nullptr && audioReady && ! HandOver::sameRoom(held->key, key))
    {
        publishHeld();
        return Step::worked;
    }

    if (handOver.roomOnItsWay(key))
    {
        if (held != nullptr)
            return Step::waiting;
        // Reserve a spare for the next switch, but not while an engine handed out
        // (fading, or refused) is still on its way back to fill it.
        if (! audioReady)
            return Step::idle;
        collectReturned(); // what came back before the audio thread went idle
        return EnginePool::forProcess().topUp(shape) ? Step::worked : Step::idle;
    }

    if (held == nullptr || ! HandOver::sameRoom(held->key, key))
    {
        if (loadHeld(key))
            return Step::worked;
        return cancelled() ? Step::waiting : Step::failed;
    }
    if (! audioReady)
        return Step::waiting;
    publishHeld();
    return Step::worked;
}

// Loads the room of `key` into the held engine, or a spare, in this builder's turn.
bool ReverbEngine::loadHeld(std::uint64_t key)
{
    auto& pool = EnginePool::forProcess();
    if (! pool.acquireTurn(interrupted))
        return false;
    if (held == nullptr)
        held = loadSpare(key, true);
    else if (! loadInto(*held, key, true))
        recycle(std::exchange(held, nullptr));
    pool.releaseTurn();
    return held != nullptr;
}

// Seeds the held engine at the newest recorded position, feeds it what the audio
// thread recorded meanwhile for as long as that closes the gap, and publishes it. A
// host running faster than real time outruns any feed: the audio thread then
// closes the rest itself.
void ReverbEngine::publishHeld()
{
    const auto fence = historyFence.load(std::memory_order_acquire); // first: a reset after it only moves the end on
    for (;;)
    {
        if (seedFromHistory(*held, fence, history.published()))
        {
            bool intact = true;
            for (auto gap = history.published() - held->position; intact && gap > 0;)
            {
                intact = feed(*held, history.published(), builderScratch);
                const auto left = history.published() - held->position;
                if (left >= gap)
                    break;
                gap = left;
            }
            if (intact)
                break;
        }
        // The ring moved on under a read: seeded afresh.
        if (cancelled())
            return; // kept: a later iteration seeds it
    }
    handOver.publish(std::exchange(held, nullptr));
}

bool ReverbEngine::fillImpulseCache()
{
    // The current response first, then its neighbours in the list, nearest first.
    const auto heard = irIndexOf(requestedKey.load());
    std::vector<int> order { heard };
    for (int distance = 1; distance < impulseCount; ++distance)
        for (const auto index : { heard + distance, heard - distance })
            if (index >= 0 && index < impulseCount)
                order.push_back(index);

    // Pauses within a chunk when anything wakes the builder; the conversion resumes
    // later. Reads only this owner's flags: the engines are the audio thread's.
    return impulseCache().fillNext(spec.sampleRate, order, [this]
                                   {
                                       if (auto* hook = pauseCheckHook.load())
                                           hook();
                                       return cancelled() || handOver.wake.isPending(); });
}

ReverbEngine::Engine* ReverbEngine::loadSpare(std::uint64_t key, bool onBuilder)
{
    try
    {
        auto engine = EnginePool::forProcess().take(shape);
        if (loadInto(*engine, key, onBuilder))
            return engine.release();
        recycle(engine.release());
    }
    catch (const std::exception&)
    {
        // Out of memory: the caller tries again later.
    }
    return nullptr;
}

bool ReverbEngine::loadInto(Engine& engine, std::uint64_t key, bool onBuilder)
{
    try
    {
        if (const auto userRoom = userRoomOf(key); userRoom != UserRoomSource::none)
        {
            const auto room = userRooms.atRate(userRoom, spec.sampleRate);
            if (! room || ! load(engine, key, *room->samples, room->sourceLength, room->sourceRate, spec))
                return false;
            // A room longer than the shape's, or true stereo, grew the engine's memory:
            // it is freed when it comes back rather than kept as a spare.
            engine.exceedsShape = engine.exceedsShape || room->samples->getNumSamples() > shape.reservedLength
                || (room->samples->getNumChannels() > 2 && spec.numChannels > 1);
            return true;
        }
        // On the builder, converting pauses between chunks when this owner stops or
        // goes offline.
        const auto impulse = impulseCache().get(irIndexOf(key), spec.sampleRate, [this, onBuilder]
                                                { return onBuilder && cancelled(); });
        return impulse != nullptr && load(engine, key, impulse->samples, impulse->sourceLength, impulse->sourceRate, spec);
    }
    catch (const std::exception&)
    {
        return false;
    }
}

void ReverbEngine::recycle(Engine* engine)
{
    if (engine != nullptr && engine->exceedsShape)
        MemoryReclaimer::forProcess().dispose(std::unique_ptr<Engine>(engine));
    else
        EnginePool::forProcess().give(shape, std::unique_ptr<Engine>(engine));
}

bool ReverbEngine::seedFromHistory(Engine& engine, std::uint64_t fence, std::uint64_t position)
{
    const auto samples = position - fence;
    // A user room longer than the recorded input is seeded from what is recorded:
    // older input counts as silence.
    const auto needed = (std::uint64_t) engine.convolution.historyNeeded();
    const auto available = std::min({ samples, needed, seedCapacity });
    const auto channels = history.channels();

    auto& pool = EnginePool::forProcess();
    auto seedInput = pool.takeSeedBuffer((std::size_t)(seedCapacity * (std::uint64_t) channels));
    if (seedInput.empty())
        return false;
    float* recent[2] {};
    for (int ch = 0; ch < channels; ++ch)
        recent[ch] = seedInput.data() + (std::size_t) ch * seedCapacity;
    // An interrupted seed (stop, offline) counts as not made: the caller sees the flag.
    const bool intact = history.read(position - available, available, recent)
        && engine.convolution.seed(recent, channels, (int) available, (std::int64_t) samples);
    if (intact)
    {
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
