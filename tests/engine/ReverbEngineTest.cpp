#include "engine/ReverbEngine.h"
#include "engine/ImpulseCatalogue.h"
#include "engine/ImpulsePreparation.h"
#include "engine/MemoryReclaimer.h"
#include "PaceStretch.h"
#include "RealtimeHooks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace zqv
{
// Reaches the owner's slots so the tests can watch hand-overs and stand in for the
// builder where a deterministic schedule is needed.
struct ReverbEngineTestAccess
{
    using Engine = ReverbEngine::Engine;
    ReverbEngine& owner;

    Engine* current() const { return owner.current; }
    Engine* fading() const { return owner.fading; }
    Engine* incoming() const { return owner.incoming; }
    Engine* pending() const { return owner.handOver.peek(); }
    int crossfadeLength() const { return owner.crossfadeLength; }
    int crossfadePosition() const { return owner.crossfadePosition; }
    std::uint64_t writePosition() const { return owner.history.writePosition(); }
    std::uint64_t historyCapacity() const { return owner.history.capacity(); }
    std::uint64_t historyFence() const { return owner.historyFence.load(); }
    std::uint64_t requestedKey() const { return owner.requestedKey.load(); }
    std::uint64_t heard() const { return owner.handOver.heard(); }
    std::mutex& buildMutex() { return owner.buildMutex; }
    // Tickets of builders waiting for a turn to build.
    static std::size_t waitingForTurns()
    {
        auto& pool = EnginePool::forProcess();
        std::lock_guard<std::mutex> lock(pool.lock);
        return pool.waitingTickets.size();
    }
    // The spares the process keeps for this owner's rate and channels.
    std::vector<const Engine*> spareEngines() const
    {
        auto& pool = EnginePool::forProcess();
        std::lock_guard<std::mutex> lock(pool.lock);
        std::vector<const Engine*> engines;
        const auto found = pool.shapes.find(owner.shape);
        if (found != pool.shapes.end())
            for (const auto& spare : found->second.engines)
                engines.push_back(spare.get());
        return engines;
    }

    // With buildMutex held: publishes an engine as the builder would, seeded (or fed)
    // up to the position and since the fence it says. With its room requested, the
    // real builder then leaves the hand-over alone.
    void publish(Engine* engine)
    {
        if (owner.handOver.slotFull())
        {
            ADD_FAILURE() << "the builder had published an engine of its own";
            delete engine;
            return;
        }
        owner.handOver.publish(engine);
    }

    // With buildMutex held: one builder iteration on the calling thread.
    void runBuilderIteration() { owner.builderIteration(); }
    const Engine* held() const { return owner.held; }
    static void setPauseCheckHook(void (*hook)()) { ReverbEngine::pauseCheckHook.store(hook); }
    std::uint64_t builderWakeUps() const { return owner.handOver.wake.wakeUps(); }
};
} // namespace zqv

namespace
{
using zqv::ReverbEngine;
using Access = zqv::ReverbEngineTestAccess;
using Engine = ReverbEngine::Engine;
using Buffer = juce::AudioBuffer<float>;
using EnginePtr = std::unique_ptr<Engine>;

constexpr int ir5Length = 178690;

Buffer noise(int channels, int length, unsigned seed, float level = 0.5f)
{
    Buffer b(channels, length);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-level, level);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < length; ++i)
            b.setSample(ch, i, dist(rng));
    return b;
}

// Plays input[from, to) through the owner in blocks, writing the result to output.
// onBlock runs after every block with the block's first sample.
void play(ReverbEngine& owner, const Buffer& input, Buffer& output, int from, int to, int blockSize, bool offline,
          const std::function<bool(int)>& onBlock = {})
{
    Buffer block(input.getNumChannels(), blockSize);
    for (int start = from; start < to;)
    {
        const int n = std::min(blockSize, to - start);
        for (int ch = 0; ch < input.getNumChannels(); ++ch)
            block.copyFrom(ch, 0, input, ch, start, n);
        owner.render(block, n, offline);
        for (int ch = 0; ch < input.getNumChannels(); ++ch)
            output.copyFrom(ch, start, block, ch, 0, n);
        const int blockStart = start;
        start += n;
        if (onBlock && ! onBlock(blockStart))
            return;
    }
}

// Feeds input[from, to) to a convolver in chunks of at most the prepared block size.
void feedEngine(Engine& engine, const Buffer& input, int from, int to, int maxBlock, Buffer* output = nullptr)
{
    Buffer block(input.getNumChannels(), maxBlock);
    for (int start = from; start < to; start += maxBlock)
    {
        const int n = std::min(maxBlock, to - start);
        for (int ch = 0; ch < input.getNumChannels(); ++ch)
            block.copyFrom(ch, 0, input, ch, start, n);
        juce::dsp::AudioBlock<float> b(block);
        engine.convolution.process(b.getSubBlock(0, (size_t) n));
        if (output != nullptr)
            for (int ch = 0; ch < input.getNumChannels(); ++ch)
                output->copyFrom(ch, start, block, ch, 0, n);
    }
}

// What a fresh convolver for key outputs when it hears input from sample `from` on
// (up to `to`, or the end); silence elsewhere.
Buffer reference(std::uint64_t key, const juce::dsp::ProcessSpec& spec, const Buffer& input, int from = 0, int to = -1)
{
    Buffer out(input.getNumChannels(), input.getNumSamples());
    out.clear();
    EnginePtr engine(ReverbEngine::build(key, spec));
    if (engine == nullptr)
        ADD_FAILURE() << "reference build failed";
    else
        feedEngine(*engine, input, from, to < 0 ? input.getNumSamples() : to, (int) spec.maximumBlockSize, &out);
    return out;
}

// Paces the calling thread like a host's audio callback: block k is not played
// before k blocks' worth of real time have passed since the clock started.
struct RealtimePace
{
    double sampleRate;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::int64_t played = 0;

    void waitAfter(int samples)
    {
        played += samples;
        std::this_thread::sleep_until(start + std::chrono::microseconds((std::int64_t)((double) played * 1e6 / sampleRate)));
    }
};

double maxDifference(const Buffer& a, const Buffer& b, int from, int to)
{
    double worst = 0.0;
    for (int ch = 0; ch < a.getNumChannels(); ++ch)
        for (int i = from; i < to; ++i)
            worst = std::max(worst, (double) std::abs(a.getSample(ch, i) - b.getSample(ch, i)));
    return worst;
}

// Convolvers fed the same samples in different chunks differ by rounding (around
// 1e-8 here); a sample fed twice, skipped or misplaced shows far above this.
constexpr double signalTolerance = 1e-6;

// Checks out[from, to) against: oldRef before h, a linear crossfade of `length`
// samples starting at h (gain (j+1)/length at sample h+j), newRef afterwards. Where
// the two signals differ clearly the gain is also solved for, which pins the
// crossfade's start and slope to well under one sample.
void expectCrossfade(const Buffer& out, const Buffer& oldRef, const Buffer& newRef, int h, int length, int from, int to)
{
    const bool whole = h >= from && h + length <= to;
    const double apart = whole ? maxDifference(oldRef, newRef, h, h + length) : 0.0;
    double worst = 0.0, worstGain = 0.0;
    int solved = 0;
    for (int ch = 0; ch < out.getNumChannels(); ++ch)
        for (int i = from; i < to; ++i)
        {
            const double oldV = oldRef.getSample(ch, i), newV = newRef.getSample(ch, i);
            const double g = i < h ? 0.0 : std::min(1.0, (double) (i - h + 1) / length);
            worst = std::max(worst, std::abs(out.getSample(ch, i) - (newV * g + oldV * (1.0 - g))));
            if (i >= h && i < h + length && std::abs(newV - oldV) > apart / 5)
            {
                worstGain = std::max(worstGain, std::abs((out.getSample(ch, i) - oldV) / (newV - oldV) - g));
                ++solved;
            }
        }
    EXPECT_LT(worst, signalTolerance) << "crossfade at " << h;
    if (whole)
    {
        EXPECT_GT(apart, 100 * signalTolerance) << "the two signals barely differ; the gain check says little";
        EXPECT_GT(solved, length / 8);
        EXPECT_LT(worstGain, 1e-4) << "crossfade at " << h;
    }
}

// Runs the owner on real-time blocks until pred holds, for at most `limit` of wall time.
// Waits for background work; the limit only bounds a failing case, so it stretches
// with an emulator's slower machine.
bool waitFor(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(60))
{
    const auto deadline = std::chrono::steady_clock::now()
        + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit * paceStretch());
    while (! pred())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

juce::dsp::ProcessSpec spec48(int block = 256, int channels = 2)
{
    return { 48000.0, (juce::uint32) block, (juce::uint32) channels };
}

// Response of a freshly built convolver to a unit impulse on every channel.
Buffer impulseResponse(std::uint64_t key, const juce::dsp::ProcessSpec& spec, int length)
{
    Buffer in(2, length);
    in.clear();
    in.setSample(0, 0, 1.0f);
    in.setSample(1, 0, 1.0f);
    return reference(key, spec, in);
}

// The raw IR as the decoder delivers it.
Buffer rawIR(int irIndex)
{
    auto reader = zqv::readerFor(irIndex);
    Buffer raw((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read(&raw, 0, raw.getNumSamples(), 0, true, true);
    return raw;
}

double energy(const Buffer& b, int ch, int from, int to)
{
    double sum = 0.0;
    for (int i = from; i < to; ++i)
        sum += (double) b.getSample(ch, i) * b.getSample(ch, i);
    return sum;
}
} // namespace

// ---------------------------------------------------------------------------------
// build

TEST(ReverbEngineBuild, KeyLayoutAndRequestGenerations)
{
    const auto key = ReverbEngine::makeKey(5, 100.0f, 3);
    EXPECT_EQ(key & 0xF, 5u);
    EXPECT_EQ((key >> 4) & 0xFFFFFFFFu, 0x42C80000u); // 100.0f
    EXPECT_EQ((key >> 36) & 0xFF, 0u) << "a built-in room";
    EXPECT_EQ(key >> 44, 3u);
    EXPECT_EQ((ReverbEngine::makeKey(5, 100.0f, 3, 7) >> 36) & 0xFF, 7u);

    ReverbEngine owner;
    Access access { owner };
    owner.requestImpulse(5, 100.0f);
    const auto first = access.requestedKey();
    EXPECT_EQ(first & ReverbEngine::lowBitsMask, ReverbEngine::makeKey(5, 100.0f));
    owner.requestImpulse(5, 100.0f);
    EXPECT_EQ(access.requestedKey(), first) << "an unchanged request keeps its generation";

    owner.requestImpulse(5, 90.0f);
    owner.requestImpulse(5, 100.0f);
    EXPECT_EQ(access.requestedKey() & ReverbEngine::lowBitsMask, first & ReverbEngine::lowBitsMask);
    EXPECT_EQ((access.requestedKey() >> 44) - (first >> 44), 2u) << "returning to a setting still gives a new key";

    struct Clamp
    {
        int ir;
        float decay;
        int wantIR;
        float wantDecay;
    };
    for (const auto& c : { Clamp { -3, -5.0f, 0, 0.0f }, Clamp { 99, 250.0f, 15, 100.0f },
                           Clamp { 7, std::nanf(""), 7, 100.0f }, Clamp { 3, 42.5f, 3, 42.5f } })
    {
        owner.requestImpulse(c.ir, c.decay);
        EXPECT_EQ(access.requestedKey() & ReverbEngine::lowBitsMask, ReverbEngine::makeKey(c.wantIR, c.wantDecay))
            << c.ir << " / " << c.decay;
    }
}

// Decode, normalise, shorten, fade: the response of a built convolver to an impulse
// is the normalised IR, cut at the kept length with a raised-cosine fade.
TEST(ReverbEngineBuild, ImpulseResponseFollowsDecay)
{
    struct Case
    {
        int ir;
        float decay;
        int kept;
        int fade;
    };
    const Case cases[] = {
        { 5, 100.0f, ir5Length, 0 },
        { 5, 99.0f, 176903, 480 },
        { 5, 50.0f, 89345, 480 },
        { 5, 1.0f, 1786, 89 },
        { 0, 100.0f, 15789, 0 },
    };

    const auto spec = spec48(4096);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "IR " << c.ir << " decay " << c.decay);
        const auto raw = rawIR(c.ir);
        const double gain = 0.125 / std::sqrt(std::max(energy(raw, 0, 0, raw.getNumSamples()), energy(raw, 1, 0, raw.getNumSamples())));
        const auto response = impulseResponse(ReverbEngine::makeKey(c.ir, c.decay), spec, c.kept + 1000);

        double worstBody = 0.0, worstTail = 0.0, worstFade = 0.0;
        int fadeChecked = 0;
        for (int ch = 0; ch < 2; ++ch)
        {
            for (int i = 0; i < c.kept - c.fade; ++i)
                worstBody = std::max(worstBody, std::abs(response.getSample(ch, i) - raw.getSample(ch, i) * gain));
            for (int i = c.kept; i < response.getNumSamples(); ++i)
                worstTail = std::max(worstTail, (double) std::abs(response.getSample(ch, i)));
            for (int i = c.kept - c.fade; i < c.kept; ++i)
            {
                const double expected = raw.getSample(ch, i) * gain
                    * (0.5 - 0.5 * std::cos((double) (c.kept - 1 - i) / c.fade * juce::MathConstants<double>::pi));
                worstFade = std::max(worstFade, std::abs(response.getSample(ch, i) - expected));
                ++fadeChecked;
            }
        }
        // The IR's own samples are around 1e-3 here; a missing or misplaced fade or a
        // different gain shows far above these bounds.
        EXPECT_LT(worstBody, 1e-6);
        EXPECT_LT(worstFade, 1e-7);
        EXPECT_LT(worstTail, 1e-7);
        EXPECT_EQ(fadeChecked, 2 * c.fade);
        if (c.fade > 0)
        {
            // The sample just before the fade is kept whole, the last kept one is silenced.
            const int i = c.kept - c.fade - 1;
            EXPECT_NEAR(response.getSample(1, i), raw.getSample(1, i) * gain, 1e-7);
            EXPECT_NEAR(response.getSample(1, c.kept - 1), 0.0f, 1e-7);
        }
        if (c.decay == 100.0f)
        {
            const auto louder = std::max(energy(response, 0, 0, c.kept), energy(response, 1, 0, c.kept));
            EXPECT_NEAR(louder, 0.015625, 0.015625 * 1e-4);
        }
    }
}

TEST(ReverbEngineBuild, DecayZeroIsOneSilentSample)
{
    const auto spec = spec48(512);
    EnginePtr engine(ReverbEngine::build(ReverbEngine::makeKey(5, 0.0f), spec));
    ASSERT_NE(engine, nullptr);
    const auto in = noise(2, 4096, 1);
    Buffer out(2, in.getNumSamples());
    feedEngine(*engine, in, 0, in.getNumSamples(), 512, &out);
    EXPECT_EQ(out.getMagnitude(0, out.getNumSamples()), 0.0f);
}

TEST(ReverbEngineBuild, GenerationDoesNotChangeTheConvolver)
{
    const auto spec = spec48(512);
    const auto keyA = ReverbEngine::makeKey(2, 37.5f, 1);
    const auto keyB = ReverbEngine::makeKey(2, 37.5f, 0xFFFFF);
    EnginePtr a(ReverbEngine::build(keyA, spec)), b(ReverbEngine::build(keyB, spec));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->key, keyA);
    EXPECT_EQ(b->key, keyB);
    EXPECT_EQ(b->position, 0u);
    EXPECT_EQ(b->startPosition, 0u);

    const auto in = noise(2, 40000, 2);
    Buffer outA(2, in.getNumSamples()), outB(2, in.getNumSamples());
    feedEngine(*a, in, 0, in.getNumSamples(), 512, &outA);
    feedEngine(*b, in, 0, in.getNumSamples(), 512, &outB);
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_EQ(std::memcmp(outA.getReadPointer(ch), outB.getReadPointer(ch), sizeof(float) * (size_t) in.getNumSamples()), 0);
    EXPECT_GT(outA.getMagnitude(0, in.getNumSamples()), 0.01f);
}

// The builder reloads the engine it holds for each newer request: whatever room the
// engine held before, longer or shorter, another type or the same, it then plays
// exactly as a fresh build of the new room, after having played the old one too.
TEST(ReverbEngineBuild, ReloadedEngineMatchesAFreshBuild)
{
    const auto spec = spec48(256);
    const struct
    {
        int fromIr;
        float fromDecay;
        int toIr;
        float toDecay;
    } cases[] = { { 0, 100.0f, 5, 30.0f }, { 5, 30.0f, 0, 100.0f }, { 0, 89.5f, 5, 99.6f }, { 5, 99.6f, 5, 99.2f },
                  { 12, 100.0f, 5, 0.0f } };
    const auto in = noise(2, 60000, 3);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "IR " << c.fromIr << " Decay " << c.fromDecay << " -> IR " << c.toIr << " Decay " << c.toDecay);
        EnginePtr reused(ReverbEngine::build(ReverbEngine::makeKey(c.fromIr, c.fromDecay), spec));
        ASSERT_NE(reused, nullptr);
        feedEngine(*reused, in, 0, 30000, 256, nullptr);
        const auto key = ReverbEngine::makeKey(c.toIr, c.toDecay);
        ASSERT_TRUE(ReverbEngine::load(*reused, key, spec));
        EnginePtr fresh(ReverbEngine::build(key, spec));
        ASSERT_NE(fresh, nullptr);
        Buffer outReused(2, in.getNumSamples()), outFresh(2, in.getNumSamples());
        feedEngine(*reused, in, 0, in.getNumSamples(), 256, &outReused);
        feedEngine(*fresh, in, 0, in.getNumSamples(), 256, &outFresh);
        for (int ch = 0; ch < 2; ++ch)
            EXPECT_EQ(std::memcmp(outReused.getReadPointer(ch), outFresh.getReadPointer(ch), sizeof(float) * (size_t) in.getNumSamples()), 0)
                << "channel " << ch;
    }
}

// A 96 kHz host gets the decayed IR at twice the length and half the amplitude; the
// decay counts samples at the IR's own rate.
TEST(ReverbEngineBuild, HostRate96kResamplesTheDecayedIR)
{
    const auto key = ReverbEngine::makeKey(5, 50.0f);
    const int kept48 = 89345;
    const auto at48 = impulseResponse(key, spec48(4096), kept48 + 1000);
    const auto at96 = impulseResponse(key, { 96000.0, 4096, 2 }, 2 * kept48 + 2000);

    for (int ch = 0; ch < 2; ++ch)
    {
        SCOPED_TRACE(ch);
        // Twice the samples at half the amplitude: half the energy, so the same
        // energy per unit of time; the converter's stop band takes next to nothing
        // from these responses. Without the gain compensation the ratio would be 2.
        const auto e48 = energy(at48, ch, 0, kept48);
        const auto e96 = energy(at96, ch, 0, at96.getNumSamples());
        EXPECT_NEAR(10.0 * std::log10(2.0 * e96 / e48), 0.0, 0.05);
        EXPECT_LT(at96.getMagnitude(ch, 2 * kept48, 2000), 1e-6f);
        EXPECT_GT(energy(at96, ch, 2 * kept48 - 8000, 2 * kept48 - 4000), 1e-3 * energy(at48, ch, kept48 - 4000, kept48 - 2000));
    }
}

// ---------------------------------------------------------------------------------
// preparation

TEST(ReverbEngineOwner, PrepareSizesHistoryAndBuildsFirstEngine)
{
    ReverbEngine owner;
    Access access { owner };
    owner.prepare(spec48(512), 5, 100.0f);

    // A seed looks back up to two of the largest blocks beyond the longest response
    // (and a sample for rounding); half a second and a block more leave the audio
    // thread room to write meanwhile.
    EXPECT_EQ(access.historyCapacity(), 178690u + 1u + 2u * 16384u + 24000u + 512u);
    EXPECT_EQ(access.crossfadeLength(), 2400);
    ASSERT_NE(access.current(), nullptr);
    EXPECT_EQ(access.current()->key, access.requestedKey());
    EXPECT_EQ(access.heard(), access.requestedKey());
    EXPECT_EQ(access.pending(), nullptr);

    owner.prepare({ 96000.0, 64, 1 }, 0, 50.0f);
    EXPECT_EQ(access.historyCapacity(), (std::uint64_t) std::ceil(zqv::longestImpulseSeconds() * 96000.0) + 1u + 2u * 16384u + 48000u + 64u);
    EXPECT_EQ(access.crossfadeLength(), 4800);
    EXPECT_EQ(access.writePosition(), 0u);

    owner.stop();
    EXPECT_EQ(access.current(), nullptr);

    // Unprepared: silence rather than a crash.
    auto block = noise(1, 64, 3);
    owner.render(block, 64, false);
    EXPECT_EQ(block.getMagnitude(0, 64), 0.0f);
}

// ---------------------------------------------------------------------------------
// real-time hand-over, builder thread running

// After prepare the builder converts all sixteen responses for the host rate in the
// background, so a later Decay change or IR switch converts nothing; the last
// engine at a rate frees that rate's responses.
TEST(ReverbEngineOwner, BackgroundFillLeavesNothingToConvertOnSwitches)
{
    auto& cache = zqv::impulseCache();
    const juce::dsp::ProcessSpec spec { 88200.0, 256, 2 };
    auto owner = std::make_unique<ReverbEngine>();
    Access access { *owner };
    const auto loadsBefore = cache.loadsStarted();
    owner->prepare(spec, 9, 100.0f);
    EXPECT_GE(cache.readyCount(88200.0), 1) << "prepare converts the current response";

    ASSERT_TRUE(waitFor([&]
                        { return cache.readyCount(88200.0) == 16; }))
        << cache.readyCount(88200.0) << " ready";
    EXPECT_EQ(cache.loadsStarted() - loadsBefore, 16u);
    EXPECT_GT(cache.bytesFor(88200.0), 0u);

    const auto input = noise(2, 88200 * 10, 13);
    Buffer out(2, input.getNumSamples());
    int position = 0;
    for (const auto& [ir, decay] : { std::pair { 9, 40.0f }, std::pair { 2, 100.0f }, std::pair { 15, 70.0f } })
    {
        owner->requestImpulse(ir, decay);
        RealtimePace pace { 88200.0 };
        const auto wanted = access.requestedKey();
        bool switched = false;
        play(*owner, input, out, position, input.getNumSamples(), 256, false, [&](int blockStart)
             {
            position = blockStart + 256;
            switched = access.current()->key == wanted && access.fading() == nullptr;
            pace.waitAfter(256);
            return ! switched; });
        ASSERT_TRUE(switched) << "IR " << ir << " decay " << decay;
    }
    EXPECT_EQ(cache.loadsStarted() - loadsBefore, 16u) << "a switch converted again";

    // Released (as a host's releaseResources does), the last owner at the rate frees
    // its responses and the rate's spares.
    owner->stop();
    EXPECT_EQ(cache.readyCount(88200.0), 0);
    EXPECT_EQ(cache.bytesFor(88200.0), 0u);
    EXPECT_TRUE(access.spareEngines().empty());
    owner.reset();
}

// Decay 100 -> 50 while audio runs: a 2,400-sample linear crossfade from the old
// convolver to a new one that has heard the history, so it carries the tail at once.
TEST(ReverbEngineOwner, RealtimeDecayChangeCrossfadesToAnEngineThatCarriesTheTail)
{
    const auto spec = spec48(256);
    ReverbEngine owner;
    Access access { owner };
    owner.prepare(spec, 5, 100.0f);
    const auto oldKey = access.requestedKey();
    const auto* first = access.current();

    // More than the kept 1.86 s of input first, so the two reverbs differ audibly.
    const int before = 48000 * 3;
    const auto input = noise(2, 48000 * 15, 4);
    Buffer out(2, input.getNumSamples());
    play(owner, input, out, 0, before, 256, false);
    EXPECT_EQ(access.current(), first);

    owner.requestImpulse(5, 50.0f);
    RealtimePace pace { 48000.0 };
    int handOver = -1, end = -1;
    std::uint64_t newStart = 0, newKey = 0;
    play(owner, input, out, before, input.getNumSamples(), 256, false, [&](int blockStart)
         {
        if (handOver < 0 && access.current() != first)
        {
            handOver = blockStart;
            newStart = access.current()->startPosition;
            newKey = access.current()->key;
            EXPECT_EQ(access.fading(), first);
        }
        if (handOver >= 0 && blockStart >= handOver + 2400 + 4800)
        {
            end = blockStart;
            return false;
        }
        pace.waitAfter(256);
        return true; });
    ASSERT_GE(handOver, 0) << "no hand-over within the input";
    ASSERT_GT(end, 0);
    EXPECT_EQ(newKey, access.requestedKey());
    EXPECT_EQ(access.fading(), nullptr);

    const auto oldRef = reference(oldKey, spec, input, 0, end);
    const auto newRef = reference(newKey, spec, input, (int) newStart, end);
    // It heard all of the history, or the last H samples of it when the build ran long.
    EXPECT_LE(newStart, handOver > 274690 ? (std::uint64_t) handOver - 274690 : 0u);
    expectCrossfade(out, oldRef, newRef, handOver, 2400, 0, end);
    // Seeded, not replayed: after the crossfade the output is, bit for bit, a
    // convolver that has heard everything since the start.
    EXPECT_EQ(newStart, 0u);
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_EQ(std::memcmp(out.getReadPointer(ch, handOver + 2400), newRef.getReadPointer(ch, handOver + 2400),
                              sizeof(float) * (size_t) (end - handOver - 2400)),
                  0);
    // With no history the new engine would be almost silent here.
    EXPECT_GT(newRef.getMagnitude(handOver, 256), 0.05f);
}

// Out of memory while the first engine loads: nothing is heard (silence, not a stale
// room), the builder retries with a back-off instead of a spin, and once memory is
// there again the room is heard without any new request, continuous since the start.
TEST(ReverbEngineOwner, FailedLoadIsRetriedUntilMemoryAllows)
{
    if (! rt::hooksActive())
        GTEST_SKIP() << "allocation hooks are off in sanitizer builds";
    // Under an emulator converting the longest room to this rate takes longer than the
    // second of audio the case allows once memory is back.
    if (paceStretch() > 1.0)
        GTEST_SKIP() << "the room's conversion outlasts the case's second under emulation";
    // A rate no other test uses: no spare engine and no converted response to be had.
    const juce::dsp::ProcessSpec spec { 46000.0, 256, 2 };
    const auto input = noise(2, 46000 * 3, 51);
    Buffer out(2, input.getNumSamples());
    ReverbEngine owner;
    Access access { owner };
    long refused = 0;
    {
        // The recorded-input ring is the first large allocation of prepare; the
        // convolver's buffers and the converted response fail.
        rt::LargeAllocationsFail failing(256u << 10, 1);
        owner.prepare(spec, 5, 100.0f);
        EXPECT_EQ(access.current(), nullptr);
        EXPECT_EQ(access.heard(), zqv::HandOver::none);
        RealtimePace pace { 46000.0 };
        play(owner, input, out, 0, 46000, 256, false, [&](int)
             { pace.waitAfter(256); return true; });
        refused = failing.refused();
    }
    EXPECT_EQ(out.getMagnitude(0, 46000), 0.0f);
    // A second of waits doubling from 10 ms to 200 ms: a handful of tries, not thousands.
    EXPECT_GE(refused, 2);
    EXPECT_LE(refused, 200);

    int heardAt = -1;
    RealtimePace pace { 46000.0 };
    play(owner, input, out, 46000, input.getNumSamples(), 256, false, [&](int blockStart)
         {
        if (heardAt < 0 && access.current() != nullptr)
            heardAt = blockStart;
        pace.waitAfter(256);
        return true; });
    ASSERT_GE(heardAt, 0) << "the room was never heard after memory came back";
    EXPECT_EQ(access.heard(), access.requestedKey());
    // The longest back-off and a build, with room for a busy machine.
    EXPECT_LT(heardAt - 46000, 46000) << "heard more than a second after memory came back";
    const auto expected = reference(access.requestedKey(), spec, input);
    const int from = heardAt + 2300 + 256;
    EXPECT_LT(maxDifference(out, expected, from, input.getNumSamples()), signalTolerance);
    EXPECT_GT(expected.getMagnitude(from, input.getNumSamples() - from), 0.01f);
}

// Builds beyond the ones that run at once wait their turn, the newest asker first;
// an owner that stops leaves the queue at once.
TEST(EnginePool, BuildsWaitTheirTurnNewestFirst)
{
    auto& pool = zqv::EnginePool::forProcess();
    const std::atomic<bool> running { false };
    for (int i = 0; i < zqv::EnginePool::concurrentBuilds; ++i)
        ASSERT_TRUE(pool.acquireTurn(running));

    std::mutex orderLock;
    std::vector<int> order;
    std::atomic<bool> stopped { false };
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
    {
        // Builder 3 stops while it waits.
        waiters.emplace_back([&, i]
                             {
            const bool turn = pool.acquireTurn(i == 3 ? stopped : running);
            std::lock_guard<std::mutex> lock(orderLock);
            order.push_back(turn ? i : -i);
            if (turn)
                pool.releaseTurn(); });
        ASSERT_TRUE(waitFor([&]
                            { return Access::waitingForTurns() == (std::size_t) i + 1; }));
    }
    stopped.store(true);
    pool.wakeWaiting();
    ASSERT_TRUE(waitFor([&]
                        { return Access::waitingForTurns() == 3; }));
    {
        std::lock_guard<std::mutex> lock(orderLock);
        EXPECT_EQ(order, std::vector<int> { -3 }) << "a stopped builder leaves at once, without a turn";
    }
    // One turn free: the waiters go one at a time.
    pool.releaseTurn();
    for (auto& waiter : waiters)
        waiter.join();
    for (int i = 1; i < zqv::EnginePool::concurrentBuilds; ++i)
        pool.releaseTurn();
    EXPECT_EQ(order, (std::vector<int> { -3, 2, 1, 0 }));
}

// What stop() and the pool free goes to a thread of its own; drain waits until
// all of it is freed, and the reclaimer starts again for the next batch.
TEST(MemoryReclaimer, FreesOnItsOwnThreadAndDrainWaitsForIt)
{
    auto& reclaimer = zqv::MemoryReclaimer::forProcess();
    for (int batch = 0; batch < 2; ++batch)
    {
        std::atomic<int> freed { 0 };
        std::atomic<bool> onCaller { false };
        const auto caller = std::this_thread::get_id();
        for (int i = 0; i < 3; ++i)
            reclaimer.dispose(std::shared_ptr<const void>(new int(i), [&](const int* p)
                                                          {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                onCaller = onCaller || std::this_thread::get_id() == caller;
                delete p;
                ++freed; }));
        reclaimer.drain();
        EXPECT_EQ(freed.load(), 3) << "batch " << batch;
        EXPECT_FALSE(onCaller.load()) << "batch " << batch;
    }
}

// A prepared owner with nothing to build sleeps: once its spares are reserved and
// its rate's responses converted, neither silence nor a host playing without changes
// wakes its builder.
TEST(ReverbEngineOwner, IdleBuilderSleeps)
{
    auto& cache = zqv::impulseCache();
    const auto spec = spec48(256);
    ReverbEngine owner;
    Access access { owner };
    owner.prepare(spec, 3, 100.0f);
    ASSERT_TRUE(waitFor([&]
                        { return cache.readyCount(48000.0) == 16 && ! access.spareEngines().empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    const auto before = access.builderWakeUps();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(access.builderWakeUps() - before, 0u) << "woke with no audio and no request";

    const auto input = noise(2, 48000, 57);
    Buffer out(2, input.getNumSamples());
    RealtimePace pace { 48000.0 };
    const auto playing = access.builderWakeUps();
    play(owner, input, out, 0, input.getNumSamples(), 256, false, [&](int)
         {
        owner.requestImpulse(3, 100.0f); // the same value every block, as a host sends it
        pace.waitAfter(256);
        return true; });
    EXPECT_EQ(access.builderWakeUps() - playing, 0u) << "woke while the host played without changes";

    owner.requestImpulse(3, 50.0f);
    play(owner, input, out, 0, 4800, 256, false);
    EXPECT_TRUE(waitFor([&]
                        { return access.builderWakeUps() > playing; }))
        << "a request does wake it";
}

// Switches take their engines from the process's spares and give the replaced ones
// back: after the builder has touched the spare one owner alone needs, the same two
// engines serve every switch, so none faults in fresh memory.
TEST(ReverbEngineOwner, SwitchesRecycleTheSameEngines)
{
    const auto spec = spec48(256);
    ReverbEngine owner;
    Access access { owner };
    owner.prepare(spec, 5, 100.0f);
    ASSERT_TRUE(waitFor([&]
                        { return access.spareEngines().size() == (std::size_t) zqv::EnginePool::sparesFor(1); }));

    std::set<const Engine*> kept { access.current() };
    for (auto* spare : access.spareEngines())
        kept.insert(spare);
    ASSERT_EQ(kept.size(), 2u);

    const auto input = noise(2, 48000 * 20, 22);
    Buffer out(2, input.getNumSamples());
    int position = 0;
    for (const auto& [ir, decay] : { std::pair { 5, 50.0f }, std::pair { 0, 100.0f }, std::pair { 12, 30.0f },
                                     std::pair { 5, 100.0f }, std::pair { 3, 80.0f }, std::pair { 5, 99.0f } })
    {
        owner.requestImpulse(ir, decay);
        const auto wanted = access.requestedKey();
        // In the emulated machine's time where it runs slower (a long catch-up would be
        // replaced by a fresh engine).
        RealtimePace pace { 48000.0 / paceStretch() };
        bool settled = false;
        play(owner, input, out, position, input.getNumSamples(), 256, false, [&](int blockStart)
             {
            position = blockStart + 256;
            settled = access.current()->key == wanted && access.fading() == nullptr;
            pace.waitAfter(256);
            return ! settled; });
        ASSERT_TRUE(settled) << "IR " << ir << " decay " << decay;
        EXPECT_EQ(kept.count(access.current()), 1u) << "a switch used a new engine";
    }
}

// A -> B -> C in quick succession: at most one hand-over at a time, ending on C.
TEST(ReverbEngineOwner, RealtimeQuickSuccessionEndsOnLastRequest)
{
    const auto spec = spec48(128);
    ReverbEngine owner;
    Access access { owner };
    owner.prepare(spec, 0, 100.0f);

    const auto input = noise(2, 48000 * 8, 5);
    Buffer out(2, input.getNumSamples());
    play(owner, input, out, 0, 24000, 128, false);

    std::vector<int> handOvers;
    RealtimePace pace { 48000.0 };
    const Engine* last = access.current();
    int blocks = 0, end = -1;
    play(owner, input, out, 24000, input.getNumSamples(), 128, false, [&](int blockStart)
         {
        ++blocks;
        if (blocks == 1)
            owner.requestImpulse(6, 100.0f); // B
        if (blocks == 4)
            owner.requestImpulse(12, 80.0f); // C
        if (access.current() != last)
        {
            if (! handOvers.empty())
            {
                EXPECT_GE(blockStart - handOvers.back(), 2400) << "a crossfade started while another ran";
            }
            handOvers.push_back(blockStart);
            last = access.current();
        }
        const bool idle = access.fading() == nullptr && access.pending() == nullptr;
        if (blocks > 4 && idle && (access.current()->key & 0xF) == 12)
        {
            end = blockStart + 128;
            return false;
        }
        pace.waitAfter(128);
        return true; });
    ASSERT_GT(end, 0) << "never settled on C";
    ASSERT_FALSE(handOvers.empty());
    EXPECT_EQ(access.current()->key, access.requestedKey());

    // After its crossfade the output is C's convolver fed from its start position.
    const auto cRef = reference(access.current()->key, spec, input, (int) access.current()->startPosition, end);
    const int settled = handOvers.back() + 2400;
    EXPECT_LT(maxDifference(out, cRef, settled, end), signalTolerance);
}

// A host automating Decay every block: the audio thread takes any engine built for a
// later request than the heard one, so the heard room follows the ramp, a crossfade
// and about a build behind, and lands on the last value once the ramp stops. The
// test holds the builder's lock throughout and runs its iterations itself, one every
// few blocks, as a builder that takes that long to load would; the schedule is exact.
TEST(ReverbEngineOwner, DecayAutomatedEveryBlockIsFollowed)
{
    struct Case
    {
        int block;
        int blocksPerIteration;
    };
    for (const auto c : { Case { 256, 1 }, Case { 256, 3 }, Case { 64, 4 }, Case { 512, 2 } })
    {
        SCOPED_TRACE(testing::Message() << "block " << c.block << ", an iteration every " << c.blocksPerIteration);
        const auto spec = spec48(c.block);
        ReverbEngine owner;
        Access access { owner };
        owner.prepare(spec, 5, 100.0f);
        const auto input = noise(2, 48000 * 3, 31);
        Buffer out(2, input.getNumSamples());
        std::lock_guard<std::mutex> lock(access.buildMutex());

        const int ramp = 48000 * 2 / c.block;
        const int crossfadeBlocks = (2400 + c.block - 1) / c.block;
        std::vector<std::uint64_t> requestedAt; // the generation asked for at each block
        int handOvers = 0, worstLag = 0, settledAt = -1;
        std::uint64_t lastHeard = access.heard();
        for (int b = 0; b * c.block + c.block <= input.getNumSamples() && settledAt < 0; ++b)
        {
            if (b < ramp)
                owner.requestImpulse(5, 100.0f - 60.0f * (float) b / (float) ramp);
            requestedAt.push_back(zqv::HandOver::generationOf(access.requestedKey()));
            play(owner, input, out, b * c.block, (b + 1) * c.block, c.block, false);
            if (b % c.blocksPerIteration == 0)
                access.runBuilderIteration();

            const auto heard = access.heard();
            if (heard != lastHeard)
            {
                ++handOvers;
                EXPECT_GT(zqv::HandOver::generationOf(heard), zqv::HandOver::generationOf(lastHeard));
                lastHeard = heard;
            }
            // Blocks since the first request after the heard one.
            const auto next = std::upper_bound(requestedAt.begin(), requestedAt.end(), zqv::HandOver::generationOf(heard));
            if (next != requestedAt.end())
                worstLag = std::max(worstLag, b - (int) (next - requestedAt.begin()));
            if (b >= ramp && zqv::HandOver::sameRoom(heard, access.requestedKey()))
                settledAt = b;
        }
        // One hand-over a crossfade and two iterations, and never further behind than
        // a crossfade, two loads and a seed; the last value heard (its crossfade
        // started) within a crossfade and two iterations of the ramp's end.
        const int cycle = crossfadeBlocks + 2 * c.blocksPerIteration + 1;
        EXPECT_GE(handOvers, ramp / cycle);
        EXPECT_LE(worstLag, cycle + 2 * c.blocksPerIteration);
        ASSERT_GE(settledAt, 0) << "the last value of the ramp was never heard";
        EXPECT_LE(settledAt - ramp, cycle);
    }
}

// Stands in for the builder: requests IR 1, builds its engine, feeds it the input up
// to heard and publishes it there.
static Engine* publishHeardUpTo(Access& access, const juce::dsp::ProcessSpec& spec, const Buffer& input, int heard)
{
    std::lock_guard<std::mutex> lock(access.buildMutex());
    access.owner.requestImpulse(1, 100.0f);
    auto* engine = ReverbEngine::build(access.requestedKey(), spec);
    if (engine == nullptr)
        return nullptr;
    feedEngine(*engine, input, 0, heard, (int) spec.maximumBlockSize);
    engine->position = (std::uint64_t) heard;
    access.publish(engine);
    return engine;
}

// The audio thread takes a published engine at its next block and closes the gap of
// the blocks played since: each block it feeds the engine that block and at most half
// a block of the gap, and hands over once the rest fits. A builder in a paced host
// publishes within a block of its seed, so a switch needs at most two such blocks.
// The test stands in for the builder so the gap is exact.
TEST(ReverbEngineOwner, PublishedEngineIsCaughtUpWithinTheBudgetAndHandedOver)
{
    struct Case
    {
        int block;
        int lag;
        int handOverBlock;
    };
    const Case cases[] = {
        { 64, 0, 0 },     // level: at once
        { 64, 32, 0 },    // within half a block: at once
        { 64, 64, 1 },    // one block behind, as in a paced host: 64, then 32
        { 64, 1000, 31 }, // 1000, 968, ... 40, 8
        { 1, 40, 39 },    // one sample a block
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "block " << c.block << " lag " << c.lag);
        const auto spec = spec48(64);
        ReverbEngine owner;
        Access access { owner };
        owner.prepare(spec, 12, 100.0f);
        const auto oldKey = access.requestedKey();

        const int before = 6000;
        const auto input = noise(2, before + 8000, 6);
        Buffer out(2, input.getNumSamples());
        play(owner, input, out, 0, before, 64, false);

        auto* fresh = publishHeardUpTo(access, spec, input, before - c.lag);
        ASSERT_NE(fresh, nullptr);

        int handOver = -1, blocks = 0;
        std::uint64_t lastLag = (std::uint64_t) c.lag + 1;
        play(owner, input, out, before, input.getNumSamples(), c.block, false, [&](int blockStart)
             {
            if (access.incoming() != nullptr)
            {
                const auto lag = (std::uint64_t) blockStart + (std::uint64_t) c.block - access.incoming()->position;
                EXPECT_LT(lag, lastLag) << "the gap must shrink every block";
                lastLag = lag;
            }
            if (handOver < 0 && access.current() == fresh)
                handOver = blocks;
            ++blocks;
            return true; });
        ASSERT_GE(handOver, 0);
        EXPECT_EQ(handOver, c.handOverBlock);
        EXPECT_EQ(access.heard(), fresh->key);

        const int h = before + handOver * c.block;
        expectCrossfade(out, reference(oldKey, spec, input), reference(fresh->key, spec, input), h, 2400, 0,
                        input.getNumSamples());
    }
}

// A host calling far faster than real time in real-time mode (a bounce that does not
// say it is offline) still gets its switch, and the room after it is the continuous
// one. A shorter response than the heard one lets the builder overtake the host; the
// longest after the shortest may not, as each block costs the builder more.
TEST(ReverbEngineOwner, SwitchCompletesWhenTheHostRunsFasterThanRealTime)
{
    struct Case
    {
        int fromIr;
        float fromDecay;
        int toIr;
        float toDecay;
    };
    for (const auto c : { Case { 5, 100.0f, 5, 50.0f }, Case { 0, 100.0f, 5, 100.0f } })
    {
        SCOPED_TRACE("IR " + std::to_string(c.fromIr) + " to " + std::to_string(c.toIr));
        const auto spec = spec48(256);
        ReverbEngine owner;
        Access access { owner };
        owner.prepare(spec, c.fromIr, c.fromDecay);
        // Converted before the switch, so the host does not run through the whole
        // input while the builder decodes.
        std::unique_ptr<Engine>(ReverbEngine::build(ReverbEngine::makeKey(c.toIr, c.toDecay), spec));
        const auto input = noise(2, 48000 * 40, 23);
        Buffer out(2, input.getNumSamples());
        play(owner, input, out, 0, 48000 * 4, 256, false);

        owner.requestImpulse(c.toIr, c.toDecay);
        const auto key = access.requestedKey();
        int settled = -1;
        // Twenty times faster than real time: far ahead of the builder, yet the
        // recorded input (about 4.9 s) still lasts a quarter of a second of the
        // builder's time. Unpaced, a loaded machine can starve the builder until the
        // host has run through more than the ring holds, which no design can close.
        const auto phaseStart = std::chrono::steady_clock::now();
        const double secondsPerSample = paceStretch() / (48000.0 * 20.0);
        play(owner, input, out, 48000 * 4, input.getNumSamples() - 20000, 256, false, [&](int blockStart)
             {
            if (access.current()->key == key && access.fading() == nullptr)
            {
                settled = blockStart + 256;
                return false;
            }
            const auto played = std::chrono::duration<double>(secondsPerSample * (blockStart + 256 - 48000 * 4));
            std::this_thread::sleep_until(phaseStart + std::chrono::duration_cast<std::chrono::steady_clock::duration>(played));
            return true; });
        ASSERT_GT(settled, 0) << "no switch within 36 s of audio played at twenty times real time";

        const int end = settled + 20000;
        play(owner, input, out, settled, end, 256, false);
        const auto expected = reference(key, spec, input, 0, end);
        for (int ch = 0; ch < 2; ++ch)
            EXPECT_EQ(std::memcmp(out.getReadPointer(ch, settled), expected.getReadPointer(ch, settled), sizeof(float) * 20000), 0)
                << "largest difference " << maxDifference(out, expected, settled, end);
    }
}

// An engine the audio thread takes behind its position (a host that ran ahead of the
// builder) never strands the request: reset while it is caught up, a gap between
// what the ring holds for a take and for a feed (a host that sends less than it
// prepared), a new request while a long gap closes (the catch-up is given up for a
// fresh seed), or a host that slows to real time while a long gap closes (it closes
// at half a block a block). After 1.5 s of paced blocks more than the catch-up
// needs, the requested room is heard, continuous since the last reset. The test
// stands in for the builder once, so the gaps are exact; the real builder does the rest.
TEST(ReverbEngineOwner, EngineTakenBehindNeverStrandsTheRequest)
{
    struct Case
    {
        const char* what;
        int prepared;
        int sent;
        std::int64_t lagFromEnd; // lag = ring capacity - lagFromEnd, or, when negative, -lagFromEnd
        bool resetDuringCatchUp;
        bool newRequestDuringCatchUp;
    };
    const Case cases[] = {
        { "reset while the engine taken behind is caught up", 256, 256, -20000, true, false },
        { "prepared 4096, sent 256, lag between the take and feed bounds", 4096, 256, 3000, false, false },
        { "a new request while a long gap closes", 64, 64, -200000, false, true },
        // Caught up alone, this gap needs 2.3 s of the paced blocks to close.
        { "a long gap when the host slows to real time", 256, 256, -60000, false, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const juce::dsp::ProcessSpec spec { 48000.0, (juce::uint32) c.prepared, 2 };
        ReverbEngine owner;
        Access access { owner };
        owner.prepare(spec, 12, 100.0f);
        const auto capacity = (std::int64_t) access.historyCapacity();
        const auto lag = (int) (c.lagFromEnd < 0 ? -c.lagFromEnd : capacity - c.lagFromEnd);
        const int before = lag + 48000;
        // A gap the ring holds for a feed is caught up: blocks for twice the gap, less
        // the 64 flat-out blocks' part.
        const bool caughtUp = c.lagFromEnd < 0 && ! c.newRequestDuringCatchUp && ! c.resetDuringCatchUp;
        const int catchingUp = caughtUp ? std::max(0, 2 * lag - 32 * c.sent) : 0;
        const int paced = 72000 + catchingUp;
        const auto input = noise(2, before + 64 * c.sent + paced, 61);
        Buffer out(2, input.getNumSamples());
        play(owner, input, out, 0, before, c.sent, false);

        // The builder's engine for IR 1, heard up to `lag` samples before the audio thread.
        {
            std::lock_guard<std::mutex> lock(access.buildMutex());
            owner.requestImpulse(1, 100.0f);
            auto* engine = ReverbEngine::build(access.requestedKey(), spec);
            ASSERT_NE(engine, nullptr);
            feedEngine(*engine, input, 0, before - lag, c.prepared);
            engine->position = (std::uint64_t)(before - lag);
            access.publish(engine);
        }
        int lastReset = 0;
        int position = before;
        for (int b = 0; b < 64; ++b, position += c.sent)
        {
            if (b == 4 && c.resetDuringCatchUp)
            {
                EXPECT_NE(access.incoming(), nullptr) << "not taken behind: the case shows nothing";
                owner.reset(false);
                lastReset = position;
            }
            if (b == 4 && c.newRequestDuringCatchUp)
            {
                EXPECT_NE(access.incoming(), nullptr) << "not taken behind: the case shows nothing";
                owner.requestImpulse(1, 80.0f); // the same response: only the Decay changes
            }
            play(owner, input, out, position, position + c.sent, c.sent, false);
        }
        RealtimePace pace { 48000.0 };
        play(owner, input, out, position, input.getNumSamples(), c.sent, false, [&](int)
             { pace.waitAfter(c.sent); return true; });

        const int end = input.getNumSamples();
        const int checked = 12000;
        const auto key = c.newRequestDuringCatchUp ? ReverbEngine::makeKey(1, 80.0f) : ReverbEngine::makeKey(1, 100.0f);
        Buffer expected(2, end);
        expected.clear();
        {
            EnginePtr engine(ReverbEngine::build(key, spec));
            feedEngine(*engine, input, lastReset, end, c.sent, &expected);
        }
        EXPECT_LT(maxDifference(out, expected, end - checked, end), 1e-6 * expected.getMagnitude(end - checked, checked))
            << "the requested room is not heard";
    }
}

// reset(false) mid-crossfade: the fading engine goes back, the current one restarts
// from silence, and an engine seeded before the reset is refused.
TEST(ReverbEngineOwner, RealtimeResetDuringCrossfade)
{
    const auto spec = spec48(128);
    ReverbEngine owner;
    Access access { owner };
    owner.prepare(spec, 0, 100.0f);

    const auto before = noise(2, 24000, 7);
    Buffer scratch(2, before.getNumSamples());
    play(owner, before, scratch, 0, before.getNumSamples(), 128, false);

    const auto* oldEngine = access.current();
    Engine* incoming = nullptr;
    {
        std::lock_guard<std::mutex> lock(access.buildMutex());
        owner.requestImpulse(12, 100.0f);
        incoming = ReverbEngine::build(access.requestedKey(), spec);
        ASSERT_NE(incoming, nullptr);
        feedEngine(*incoming, before, 0, before.getNumSamples(), 128);
        incoming->position = (std::uint64_t) before.getNumSamples();
        access.publish(incoming);
    }
    const auto key = incoming->key;

    // Hand over, then play a little of the crossfade.
    Buffer tail(2, 6 * 128);
    const auto more = noise(2, 6 * 128, 8);
    play(owner, more, tail, 0, more.getNumSamples(), 128, false);
    ASSERT_EQ(access.current(), incoming);
    ASSERT_EQ(access.fading(), oldEngine);

    {
        // Another engine, fed from history before the reset, waits in pending.
        std::lock_guard<std::mutex> lock(access.buildMutex());
        auto* stale = ReverbEngine::build(key, spec);
        ASSERT_NE(stale, nullptr);
        stale->position = access.writePosition();
        access.publish(stale);

        owner.reset(false);
        EXPECT_EQ(access.fading(), nullptr);
        EXPECT_EQ(access.historyFence(), access.writePosition());
    }
    // From here on the output is exactly the heard convolver restarted from silence:
    // its room is the one requested, so nothing is rebuilt, and the engine seeded
    // before the reset is refused and comes back.
    const auto after = noise(2, 48000 * 2, 9);
    Buffer out(2, after.getNumSamples());
    RealtimePace pace { 48000.0 };
    play(owner, after, out, 0, after.getNumSamples(), 128, false, [&](int)
         {
        EXPECT_EQ(access.current(), incoming);
        pace.waitAfter(128);
        return true; });
    EXPECT_EQ(access.pending(), nullptr);
    EXPECT_EQ(access.fading(), nullptr);
    EXPECT_LT(maxDifference(out, reference(key, spec, after), 0, after.getNumSamples()), signalTolerance);
}

// The first offline block recycles the engine waiting in the slot while the
// builder's background conversion checks whether to pause: with two owners at the
// rate the pool is full and frees it. The check must not read that engine; the
// address sanitizer run sees it if it does. The hook holds the builder inside the
// check while the engine is freed.
namespace
{
std::atomic<int> pauseCheckPhase { 0 }; // 1 armed, 2 inside the check, 3 released

void holdPauseCheck()
{
    int armed = 1;
    if (! pauseCheckPhase.compare_exchange_strong(armed, 2))
        return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (pauseCheckPhase.load() != 3 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
} // namespace

TEST(ReverbEngineOwner, PauseCheckNeverReadsTheEngineTheOfflineSwitchFrees)
{
    // A rate whose responses are not converted yet, so the builders convert ahead.
    const juce::dsp::ProcessSpec spec { 37800.0, 256, 2 };
    ReverbEngine owner, other;
    Access access { owner };
    owner.prepare(spec, 5, 100.0f);
    other.prepare(spec, 5, 100.0f);
    const auto full = (std::size_t) zqv::EnginePool::sparesFor(2);
    ASSERT_TRUE(waitFor([&]
                        { return access.spareEngines().size() == full; }));

    Access::setPauseCheckHook(holdPauseCheck);
    const Engine* published = nullptr;
    {
        std::lock_guard<std::mutex> lock(access.buildMutex());
        owner.requestImpulse(5, 50.0f);
        auto* engine = ReverbEngine::build(access.requestedKey(), spec);
        ASSERT_NE(engine, nullptr);
        access.publish(engine);
        published = engine;
        pauseCheckPhase.store(1);
    }
    const bool inside = waitFor([&]
                                { return pauseCheckPhase.load() == 2; },
                                std::chrono::seconds(20));
    if (inside)
    {
        owner.setRenderMode(true);
        EXPECT_EQ(access.pending(), nullptr);
        EXPECT_EQ(access.spareEngines().size(), full);
        for (const auto* spare : access.spareEngines())
            EXPECT_NE(spare, published) << "kept, not freed: the case shows nothing";
    }
    pauseCheckPhase.store(3);
    Access::setPauseCheckHook(nullptr);
    ASSERT_TRUE(inside) << "the builder never checked whether to pause";
    // The builder carries on after the check and stops cleanly.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    owner.stop();
    other.stop();
}

// ---------------------------------------------------------------------------------
// offline

namespace
{
struct OfflineRun
{
    Buffer output;
    std::uint64_t keys[3] {};
};

// Renders input offline in calls of varying length, asking for a decay change before
// call 20 and an IR change before call 23, which falls inside the first crossfade.
OfflineRun renderOffline(const Buffer& input, int& firstChangeAt, int& secondRequestAt,
                         const juce::dsp::ProcessSpec& spec = spec48(1024))
{
    ReverbEngine owner;
    Access access { owner };
    owner.prepare(spec, 5, 100.0f);
    OfflineRun run { Buffer(2, input.getNumSamples()) };
    run.keys[0] = access.requestedKey();

    const int lengths[] = { 500, 37, 1024, 256, 999 };
    Buffer block(2, 1024);
    int start = 0;
    for (int call = 0; start < input.getNumSamples(); ++call)
    {
        if (call == 20)
        {
            owner.requestImpulse(5, 1.0f);
            run.keys[1] = access.requestedKey();
            firstChangeAt = start;
        }
        if (call == 23)
        {
            owner.requestImpulse(0, 70.0f);
            run.keys[2] = access.requestedKey();
            secondRequestAt = start;
        }
        const int n = std::min(lengths[call % 5], input.getNumSamples() - start);
        for (int ch = 0; ch < 2; ++ch)
            block.copyFrom(ch, 0, input, ch, start, n);
        owner.render(block, n, true);
        for (int ch = 0; ch < 2; ++ch)
            run.output.copyFrom(ch, start, block, ch, 0, n);
        start += n;
    }
    EXPECT_EQ(access.current()->key, run.keys[2]);
    return run;
}
} // namespace

TEST(ReverbEngineOffline, RendersAreIdenticalAndCrossfadesExact)
{
    const auto input = noise(2, 60000, 10);
    int changeA = 0, requestA = 0, changeB = 0, requestB = 0;
    const auto first = renderOffline(input, changeA, requestA);
    const auto second = renderOffline(input, changeB, requestB);

    for (int ch = 0; ch < 2; ++ch)
        EXPECT_EQ(std::memcmp(first.output.getReadPointer(ch), second.output.getReadPointer(ch),
                              sizeof(float) * (size_t) input.getNumSamples()),
                  0);

    // The first change starts at the call after the request; the second, asked for
    // mid-crossfade, starts exactly where the first crossfade ends, inside a call.
    ASSERT_LT(requestA, changeA + 2400);
    const auto spec = spec48(1024);
    const auto refA = reference(first.keys[0], spec, input);
    const auto refB = reference(first.keys[1], spec, input);
    const auto refC = reference(first.keys[2], spec, input);
    const int h1 = changeA, h2 = changeA + 2400;
    expectCrossfade(first.output, refA, refB, h1, 2400, 0, h2);
    expectCrossfade(first.output, refB, refC, h2, 2400, h2, input.getNumSamples());
}

// A render converts the same bytes whether the responses come converted on demand
// (partly by the builder before the render went offline) or all filled beforehand.
TEST(ReverbEngineOffline, RendersAt96kDoNotDependOnHowTheCacheWasFilled)
{
    const juce::dsp::ProcessSpec spec { 96000.0, 1024, 2 };
    const auto input = noise(2, 60000, 12);
    int changeA = 0, requestA = 0, changeB = 0, requestB = 0;
    const auto onDemand = renderOffline(input, changeA, requestA, spec);

    auto& cache = zqv::impulseCache();
    const auto lease = cache.lease(96000.0);
    while (cache.fillNext(96000.0, { 5, 0 }, nullptr))
    {
    }
    ASSERT_EQ(cache.readyCount(96000.0), 2);
    // (The second owner's idle builder may convert other responses meanwhile, so
    // the loads are not counted here.)
    const auto filled = renderOffline(input, changeB, requestB, spec);

    for (int ch = 0; ch < 2; ++ch)
        EXPECT_EQ(std::memcmp(onDemand.output.getReadPointer(ch), filled.output.getReadPointer(ch),
                              sizeof(float) * (size_t) input.getNumSamples()),
                  0);
    EXPECT_GT(onDemand.output.getMagnitude(0, input.getNumSamples()), 0.01f);
}

TEST(ReverbEngineOffline, GenerationOnlyChangeAndReturnToRealtimeKeepCurrent)
{
    const auto spec = spec48(256);
    ReverbEngine owner;
    Access access { owner };
    owner.prepare(spec, 3, 100.0f);

    const auto input = noise(2, 20000, 11);
    Buffer out(2, input.getNumSamples());
    play(owner, input, out, 0, 5000, 256, true);
    auto* engine = access.current();

    owner.requestImpulse(3, 90.0f);
    owner.requestImpulse(3, 100.0f); // same convolver, new generation
    play(owner, input, out, 5000, 10000, 256, true);
    EXPECT_EQ(access.current(), engine);
    EXPECT_EQ(engine->key, access.requestedKey());
    EXPECT_EQ(access.fading(), nullptr);

    // Offline -> real time: the builder sees the current engine as built.
    play(owner, input, out, 10000, 10256, 256, false);
    EXPECT_EQ(access.current(), engine);
    {
        std::lock_guard<std::mutex> lock(access.buildMutex());
        EXPECT_EQ(access.heard(), engine->key);
        access.runBuilderIteration();
        EXPECT_EQ(access.pending(), nullptr) << "returning to real time rebuilt the current engine";
    }
    play(owner, input, out, 10256, input.getNumSamples(), 256, false);
    EXPECT_EQ(access.current(), engine);

    // Real time -> offline: whatever waits for the audio thread is dropped.
    {
        std::lock_guard<std::mutex> lock(access.buildMutex());
        owner.requestImpulse(4, 100.0f);
        auto* waiting = ReverbEngine::build(access.requestedKey(), spec);
        ASSERT_NE(waiting, nullptr);
        access.publish(waiting);
    }
    owner.setRenderMode(true);
    EXPECT_EQ(access.pending(), nullptr);
    EXPECT_EQ(access.current(), engine);
}

// An engine built for a change is seeded from the recorded input, not fed it: from
// the crossfade's end the output is, bit for bit, what a convolver that had heard
// everything since the last reset gives. Hand-overs mid-frame and around the frame
// ends of the tiers (channel 0 ends its B-sample frames B/4 early, channel 1 3B/4),
// right after a reset, with less history than the response and with more.
TEST(ReverbEngineSeed, SeededEngineContinuesLikeOneThatRanAllAlong)
{
    struct Case
    {
        const char* what;
        double rate;
        int channels;
        int toIr;
        float toDecay;
        int resetAt; // -1: none
        int handOver;
    };
    // IR 5 at 48 kHz: tiers of 64, 256, 1024, 4096 (six partitions each), then 16384 (nine).
    const Case cases[] = {
        { "history shorter than the response, mid-frame", 48000.0, 2, 5, 60.0f, -1, 5000 },
        { "largest tier, channel 0 frame end - 1", 48000.0, 2, 5, 99.0f, -1, 7 * 16384 - 4096 - 1 },
        { "largest tier, channel 0 frame end", 48000.0, 2, 0, 100.0f, -1, 7 * 16384 - 4096 },
        { "largest tier, channel 0 frame end + 1", 48000.0, 2, 5, 37.0f, -1, 7 * 16384 - 4096 + 1 },
        { "largest tier, channel 1 frame end", 48000.0, 2, 12, 80.0f, -1, 7 * 16384 - 12288 },
        { "4096 tier, channel 0 frame end + 1", 48000.0, 2, 5, 50.0f, -1, 20 * 4096 - 1024 + 1 },
        { "64 tier, channel 1 frame end - 1", 48000.0, 2, 3, 100.0f, -1, 1001 * 64 - 48 - 1 },
        { "history longer than the response", 48000.0, 2, 5, 100.0f, -1, 14 * 16384 - 4096 },
        { "history longer than the response, mid-frame", 48000.0, 2, 9, 20.0f, -1, 14 * 16384 + 5555 },
        { "right after a reset", 48000.0, 2, 5, 70.0f, 30000, 30001 },
        { "a frame after a reset", 48000.0, 2, 5, 70.0f, 30000, 30000 + 16384 - 4096 },
        { "mono", 48000.0, 1, 5, 90.0f, -1, 7 * 16384 - 4096 },
        { "44.1 kHz, mid-frame", 44100.0, 2, 5, 75.0f, -1, 100000 },
        { "44.1 kHz, frame end", 44100.0, 2, 0, 100.0f, -1, 6 * 16384 - 4096 },
        { "96 kHz, frame end", 96000.0, 2, 5, 100.0f, -1, 12 * 16384 - 12288 },
        { "96 kHz, after a reset", 96000.0, 2, 5, 45.0f, 200000, 200000 + 64 * 100 },
    };
    constexpr int after = 20000; // past the next frame end of every tier

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const juce::dsp::ProcessSpec spec { c.rate, 512, (juce::uint32) c.channels };
        const int crossfade = (int) (c.rate * 0.05);
        const int end = c.handOver + crossfade + after;
        const auto input = noise(c.channels, end, 40 + (unsigned) c.handOver);
        Buffer out(c.channels, end);

        ReverbEngine owner;
        Access access { owner };
        owner.prepare(spec, 5, 100.0f);
        int from = 0;
        if (c.resetAt >= 0)
        {
            play(owner, input, out, 0, c.resetAt, 512, true);
            owner.reset(true);
            from = c.resetAt;
        }
        play(owner, input, out, from, c.handOver, 512, true);
        owner.requestImpulse(c.toIr, c.toDecay);
        const auto key = access.requestedKey();
        play(owner, input, out, c.handOver, end, 512, true);
        ASSERT_EQ(access.current()->key, key);
        EXPECT_EQ(access.current()->startPosition, (std::uint64_t) from);

        const auto expected = reference(key, spec, input, from);
        const int settled = c.handOver + crossfade;
        for (int ch = 0; ch < c.channels; ++ch)
            EXPECT_EQ(std::memcmp(out.getReadPointer(ch, settled), expected.getReadPointer(ch, settled),
                                  sizeof(float) * (size_t) after),
                      0)
                << "channel " << ch << ", largest difference " << maxDifference(out, expected, settled, end);
        EXPECT_GT(expected.getMagnitude(settled, after), 0.01f);
    }
}

// A bounce with the reverb type and Decay automated every 100 ms: every change seeds
// a new engine, and two renders give the same bytes.
TEST(ReverbEngineOffline, AutomatedRenderIsIdenticalTwice)
{
    const juce::dsp::ProcessSpec spec { 48000.0, 480, 2 };
    const auto input = noise(2, 48000 * 6, 21);
    const auto render = [&]
    {
        ReverbEngine owner;
        owner.prepare(spec, 5, 100.0f);
        Buffer out(2, input.getNumSamples());
        int changes = 0;
        play(owner, input, out, 0, input.getNumSamples(), 480, true, [&](int blockStart)
             {
            // 100 ms is ten blocks; the next block starts the change.
            if ((blockStart / 480) % 10 == 9)
            {
                ++changes;
                owner.requestImpulse((changes * 7) % 16, 10.0f + (float) ((changes * 37) % 91));
            }
            return true; });
        EXPECT_EQ(changes, 60);
        return out;
    };
    const auto first = render();
    const auto second = render();
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_EQ(std::memcmp(first.getReadPointer(ch), second.getReadPointer(ch), sizeof(float) * (size_t) input.getNumSamples()), 0);
    EXPECT_GT(first.getMagnitude(0, input.getNumSamples()), 0.01f);
}

// ---------------------------------------------------------------------------------
// real-time safety and stress

// Many real-time blocks with IR and decay changes and resets while the builder runs:
// the audio thread allocates, frees, locks and waits nothing.
TEST(ReverbEngineRealtime, AudioThreadNeverAllocatesLocksOrWaits)
{
    if (! rt::hooksActive())
        GTEST_SKIP() << "allocation hooks are off in sanitizer builds";

    const auto spec = spec48(256);
    ReverbEngine owner;
    Access access { owner };
    owner.prepare(spec, 0, 100.0f);

    const auto input = noise(2, 256 * 64, 12);
    Buffer block(2, 256);
    std::mt19937 rng(13);
    const int irs[] = { 0, 1, 12, 13, 6 };
    rt::Counts total;
    int handOvers = 0;
    const Engine* last = access.current();
    RealtimePace pace { 48000.0 };

    for (int i = 0; i < 1500; ++i)
    {
        const int n = 1 + (int) (rng() % 256);
        block.copyFrom(0, 0, input, 0, (i * 256) % (input.getNumSamples() - 256), n);
        block.copyFrom(1, 0, input, 1, (i * 256) % (input.getNumSamples() - 256), n);
        {
            rt::RealtimeScope scope;
            if (i % 100 == 0)
                owner.requestImpulse(irs[(i / 100) % 5], 20.0f + (float) (rng() % 80));
            if (i % 500 == 250)
                owner.reset(false);
            owner.render(block, n, false);
            total += scope.counts();
        }
        if (access.current() != last)
        {
            ++handOvers;
            last = access.current();
        }
        pace.waitAfter(n);
    }

    EXPECT_EQ(total.allocations, 0);
    EXPECT_EQ(total.frees, 0);
    EXPECT_EQ(total.locks, 0);
    EXPECT_EQ(total.waits, 0);
    EXPECT_GE(handOvers, 3) << "too few hand-overs to say anything";

    // The hooks themselves count: a plain allocation inside a scope is seen.
    rt::RealtimeScope scope;
    auto* volatile p = new std::vector<float>(100);
    delete p;
    EXPECT_GE(scope.counts().allocations, 1);
}

// Random changes, resets and mode switches against a running builder. The sanitizer
// builds run this to find races, leaks and use-after-free.
TEST(ReverbEngineStress, RandomChangesResetsAndModeSwitches)
{
    const auto spec = spec48(96);
    ReverbEngine owner;
    Access access { owner };
    owner.prepare(spec, 0, 100.0f);

    const auto input = noise(2, 96 * 32, 14);
    Buffer block(2, 96);
    std::mt19937 rng(15);
    bool offline = false;
    int offlineChanges = 0;

    for (int op = 0; op < 4000; ++op)
    {
        const auto r = rng() % 100;
        if (r < 55)
        {
            // Offline, every change is a synchronous build: keep those few.
            if (! offline || offlineChanges++ < 40)
                owner.requestImpulse((int) (rng() % 16), (float) (rng() % 1001) / 10.0f);
        }
        else if (r < 62)
            owner.reset(offline);
        else if (r < 68)
        {
            offline = ! offline;
            owner.setRenderMode(offline);
        }

        const int n = 1 + (int) (rng() % 96);
        const int from = (int) (rng() % (unsigned) (input.getNumSamples() - 96));
        for (int ch = 0; ch < 2; ++ch)
            block.copyFrom(ch, 0, input, ch, from, n);
        owner.render(block, n, offline);

        if (offline)
        {
            ASSERT_EQ(access.pending(), nullptr);
        }
        for (int ch = 0; ch < 2; ++ch)
            for (int j = 0; j < n; ++j)
                ASSERT_TRUE(std::isfinite(block.getSample(ch, j)));
        if (op % 4 == 0)
            std::this_thread::yield();
    }

    // Back to real time with one last request: the owner settles on it.
    owner.requestImpulse(9, 64.0f);
    const auto wanted = access.requestedKey();
    int blocks = 0;
    const bool settled = waitFor([&]
                                 {
        for (int ch = 0; ch < 2; ++ch)
            block.copyFrom(ch, 0, input, ch, (blocks * 96) % (input.getNumSamples() - 96), 96);
        owner.render(block, 96, false);
        ++blocks;
        return access.current() != nullptr && access.current()->key == wanted && access.fading() == nullptr
            && access.pending() == nullptr; });
    EXPECT_TRUE(settled);

    owner.stop();
    EXPECT_EQ(access.current(), nullptr);
    EXPECT_EQ(access.pending(), nullptr);
}
