#include "engine/ReverbEngine.h"

#include "engine/ImpulseCatalogue.h"
#include "engine/ImpulsePreparation.h"

#include <algorithm>
#include <cmath>
#include <cstring>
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
    // The normalised response at the host rate, converted once per rate and shared.
    const auto impulse = impulseCache().get(irIndexOf(key), processSpec.sampleRate);
    if (impulse == nullptr)
        return nullptr;

    auto ir = shortenForDecay(impulse->samples, impulse->sourceLength, impulse->sourceRate, processSpec.sampleRate,
                              decayOf(key));
    std::unique_ptr<Engine> engine(new Engine());
    engine->key = key;
    // Already at the host rate: the convolver converts nothing.
    engine->convolution.load(std::move(ir), processSpec.sampleRate, processSpec);
    return engine.release();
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
    catchUpScratch.setSize(channels, maxBlock);
    builderScratch.setSize(channels, maxBlock);

    historyLength = (std::uint64_t) std::ceil(maxTailSeconds() * spec.sampleRate);
    historyCapacity = historyLength + (std::uint64_t) std::ceil(2.0 * spec.sampleRate) + spec.maximumBlockSize;
    history.reset(); // free the old ring before allocating the new one
    const auto ringSize = (std::size_t)(historyCapacity * spec.numChannels);
    history.reset(new std::atomic<float>[ringSize]);
    for (std::size_t i = 0; i < ringSize; ++i)
        history[i].store(0.0f, std::memory_order_relaxed);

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
    current = build(key, spec);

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
    const auto current = irIndexOf(key);
    std::vector<int> order { current };
    for (int distance = 1; distance < impulseCount; ++distance)
        for (const auto index : { current + distance, current - distance })
            if (index >= 0 && index < impulseCount)
                order.push_back(index);

    // Pauses within a chunk when anything needs building; the conversion resumes later.
    return impulseCache().fillNext(spec.sampleRate, order, [this, key]
                                   { return stopRequested.load() || offline.load() || rebuildRequested.load()
                                         || requestedKey.load() != key; });
}

void ReverbEngine::builderIteration()
{
    delete retired.exchange(nullptr, std::memory_order_acquire);

    const auto key = requestedKey.load(std::memory_order_acquire);
    if (rebuildRequested.exchange(false))
        lastBuilt.reset();
    else if (lastBuilt == key)
        return;

    std::unique_ptr<Engine> engine;
    try
    {
        engine.reset(build(key, spec));
    }
    catch (const std::exception&)
    {
        return; // try again at the next wake-up
    }
    if (engine == nullptr)
        return;

    const auto H = historyLength;
    const auto C = historyCapacity;
    const std::uint64_t maxBlock = spec.maximumBlockSize;
    const auto abandoned = [&]
    { return stopRequested.load() || ! sameImpulse(key); };

    const auto W0 = publishedWritePosition.load(std::memory_order_acquire);
    const auto start = std::max(W0 >= H ? W0 - H : 0, historyFence.load(std::memory_order_acquire));
    engine->startPosition = engine->position = start;
    const auto limit = W0 + H / 4;
    auto target = W0;

    // Replay history in passes, chasing what the audio thread writes meanwhile, but
    // never beyond limit and in at most nine passes; the rest is left to the audio thread.
    for (int passes = 0;; ++passes)
    {
        while (engine->position < target)
        {
            if (abandoned())
                return; // lastBuilt unchanged: the next iteration builds again if needed
            const auto chunkStart = engine->position;
            feed(*engine, std::min(target, chunkStart + maxBlock), builderScratch, maxBlock);
            // The writer may have reached the slots just read: the chunk cannot be trusted.
            std::atomic_thread_fence(std::memory_order_acquire);
            if (publishedWritePosition.load(std::memory_order_relaxed) + maxBlock - chunkStart >= C)
                return;
        }

        const auto newTarget = std::min(publishedWritePosition.load(std::memory_order_acquire), limit);
        if (passes >= 8 || newTarget <= target || newTarget - target <= maxBlock)
            break;
        target = newTarget;
    }

    if (abandoned())
        return;

    // A newer build replaces one the audio thread has not taken yet.
    delete pending.exchange(engine.release(), std::memory_order_acq_rel);
    lastBuilt = key;
}

void ReverbEngine::feed(Engine& engine, std::uint64_t until, juce::AudioBuffer<float>& scratch, std::uint64_t maxSamples)
{
    if (until <= engine.position)
        return;
    const auto end = engine.position + std::min(until - engine.position, maxSamples);
    const auto channels = (int) spec.numChannels;
    const auto C = historyCapacity;

    while (engine.position < end)
    {
        const auto n = (int) std::min<std::uint64_t>(end - engine.position, spec.maximumBlockSize);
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
        juce::dsp::AudioBlock<float> block(scratch);
        engine.convolution.process(block.getSubBlock(0, (size_t) n));
        engine.position += (std::uint64_t) n;
    }
}

void ReverbEngine::retire(Engine* engine) noexcept
{
    // Only ever stored while empty: a hand-over starts only when the slot is free.
    jassert(retired.load(std::memory_order_relaxed) == nullptr);
    retired.store(engine, std::memory_order_release);
}

// Offline nothing else runs, so the engine goes at once; on the audio thread the
// builder frees it.
void ReverbEngine::dropFading(bool isOffline) noexcept
{
    if (fading == nullptr)
        return;
    if (isOffline)
        delete fading;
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

    if (! isOffline && incoming == nullptr && fading == nullptr
        && retired.load(std::memory_order_acquire) == nullptr
        && pending.load(std::memory_order_relaxed) != nullptr)
        incoming = pending.exchange(nullptr, std::memory_order_acq_rel);

    if (incoming != nullptr)
    {
        const auto lag = W - incoming->position;
        const bool overrun = lag + n >= C;
        const bool beforeFence = incoming->startPosition < historyFence.load(std::memory_order_relaxed);
        if (! sameImpulse(incoming->key) || overrun || beforeFence)
        {
            if (overrun || beforeFence)
                rebuildRequested.store(true);
            retire(incoming);
            incoming = nullptr;
        }
        else if (lag > n / 4)
        {
            // At most 2n samples per block, so the lag shrinks by up to n per block.
            feed(*incoming, W + n, catchUpScratch, 2 * n);
        }
        else
        {
            feed(*incoming, W, catchUpScratch, lag);
            fading = current;
            current = incoming;
            incoming = nullptr;
            crossfadePosition = 0;
        }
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
        delete pending.exchange(nullptr);
        delete retired.exchange(nullptr);
        delete incoming;
        incoming = nullptr;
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

    Engine* engine = nullptr;
    try
    {
        engine = build(key, spec);
    }
    catch (const std::exception&)
    {
        engine = nullptr;
    }
    if (engine == nullptr)
        return; // the next segment tries again

    const auto fence = historyFence.load();
    engine->position = writePosition - std::min(writePosition - fence, historyLength);
    engine->startPosition = engine->position;
    feed(*engine, writePosition, catchUpScratch, writePosition - engine->position);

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
    // History from before the discontinuity is never replayed; engines fed from it
    // are discarded when the audio thread examines them.
    historyFence.store(writePosition, std::memory_order_release);

    if (current != nullptr)
        current->convolution.reset();
    dropFading(isOffline);
}
} // namespace zqv
