// The engine owner's audio-thread side: preparing and stopping (no audio thread
// running), recording the input, taking a published engine, catching it up,
// crossfading, resets, and offline renders on the calling thread. The builder
// thread's side, and loading an engine, are in ReverbEngineBuilder.cpp.
#include "engine/ReverbEngine.h"
#include "engine/MemoryReclaimer.h"

#include "engine/ImpulseCatalogue.h"
#include "engine/ImpulsePreparation.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace zqv
{
std::uint64_t ReverbEngine::makeKey(int irIndex, float decay, std::uint64_t generation, std::uint32_t userRoom) noexcept
{
    std::uint32_t bits = 0;
    std::memcpy(&bits, &decay, sizeof(bits));
    return (generation << HandOver::generationShift) | ((std::uint64_t) (userRoom & UserRoomSource::serialMask) << 36)
        | ((std::uint64_t) bits << 4) | (std::uint64_t)(irIndex & 0xF);
}

float ReverbEngine::decayOf(std::uint64_t key) noexcept
{
    const auto bits = (std::uint32_t)((key >> 4) & 0xFFFFFFFFu);
    float decay = 0.0f;
    std::memcpy(&decay, &bits, sizeof(decay));
    return decay;
}

namespace
{
std::atomic<int> liveOwners { 0 };
} // namespace

ReverbEngine::ReverbEngine()
{
    ++liveOwners;
}

ReverbEngine::~ReverbEngine()
{
    stop();
    // What stop handed to the reclaimer is freed before the last owner is gone.
    if (--liveOwners == 0)
        MemoryReclaimer::forProcess().drain();
}

void ReverbEngine::requestImpulse(int irIndex, float decay, bool userRoom) noexcept
{
    // std::min(100, NaN) is 100, so a NaN decay asks for the whole IR.
    const float d = decay < 0.0f ? 0.0f : std::min(100.0f, decay);
    const int i = irIndex < 0 ? 0 : (irIndex > 15 ? 15 : irIndex);
    const auto low = makeKey(i, d, 0, userRoom ? userRooms.serial() : UserRoomSource::none);
    const auto old = requestedKey.load(std::memory_order_relaxed);
    if ((old & lowBitsMask) == low)
        return;
    // A new generation on every change: the request that asked for a room stays
    // recognisable, though a room is heard whatever the generation.
    requestedKey.store(low | ((old + (std::uint64_t { 1 } << HandOver::generationShift)) & ~lowBitsMask),
                       std::memory_order_release);
    handOver.wake.notify();
}

void ReverbEngine::setUserImpulse(std::shared_ptr<const UserImpulse> impulse)
{
    userRooms.set(std::move(impulse));
    handOver.wake.notify();
}

void ReverbEngine::prepare(const juce::dsp::ProcessSpec& newSpec, int irIndex, float decay, bool userRoom)
{
    stop();

    jassert(newSpec.numChannels >= 1 && newSpec.numChannels <= 2 && newSpec.maximumBlockSize >= 1);
    spec = newSpec;
    const auto channels = (int) spec.numChannels;
    const auto maxBlock = (int) spec.maximumBlockSize;
    fadeInput.setSize(channels, maxBlock);
    builderScratch.setSize(channels, maxBlock);
    catchUpScratch.setSize(channels, maxBlock);

    // The longest response at this rate (a sample more for rounding), and the input a
    // seed of its convolver reads: its last tier looks back up to two of the largest
    // blocks beyond the response.
    const auto longest = (std::uint64_t) std::ceil(longestImpulseSeconds() * spec.sampleRate) + 1;
    seedCapacity = longest + 2 * (std::uint64_t) conv::PartitionPlan::largestBlock;
    // Room for the audio thread to write on while a builder reads, and for the gap
    // of an engine taken behind a host that calls faster than real time (the whole
    // response length and this more).
    history.allocate(seedCapacity + (std::uint64_t) std::ceil(0.5 * spec.sampleRate) + spec.maximumBlockSize, channels,
                     maxBlock);
    historyFence.store(0);

    crossfadeLength = std::max(1, (int) (spec.sampleRate * 0.05));
    crossfadePosition = 0;
    longCatchUp = std::max((std::uint64_t) std::ceil(longCatchUpSeconds * spec.sampleRate), 2 * (std::uint64_t) maxBlock);

    requestImpulse(irIndex, decay, userRoom);
    const auto key = requestedKey.load();
    // This rate's converted responses stay in the shared cache while the engine runs at it.
    rateLease = impulseCache().lease(spec.sampleRate);
    // Every engine is reserved for the longest response, so the spares of all owners
    // at this rate serve any switch.
    shape = { spec.sampleRate, channels, (int) std::min<std::uint64_t>(longest, (std::uint64_t) std::numeric_limits<int>::max() / 2) };
    EnginePool::forProcess().join(shape);
    joinedPool = true;
    current = loadSpare(key, false);
    // When the load failed nothing is heard: the output stays silent, and the builder
    // retries until memory allows.
    handOver.clear(current != nullptr ? key : HandOver::none);

    stopRequested.store(false);
    offline.store(false);
    interrupted.store(false);
    builder = std::thread([this]
                          { builderLoop(); });
}

void ReverbEngine::stop()
{
    stopRequested.store(true);
    interrupted.store(true);
    if (builder.joinable())
    {
        // The builder leaves a wait at once and a conversion or a turn's wait within
        // a chunk of it.
        handOver.wake.notify();
        EnginePool::forProcess().wakeWaiting();
        builder.join();
    }

    collectReturned();
    recycle(std::exchange(held, nullptr));
    recycle(std::exchange(current, nullptr));
    recycle(std::exchange(fading, nullptr));
    recycle(std::exchange(incoming, nullptr));
    handOver.clear(HandOver::none);
    currentRungOut = fadingRungOut = false;
    skippedByCurrent = skippedByFading = 0;
    if (joinedPool)
        EnginePool::forProcess().leave(shape);
    joinedPool = false;
    // The last owner at a rate frees its converted responses.
    rateLease.release();
}

void ReverbEngine::giveBack(Engine*& engine, bool isOffline)
{
    if (engine == nullptr)
        return;
    // Offline nothing else runs, so the engine goes back to the pool at once; on the
    // audio thread the builder collects it.
    if (isOffline)
        recycle(engine);
    else
        handOver.giveBack(engine);
    engine = nullptr;
}

void ReverbEngine::dropFading(bool isOffline)
{
    giveBack(fading, isOffline);
}

void ReverbEngine::takePublished(std::uint64_t W)
{
    // A catch-up far behind (only a host running faster than real time leaves one)
    // for a room no longer asked for is given up: the builder seeds one for the newest
    // request instead, closer to the audio thread. A short one is finished: it is
    // newer than the heard room.
    if (incoming != nullptr && W - incoming->position > longCatchUp
        && ! HandOver::sameRoom(incoming->key, requestedKey.load(std::memory_order_relaxed)))
    {
        handOver.catchUp(HandOver::none); // before the wake-up the give-back sends
        giveBack(incoming, false);
    }
    // The builder publishes only while no crossfade or catch-up runs; after a reset
    // or an offline segment one may still run.
    if (fading != nullptr || incoming != nullptr)
        return;
    auto* published = handOver.peek();
    // Seeded past this block's start: it has heard this block already, and plays
    // from the next one on.
    if (published == nullptr || published->position > W)
        return;
    // Seeded since the last reset, with its gap still in the ring (the same bound
    // every reader of the ring uses), and built for a later request than the heard
    // room's: any such engine is taken, even when the request has moved on since.
    const auto heard = handOver.heard();
    const bool usable = published->startPosition == historyFence.load(std::memory_order_relaxed)
        && history.holds(published->position)
        && (heard == HandOver::none || HandOver::isLaterRequest(published->key, heard));
    if (! usable)
    {
        handOver.takeFromSlot(HandOver::none);
        handOver.giveBack(published);
        return;
    }
    handOver.setBusy(true); // before the slot empties: the builder waits for the crossfade
    handOver.takeFromSlot(published->key);
    incoming = published;
}

void ReverbEngine::catchUpIncoming(std::uint64_t W, std::uint64_t n)
{
    // The block itself and at most catchUpBudget(n) of the gap: bounded work, and the
    // gap shrinks by that much every block, so the ring keeps holding it.
    // It hands over once the rest fits in the budget (the block itself it then plays
    // as the heard engine), so no block feeds it more than n + budget samples.
    const auto gap = W - incoming->position;
    const auto budget = catchUpBudget(n);
    const bool handsOver = gap <= budget;
    if (! feed(*incoming, handsOver ? W : incoming->position + n + budget, catchUpScratch))
    {
        handOver.catchUp(HandOver::none); // before the wake-up the give-back sends
        giveBack(incoming, false);
        return;
    }
    if (! handsOver)
        return;
    fading = current;
    current = std::exchange(incoming, nullptr);
    crossfadePosition = 0;
    handOver.hear(current->key);
}

void ReverbEngine::processBlock(juce::AudioBuffer<float>& buffer, int numSamples, bool isOffline)
{
    const auto n = (std::uint64_t) numSamples;
    const auto channels = std::min(buffer.getNumChannels(), (int) spec.numChannels);
    const auto W = history.writePosition();

    history.write(buffer.getArrayOfReadPointers(), channels, numSamples);

    if (! isOffline)
    {
        takePublished(W);
        if (incoming != nullptr)
            catchUpIncoming(W, n);
    }

    buffer.setNotClear();
    if (fading != nullptr)
        for (int ch = 0; ch < channels; ++ch)
            fadeInput.copyFrom(ch, 0, buffer, ch, 0, numSamples);

    auto block = juce::dsp::AudioBlock<float>(buffer).getSubsetChannelBlock(0, (size_t) channels).getSubBlock(0, (size_t) numSamples);
    if (current != nullptr)
        current->convolution.process(block);
    else
        block.clear();

    if (fading != nullptr)
    {
        auto fadeBlock = juce::dsp::AudioBlock<float>(fadeInput).getSubsetChannelBlock(0, (size_t) channels).getSubBlock(0, (size_t) numSamples);
        fading->convolution.process(fadeBlock);

        // Linear in amplitude; the first sample after the hand-over already has g = 1/length.
        const auto length = (float) crossfadeLength;
        for (int ch = 0; ch < channels; ++ch)
        {
            auto* out = buffer.getWritePointer(ch);
            const auto* old = fadeInput.getReadPointer(ch);
            for (int j = 0; j < numSamples; ++j)
            {
                const auto g = std::min((float) (crossfadePosition + j + 1) / length, 1.0f);
                out[j] = out[j] * g + old[j] * (1.0f - g);
            }
        }
        crossfadePosition += numSamples;

        if (crossfadePosition >= crossfadeLength)
            dropFading(isOffline);
    }
    handOver.setBusy(fading != nullptr || incoming != nullptr);
    currentRungOut = current == nullptr || current->convolution.isRungOut();
    fadingRungOut = fading != nullptr && fading->convolution.isRungOut();
}

void ReverbEngine::setRenderMode(bool isOffline)
{
    if (offline.load() == isOffline)
        return;

    if (isOffline)
    {
        offline.store(true);
        interrupted.store(true);
        // Waits for a build step in progress, which ends within a chunk of a
        // conversion (or at once when it waits for its turn); afterwards the builder
        // leaves the hand-over alone, and this thread empties it.
        EnginePool::forProcess().wakeWaiting();
        const std::lock_guard<std::mutex> lock(buildMutex);
        if (auto* published = handOver.peek())
        {
            handOver.takeFromSlot(HandOver::none);
            recycle(published);
        }
        recycle(std::exchange(incoming, nullptr));
        collectReturned();
        if (current != nullptr)
            handOver.hear(current->key);
        handOver.setBusy(fading != nullptr);
    }
    else
    {
        offline.store(false);
        interrupted.store(false);
        handOver.wake.notify();
    }
}

void ReverbEngine::updateOffline()
{
    if (fading != nullptr)
        return;

    const auto key = requestedKey.load();
    if (current != nullptr && HandOver::sameRoom(current->key, key))
    {
        current->key = key; // only the generation changed
        handOver.hear(key);
        return;
    }

    auto* engine = loadSpare(key, false);
    if (engine == nullptr)
        return; // the next segment tries again

    // Nothing writes the history meanwhile, so the seed always succeeds.
    const bool seeded = seedFromHistory(*engine, historyFence.load(), history.writePosition());
    jassert(seeded);
    juce::ignoreUnused(seeded);

    fading = current;
    current = engine;
    crossfadePosition = 0;
    handOver.hear(key);
}

void ReverbEngine::render(juce::AudioBuffer<float>& buffer, int numSamples, bool isOffline)
{
    if (numSamples < 1)
        return;
    if (history.capacity() == 0)
    {
        // Not prepared: nothing to convolve with.
        buffer.clear(0, numSamples);
        return;
    }

    applySkippedSilence();
    setRenderMode(isOffline);
    const auto maxBlock = (int) spec.maximumBlockSize;

    if (! isOffline)
    {
        if (numSamples <= maxBlock)
        {
            processBlock(buffer, numSamples, false);
            return;
        }
        // Longer calls than prepared for are split rather than overrunning the scratch buffers.
        for (int done = 0; done < numSamples;)
        {
            const auto segment = std::min(numSamples - done, maxBlock);
            juce::AudioBuffer<float> view(buffer.getArrayOfWritePointers(), buffer.getNumChannels(), done, segment);
            processBlock(view, segment, false);
            done += segment;
        }
        return;
    }

    // Offline: changes start at segment boundaries, and a crossfade always ends on one,
    // so the next change can follow at exactly that sample.
    for (int done = 0; done < numSamples;)
    {
        updateOffline();
        auto segment = std::min(numSamples - done, maxBlock);
        if (fading != nullptr)
            segment = std::min(segment, crossfadeLength - crossfadePosition);
        juce::AudioBuffer<float> view(buffer.getArrayOfWritePointers(), buffer.getNumChannels(), done, segment);
        processBlock(view, segment, true);
        done += segment;
    }
}

bool ReverbEngine::skipSilence(int numSamples, bool isOffline)
{
    if (numSamples < 1)
        return true;
    if (history.capacity() == 0)
        return true; // not prepared: render would write the same zeros
    // A switch of mode, a catch-up or a room to take or load is rendered as usual;
    // so is a convolver whose state is not all zero yet. A crossfade between two
    // silent rooms is silent: it runs on without their work.
    if (numSamples > (int) spec.maximumBlockSize || offline.load() != isOffline || incoming != nullptr)
        return false;
    if (fading != nullptr)
    {
        // Offline, a crossfade ends on a segment boundary (the next change may start there).
        if (! fadingRungOut || (isOffline && numSamples > crossfadeLength - crossfadePosition))
            return false;
    }
    else if (isOffline)
    {
        if (current == nullptr || ! HandOver::sameRoom(current->key, requestedKey.load()))
            return false;
        updateOffline(); // the same room: at most a new generation, no work
    }
    if (! isOffline && handOver.peek() != nullptr)
        return false;
    if (! currentRungOut)
        return false;

    history.writeSilence(numSamples);
    skippedByCurrent += numSamples;
    if (fading != nullptr)
    {
        skippedByFading += numSamples;
        crossfadePosition += numSamples;
        if (crossfadePosition >= crossfadeLength)
        {
            skippedByFading = 0;
            dropFading(isOffline);
        }
    }
    handOver.setBusy(fading != nullptr);
    return true;
}

void ReverbEngine::applySkippedSilence() noexcept
{
    if (skippedByCurrent > 0 && current != nullptr)
        current->convolution.skipSilence(skippedByCurrent);
    if (skippedByFading > 0 && fading != nullptr)
        fading->convolution.skipSilence(skippedByFading);
    skippedByCurrent = skippedByFading = 0;
}

void ReverbEngine::reset(bool isOffline)
{
    setRenderMode(isOffline);
    // Input from before the discontinuity never reaches a new engine: seeds count from
    // the fence, and an engine seeded before it is refused or dropped. The builder
    // then still sees the requested room differ from the heard one and builds again.
    historyFence.store(history.writePosition(), std::memory_order_release);

    if (current != nullptr)
        current->convolution.reset();
    dropFading(isOffline);
    // The reset convolver has stale data beyond what it reads: not rung out.
    skippedByCurrent = skippedByFading = 0;
    currentRungOut = current == nullptr;
    fadingRungOut = false;
    if (incoming != nullptr)
    {
        handOver.catchUp(HandOver::none);
        giveBack(incoming, isOffline);
    }
    handOver.setBusy(false);
}
} // namespace zqv
