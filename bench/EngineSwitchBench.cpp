// Switch latency and audio-thread cost of the engine owner.
//
//   SwitchLatency/<rate>: time from requestImpulse to the block in which the new
//     convolver starts its crossfade, for the longest IR (IR 5) with a full
//     history, while the calling thread plays blocks of 256 samples in real time.
//   BlockCost/<state>: audio-thread time of one 512-sample block at 48 kHz, IR 5:
//     idle (one convolver), catch-up (feeding 2n samples of history into an
//     incoming convolver as well) and crossfade (running two convolvers).
#include "engine/ReverbEngine.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <chrono>
#include <random>
#include <thread>

namespace zqv
{
struct ReverbEngineTestAccess
{
    ReverbEngine& owner;

    const ReverbEngine::Engine* current() const { return owner.current; }
    bool handOverRunning() const
    {
        return owner.fading != nullptr || owner.incoming != nullptr || owner.pending.load() != nullptr
            || owner.retired.load() != nullptr;
    }
    std::uint64_t historyLength() const { return owner.historyLength; }
    std::uint64_t writePosition() const { return owner.writePosition; }
    std::mutex& buildMutex() { return owner.buildMutex; }
    ReverbEngine::Engine*& incoming() { return owner.incoming; }
    ReverbEngine::Engine*& fading() { return owner.fading; }
    int& crossfadePosition() { return owner.crossfadePosition; }
    int crossfadeLength() const { return owner.crossfadeLength; }
};
} // namespace zqv

namespace
{
using zqv::ReverbEngine;
using Access = zqv::ReverbEngineTestAccess;
using Clock = std::chrono::steady_clock;

juce::AudioBuffer<float> noise(int channels, int length)
{
    juce::AudioBuffer<float> b(channels, length);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < length; ++i)
            b.setSample(ch, i, dist(rng));
    return b;
}

// Plays blocks of noise into the owner as fast as possible until it has a full history.
void fillHistory(ReverbEngine& owner, Access& access, juce::AudioBuffer<float>& block)
{
    while (access.writePosition() < access.historyLength() + 48000)
        owner.render(block, block.getNumSamples(), false);
}

void SwitchLatency(benchmark::State& state)
{
    const double rate = (double) state.range(0);
    const int blockSize = 256;
    ReverbEngine owner;
    Access access { owner };
    owner.prepare({ rate, (juce::uint32) blockSize, 2 }, 5, 100.0f);

    const auto source = noise(2, blockSize);
    auto block = source;
    fillHistory(owner, access, block);

    const auto blockTime = std::chrono::duration<double>(blockSize / rate);
    int toggle = 0;
    for (auto _ : state)
    {
        const auto* before = access.current();
        owner.requestImpulse(5, (toggle++ % 2) == 0 ? 99.5f : 100.0f);
        const auto start = Clock::now();
        auto deadline = start;
        // Real-time blocks until the new convolver takes over.
        while (access.current() == before)
        {
            deadline += std::chrono::duration_cast<Clock::duration>(blockTime);
            std::this_thread::sleep_until(deadline);
            block.makeCopyOf(source, true);
            owner.render(block, blockSize, false);
        }
        state.SetIterationTime(std::chrono::duration<double>(deadline - start).count());

        // Let the crossfade end and the builder free the old convolver before the next switch.
        while (access.handOverRunning())
        {
            block.makeCopyOf(source, true);
            owner.render(block, blockSize, false);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
}
BENCHMARK(SwitchLatency)->Arg(48000)->Arg(96000)->UseManualTime()->Iterations(12)->Unit(benchmark::kMillisecond);

enum class BlockState
{
    idle,
    catchUp,
    crossfade
};

void BlockCost(benchmark::State& state)
{
    const auto which = (BlockState) state.range(0);
    const int blockSize = 512;
    ReverbEngine owner;
    Access access { owner };
    owner.prepare({ 48000.0, (juce::uint32) blockSize, 2 }, 5, 100.0f);

    const auto source = noise(2, blockSize);
    auto block = source;
    fillHistory(owner, access, block);

    {
        // Keeps the builder out; the slots are set up by hand.
        std::lock_guard<std::mutex> lock(access.buildMutex());
        auto* other = ReverbEngine::build(ReverbEngine::makeKey(5, 99.5f), { 48000.0, (juce::uint32) blockSize, 2 });
        const auto rewind = [&]
        {
            if (which == BlockState::catchUp)
                access.incoming()->position = access.writePosition() - access.historyLength();
            else if (which == BlockState::crossfade)
                access.crossfadePosition() = 0;
        };
        if (which == BlockState::catchUp)
            access.incoming() = other;
        else if (which == BlockState::crossfade)
            access.fading() = other;
        else
            delete other;
        rewind();

        for (auto _ : state)
        {
            block.makeCopyOf(source, true);
            owner.render(block, blockSize, false);
            benchmark::DoNotOptimize(block.getReadPointer(0));
            // Stay in the measured state: rewind before the lag closes or the fade ends.
            const bool ending = which == BlockState::catchUp
                ? access.writePosition() - access.incoming()->position < (std::uint64_t)(8 * blockSize)
                : which == BlockState::crossfade && access.crossfadePosition() > access.crossfadeLength() - 2 * blockSize;
            if (ending)
            {
                state.PauseTiming();
                rewind();
                state.ResumeTiming();
            }
        }
    }
    owner.stop();
}
BENCHMARK(BlockCost)
    ->ArgName("state")
    ->Arg((int) BlockState::idle)
    ->Arg((int) BlockState::catchUp)
    ->Arg((int) BlockState::crossfade)
    ->Unit(benchmark::kMicrosecond);
} // namespace
