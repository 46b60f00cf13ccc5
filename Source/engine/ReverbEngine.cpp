#include "engine/ReverbEngine.h"

#include "engine/ImpulseCatalogue.h"
#include "engine/ImpulsePreparation.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace zqv
{
std::uint64_t ReverbEngine::makeKey(int irIndex, float decay, std::uint64_t generation) noexcept
{
    std::uint32_t bits = 0;
    std::memcpy(&bits, &decay, sizeof(bits));
    return (generation << 36) | ((std::uint64_t) bits << 4) | (std::uint64_t)(irIndex & 0xF);
}

float ReverbEngine::decayOf(std::uint64_t key) noexcept
{
    const auto bits = (std::uint32_t)((key >> 4) & 0xFFFFFFFFu);
    float decay = 0.0f;
    std::memcpy(&decay, &bits, sizeof(decay));
    return decay;
}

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
    const auto impulse = impulseCache().get(irIndexOf(key), processSpec.sampleRate);
    if (impulse == nullptr)
        return false;

    auto ir = shortenForDecay(impulse->samples, impulse->sourceLength, impulse->sourceRate, processSpec.sampleRate,
                              decayOf(key));
    engine.key = key;
    engine.position = engine.startPosition = 0;
    // Already at the host rate: the convolver converts nothing.
    engine.convolution.load(std::move(ir), processSpec.sampleRate, processSpec);
    return true;
}

static_assert(std::atomic<float>::is_always_lock_free, "history samples must be lock-free");
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "positions and keys must be lock-free");
static_assert(std::atomic<ReverbEngine::Engine*>::is_always_lock_free, "engine slots must be lock-free");

ReverbEngine::ReverbEngine() = default;

ReverbEngine::~ReverbEngine()
{
    stop();
}

void ReverbEngine::requestImpulse(int irIndex, float decay) noexcept
{
    // std::min(100, NaN) is 100, so a NaN decay asks for the whole IR.
    const float d = decay < 0.0f ? 0.0f : std::min(100.0f, decay);
    const int i = irIndex < 0 ? 0 : (irIndex > 15 ? 15 : irIndex);
    const auto low = makeKey(i, d);
    const auto old = requestedKey.load(std::memory_order_relaxed);
    if ((old & lowBitsMask) == low)
        return;
    // A new generation on every change, so returning to an earlier setting still
    // differs from whatever was built last.
    requestedKey.store(low | ((old + (std::uint64_t { 1 } << 36)) & ~lowBitsMask), std::memory_order_release);
}

bool ReverbEngine::sameImpulse(std::uint64_t key) const noexcept
{
    return irIndexOf(requestedKey.load(std::memory_order_acquire)) == irIndexOf(key);
}

void ReverbEngine::prepare(const juce::dsp::ProcessSpec& newSpec, int irIndex, float decay)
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
    // Room for the audio thread to write on while a builder reads.
    historyCapacity = seedCapacity + (std::uint64_t) std::ceil(2.0 * spec.sampleRate) + spec.maximumBlockSize;
    history.reset(); // free the old ring before allocating the new one
    const auto ringSize = (std::size_t)(historyCapacity * spec.numChannels);
    history.reset(new std::atomic<float>[ringSize]);
    for (std::size_t i = 0; i < ringSize; ++i)
        history[i].store(0.0f, std::memory_order_relaxed);
    seedInput.assign((std::size_t)(seedCapacity * spec.numChannels), 0.0f);

    writePosition = 0;
    historyFence.store(0);
    publishedWritePosition.store(0);
    rebuildRequested.store(false);

    crossfadeLength = std::max(1, (int) (spec.sampleRate * 0.05));
    crossfadePosition = 0;

    requestImpulse(irIndex, decay);
    const auto key = requestedKey.load();
    // This rate's converted responses stay in the shared cache while the engine runs at it.
    rateLease = impulseCache().lease(spec.sampleRate);
    reservedLength = (int) std::min<std::uint64_t>(longest, (std::uint64_t) std::numeric_limits<int>::max() / 2);
    spares.clear();
    spares.reserve(spareEngines + 1);
    // The heard engine is reserved for the longest response too: it becomes a spare
    // once replaced. The other spares are touched by the builder, in the background.
    enginesMade = 0;
    std::unique_ptr<Engine> first(newSpare());
    current = load(*first, key, spec) ? first.release() : nullptr;

    stopRequested.store(false);
    offline.store(false);
    // Counts as built even when the build returned null: the output stays silent
    // until the request changes.
    lastBuilt = key;

    builder = std::thread([this]
                          { builderLoop(); });
}

void ReverbEngine::stop()
{
    stopRequested.store(true);
    if (builder.joinable())
        builder.join();

    delete pending.exchange(nullptr);
    delete retired.exchange(nullptr);
    delete current;
    delete fading;
    delete incoming;
    current = fading = incoming = nullptr;
    spares.clear();
    enginesMade = 0;
}

void ReverbEngine::builderLoop()
{
    while (! stopRequested.load())
    {
        bool idle = false;
        {
            const std::lock_guard<std::mutex> lock(buildMutex);
            if (! offline.load())
            {
                builderIteration();
                idle = lastBuilt == requestedKey.load() && ! rebuildRequested.load();
            }
        }
        // With nothing to build, convert what a later switch may need.
        if (idle && fillImpulseCache())
            continue;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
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
                                   { return stopRequested.load() || offline.load() || rebuildRequested.load()
                                         || requestedKey.load() != key; });
}

ReverbEngine::Engine* ReverbEngine::takeSpare()
{
    if (! spares.empty())
    {
        auto* engine = spares.back().release();
        spares.pop_back();
        return engine;
    }
    return newSpare();
}

ReverbEngine::Engine* ReverbEngine::newSpare()
{
    std::unique_ptr<Engine> engine(new Engine());
    engine->convolution.reserve(reservedLength, (int) spec.numChannels);
    ++enginesMade;
    return engine.release();
}

void ReverbEngine::discard(Engine* engine)
{
    if (engine == nullptr)
        return;
    delete engine;
    enginesMade = std::max(0, enginesMade - 1);
}

ReverbEngine::Engine* ReverbEngine::loadSpare(std::uint64_t key)
{
    Engine* engine = nullptr;
    try
    {
        engine = takeSpare();
        if (load(*engine, key, spec))
            return engine;
        recycle(engine);
    }
    catch (const std::exception&)
    {
        discard(engine);
    }
    return nullptr;
}

void ReverbEngine::recycle(Engine* engine)
{
    if (engine == nullptr)
        return;
    if (spares.size() < (size_t) spareEngines)
        spares.emplace_back(engine); // capacity reserved at prepare: nothing allocates
    else
        discard(engine);
}

void ReverbEngine::collectRetired()
{
    recycle(retired.exchange(nullptr, std::memory_order_acquire));
}

void ReverbEngine::builderIteration()
{
    collectRetired();

    const auto key = requestedKey.load(std::memory_order_acquire);
    if (rebuildRequested.exchange(false))
        lastBuilt.reset();
    else if (lastBuilt == key)
    {
        // Idle: touch the memory of the next spare engine before a switch needs it,
        // unless engines handed out (fading, waiting to be collected) come back to fill it.
        if (spares.size() < (size_t) spareEngines && enginesMade < 1 + spareEngines)
            recycle(newSpare());
        return;
    }

    auto* engine = loadSpare(key);
    if (engine == nullptr)
        return; // try again at the next wake-up

    if (! offerUntilTaken(*engine, key))
    {
        recycle(engine);
        return; // lastBuilt unchanged: the next iteration builds again if needed
    }
    lastBuilt = key;
}

// Seeds the engine at the newest recorded position, feeds what the audio thread
// writes meanwhile and offers it; when a block passes without the audio thread
// taking it, takes it back and repeats. True once the audio thread has it; false
// when the build is abandoned (the engine is then the builder's again).
bool ReverbEngine::offerUntilTaken(Engine& engine, std::uint64_t key)
{
    const auto abandoned = [&]
    { return stopRequested.load() || offline.load() || ! sameImpulse(key); };

    // The audio thread keeps pace with the builder only when the host runs faster than
    // real time (or the new room costs more per block than the heard one). Then, after
    // levelOffers rounds (a feed or an offer each) that ended with the audio thread
    // ahead, or at once when a feed let the gap grow, the engine is offered behind and
    // the audio thread closes the gap itself. A gap that takes longer to feed than a
    // seed is seeded over instead.
    using Clock = std::chrono::steady_clock;
    Clock::duration seedTime {}, feedTime {};
    const auto timed = [](Clock::duration& took, auto&& work)
    {
        const auto start = Clock::now();
        const bool done = work();
        took = Clock::now() - start;
        return done;
    };
    bool seeded = false;
    int rounds = 0;
    bool behind = false;
    std::uint64_t lastFed = 0;
    for (;;)
    {
        if (abandoned())
        {
            behindAccepted.store(false, std::memory_order_relaxed);
            return false;
        }
        collectRetired(); // the audio thread takes nothing while its retire slot is full

        // The fence first: a reset after it only makes the position newer.
        const auto fence = historyFence.load(std::memory_order_acquire);
        const auto newest = publishedWritePosition.load(std::memory_order_acquire);
        const auto seedHere = [&]
        { return seedFromHistory(engine, fence, newest); };
        if (! seeded || engine.startPosition != fence)
        {
            seeded = timed(seedTime, seedHere);
            lastFed = 0;
            continue;
        }
        const auto gap = newest - engine.position;
        behind = behind || ++rounds > levelOffers || (lastFed > 0 && gap > lastFed);
        if (gap > 0)
        {
            if (behind && feedTime > seedTime)
                seeded = timed(seedTime, seedHere);
            else
            {
                seeded = timed(feedTime, [&]
                               { return feed(engine, newest, builderScratch); });
                lastFed = gap;
            }
            if (! seeded || ! behind)
                continue;
        }

        behindAccepted.store(behind, std::memory_order_relaxed);
        // Copies: once offered, the engine is the audio thread's to change.
        const auto offeredAt = engine.position;
        const auto offeredSince = engine.startPosition;
        offeredPosition.store(offeredAt, std::memory_order_relaxed);
        offeredFence.store(offeredSince, std::memory_order_relaxed);
        auto published = publishedWritePosition.load(std::memory_order_acquire);
        pending.store(&engine, std::memory_order_release);
        // Until the audio thread takes it or plays on without it: a level offer is of
        // no use once a block has passed; one behind stays until a block has started
        // after it was made (the second change of position). Polled finely at first; a
        // host that has stopped calling costs little.
        int changes = 0;
        const auto waiting = [&]
        {
            if (pending.load(std::memory_order_acquire) != &engine
                || historyFence.load(std::memory_order_acquire) != offeredSince || abandoned())
                return false;
            const auto now = publishedWritePosition.load(std::memory_order_acquire);
            if (now != published)
            {
                published = now;
                ++changes;
            }
            return behind ? changes < 2 : now == offeredAt;
        };
        for (int polls = 0; waiting(); ++polls)
            std::this_thread::sleep_for(std::chrono::microseconds(polls < 500 ? 100 : 2000));

        auto* expected = &engine;
        if (! pending.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel))
        {
            behindAccepted.store(false, std::memory_order_relaxed);
            return true; // taken
        }
    }
}

bool ReverbEngine::historyIntactFrom(std::uint64_t position) const noexcept
{
    // The writer may be anywhere in the block after the published position: the
    // slots read are sound while it cannot have come round to them again.
    std::atomic_thread_fence(std::memory_order_acquire);
    return publishedWritePosition.load(std::memory_order_relaxed) + spec.maximumBlockSize - position < historyCapacity;
}

bool ReverbEngine::seedFromHistory(Engine& engine, std::uint64_t fence, std::uint64_t position)
{
    const auto samples = position - fence;
    const auto needed = (std::uint64_t) engine.convolution.historyNeeded();
    jassert(needed <= seedCapacity);
    const auto available = std::min({ samples, needed, seedCapacity });
    const auto from = position - available;
    const auto channels = (int) spec.numChannels;
    const auto C = historyCapacity;

    const float* recent[2] {};
    for (int ch = 0; ch < channels; ++ch)
    {
        const auto* ring = history.get() + (std::size_t) ch * C;
        auto* out = seedInput.data() + (std::size_t) ch * seedCapacity;
        auto slot = from % C;
        for (std::uint64_t j = 0; j < available; ++j)
        {
            out[j] = ring[slot].load(std::memory_order_relaxed);
            if (++slot == C)
                slot = 0;
        }
        recent[ch] = out;
    }
    if (! historyIntactFrom(from))
        return false;

    engine.convolution.seed(recent, channels, (int) available, (std::int64_t) samples);
    engine.startPosition = fence;
    engine.position = position;
    return true;
}

bool ReverbEngine::feed(Engine& engine, std::uint64_t until, juce::AudioBuffer<float>& scratch)
{
    const auto channels = (int) spec.numChannels;
    const auto C = historyCapacity;

    while (engine.position < until)
    {
        const auto n = (int) std::min<std::uint64_t>(until - engine.position, spec.maximumBlockSize);
        for (int ch = 0; ch < channels; ++ch)
        {
            const auto* ring = history.get() + (std::size_t) ch * C;
            auto* out = scratch.getWritePointer(ch);
            auto slot = engine.position % C;
            for (int j = 0; j < n; ++j)
            {
                out[j] = ring[slot].load(std::memory_order_relaxed);
                if (++slot == C)
                    slot = 0;
            }
        }
        if (! historyIntactFrom(engine.position))
            return false;
        juce::dsp::AudioBlock<float> block(scratch);
        engine.convolution.process(block.getSubBlock(0, (size_t) n));
        engine.position += (std::uint64_t) n;
    }
    return true;
}

void ReverbEngine::catchUpIncoming(std::uint64_t W, std::uint64_t n)
{
    if (! sameImpulse(incoming->key) || incoming->startPosition != historyFence.load(std::memory_order_relaxed))
    {
        // Superseded, or seeded before a reset: the retire slot was free when it was taken.
        retire(incoming);
        incoming = nullptr;
        return;
    }
    const auto lag = W - incoming->position;
    const auto extra = std::max<std::uint64_t>(1, n / 4);
    if (lag > extra)
    {
        // This block and a quarter block of the gap: bounded work, and the gap shrinks.
        feed(*incoming, incoming->position + n + extra, catchUpScratch);
        return;
    }
    feed(*incoming, W, catchUpScratch);
    fading = current;
    current = incoming;
    incoming = nullptr;
    crossfadePosition = 0;
}

void ReverbEngine::retire(Engine* engine) noexcept
{
    // Only ever stored while empty: a hand-over starts only when the slot is free.
    jassert(retired.load(std::memory_order_relaxed) == nullptr);
    retired.store(engine, std::memory_order_release);
}

// Offline nothing else runs, so the engine goes back to the spares at once; on the
// audio thread the builder collects it.
void ReverbEngine::dropFading(bool isOffline)
{
    if (fading == nullptr)
        return;
    if (isOffline)
        recycle(fading);
    else
        retire(fading);
    fading = nullptr;
}

void ReverbEngine::processBlock(juce::AudioBuffer<float>& buffer, int numSamples, bool isOffline)
{
    const auto n = (std::uint64_t) numSamples;
    const auto channels = std::min(buffer.getNumChannels(), (int) spec.numChannels);
    const auto C = historyCapacity;
    const auto W = writePosition;

    // Record the input. The fence orders the last published position before these
    // stores, so a builder that sees one of them also sees that position.
    std::atomic_thread_fence(std::memory_order_release);
    for (int ch = 0; ch < (int) spec.numChannels; ++ch)
    {
        auto* ring = history.get() + (std::size_t) ch * C;
        const auto* in = ch < channels ? buffer.getReadPointer(ch) : nullptr;
        auto slot = W % C;
        for (int j = 0; j < numSamples; ++j)
        {
            ring[slot].store(in != nullptr ? in[j] : 0.0f, std::memory_order_relaxed);
            if (++slot == C)
                slot = 0;
        }
    }

    // Take an offered engine only when it has heard exactly the input before this
    // block, so the hand-over costs nothing but the crossfade; one seeded before a
    // reset is taken only to be discarded and built again. Both need the retire slot
    // free and no other hand-over running, which keeps that slot to one engine.
    if (! isOffline && fading == nullptr && incoming == nullptr && retired.load(std::memory_order_acquire) == nullptr)
    {
        auto* offered = pending.load(std::memory_order_acquire);
        const auto fence = historyFence.load(std::memory_order_relaxed);
        // Behind by at most what the ring still holds once this block is written.
        const auto takeable = [&](std::uint64_t at)
        { return at == W || (behindAccepted.load(std::memory_order_relaxed) && at < W && W - at + 2 * n < C); };
        if (offered != nullptr)
        {
            const bool stale = offeredFence.load(std::memory_order_relaxed) != fence;
            const bool ready = takeable(offeredPosition.load(std::memory_order_relaxed));
            if ((stale || ready) && pending.compare_exchange_strong(offered, nullptr, std::memory_order_acq_rel))
            {
                // Ours now. It may have been taken back and offered again since the
                // positions were read, so check what it says itself.
                if (offered->startPosition == fence && sameImpulse(offered->key) && takeable(offered->position))
                    incoming = offered;
                else
                {
                    rebuildRequested.store(true);
                    retire(offered);
                }
            }
        }
    }
    if (incoming != nullptr)
        catchUpIncoming(W, n);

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

    writePosition = W + n;
    publishedWritePosition.store(writePosition, std::memory_order_release);
}

void ReverbEngine::setRenderMode(bool isOffline)
{
    if (offline.load() == isOffline)
        return;

    if (isOffline)
    {
        offline.store(true);
        // Waits for a build in progress; afterwards the builder skips its iterations.
        const std::lock_guard<std::mutex> lock(buildMutex);
        recycle(pending.exchange(nullptr));
        recycle(std::exchange(incoming, nullptr));
        collectRetired();
        rebuildRequested.store(false);
    }
    else
    {
        // Written before the builder can see offline cleared.
        if (current != nullptr)
            lastBuilt = current->key;
        else
            lastBuilt.reset();
        offline.store(false);
    }
}

void ReverbEngine::updateOffline()
{
    if (fading != nullptr)
        return;

    const auto key = requestedKey.load();
    if (current != nullptr && ((current->key ^ key) & lowBitsMask) == 0)
    {
        current->key = key; // only the generation changed
        return;
    }

    auto* engine = loadSpare(key);
    if (engine == nullptr)
        return; // the next segment tries again

    // Nothing writes the history meanwhile, so the seed always succeeds.
    const bool seeded = seedFromHistory(*engine, historyFence.load(), writePosition);
    jassert(seeded);
    juce::ignoreUnused(seeded);

    fading = current;
    current = engine;
    crossfadePosition = 0;
}
void ReverbEngine::render(juce::AudioBuffer<float>& buffer, int numSamples, bool isOffline)
{
    if (numSamples < 1)
        return;
    if (history == nullptr)
    {
        // Not prepared: nothing to convolve with.
        buffer.clear(0, numSamples);
        return;
    }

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

void ReverbEngine::reset(bool isOffline)
{
    setRenderMode(isOffline);
    // Input from before the discontinuity never reaches a new engine: seeds count from
    // the fence, and an engine seeded before it is reseeded or discarded.
    historyFence.store(writePosition, std::memory_order_release);

    if (current != nullptr)
        current->convolution.reset();
    dropFading(isOffline);
}
} // namespace zqv
