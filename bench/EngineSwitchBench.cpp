// Switch latency and audio-thread cost of the engine owner.
//
//   SwitchLatency/<rate>: time from requestImpulse to the block in which the new
//     convolver starts its crossfade, for the longest IR (IR 5) with a full
//     history, while the calling thread plays blocks of 256 samples in real time.
//   BlockCost: audio-thread time of 512-sample blocks at 48 kHz, IR 5, played in
//     real time through repeated Decay changes, as medians per state: idle (one
//     convolver), preparing (a replacement is being built and seeded meanwhile)
//     and crossfade (catching up a taken engine, then two convolvers), with the
//     ratios to idle.
//   AutomatedCatchUp: Decay automated every 20 ms in a real-time-paced host (256-
//     sample blocks at 48 kHz, IR 5): the switches made and the most blocks any of
//     them spent catching up its engine before the crossfade.
//   AutomatedEveryBlock/<block>/<IR>: Decay ramped 100 -> 40 over 4 s, a new value
//     every block, in a real-time-paced host at 48 kHz: the hand-overs made, the most
//     the heard room fell behind the request (ms since the first request after the
//     one heard), and the time from the ramp's last value to its being heard.
//   ManySwitchingAtOnce: 32 owners at 48 kHz, 512-sample blocks, played in turn by
//     one paced thread (as a host's audio thread plays its tracks) all asked for a
//     new room in the same block: the slowest to hear it, and the dearest block of
//     any owner while they switch against the dearest while they played unchanged,
//     in wall time and in the playing thread's CPU time (the _cpu_ counters, which
//     leave out the time the thread was pre-empted; BlockCost's preparing_max_cpu_us
//     and crossfade_max_cpu_us are one owner's dearest blocks in the same terms).
//   StopWhileBuilding/<rate>: stop() on the calling thread while the builder
//     converts and loads a response not yet converted at that rate (a new rate each
//     iteration, so nothing is ready), at delays from 0 to 30 ms after the request:
//     the longest stop() took.
//   HistoryWrite/<spans>: recording one 512-sample stereo block of input, as the
//     previous per-sample loop did it (0: a wrap check and an atomic store a
//     sample) and as the history ring does it (1: two spans a channel).
//   OfflineAutomation: 60 s of stereo audio rendered offline at 48 kHz with the
//     reverb type and Decay changed every 100 ms; counter x_realtime.
#include "engine/HistoryRing.h"
#include "engine/ImpulseCatalogue.h"
#include "engine/ReverbEngine.h"
#include "ThreadUsage.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace zqv
{
struct ReverbEngineTestAccess
{
    ReverbEngine& owner;

    const ReverbEngine::Engine* current() const { return owner.current; }
    bool fading() const { return owner.fading != nullptr; }
    bool catchingUp() const { return owner.incoming != nullptr; }
    const ReverbEngine::Engine* pending() const { return owner.handOver.peek(); }
    bool handOverRunning() const
    {
        return owner.fading != nullptr || owner.incoming != nullptr || owner.handOver.peek() != nullptr;
    }
    std::uint64_t requestedKey() const { return owner.requestedKey.load(); }
    std::uint64_t heard() const { return owner.handOver.heard(); }
    std::uint64_t writePosition() const { return owner.history.writePosition(); }
};
} // namespace zqv

namespace
{
using zqv::HistoryRing;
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
void fillHistory(ReverbEngine& owner, Access& access, juce::AudioBuffer<float>& block, double rate)
{
    while ((double) access.writePosition() < (zqv::maxTailSeconds() + 1.0) * rate)
        owner.render(block, block.getNumSamples(), false);
}

// Lets the builder reserve its spare engines and convert responses, as it does after
// a host prepares the plug-in and before anyone turns a knob.
void settle()
{
    std::this_thread::sleep_for(std::chrono::seconds(2));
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
    fillHistory(owner, access, block, rate);
    settle();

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

        // Let the crossfade end and the builder take back the old convolver before the next switch.
        while (access.handOverRunning())
        {
            block.makeCopyOf(source, true);
            owner.render(block, blockSize, false);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
}
BENCHMARK(SwitchLatency)->Arg(48000)->Arg(96000)->UseManualTime()->Iterations(12)->Unit(benchmark::kMillisecond);

double median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::nth_element(values.begin(), values.begin() + (long) values.size() / 2, values.end());
    return values[values.size() / 2];
}

void BlockCost(benchmark::State& state)
{
    const int blockSize = 512;
    const double rate = 48000.0;
    ReverbEngine owner;
    Access access { owner };
    owner.prepare({ rate, (juce::uint32) blockSize, 2 }, 5, 100.0f);

    const auto source = noise(2, blockSize);
    auto block = source;
    fillHistory(owner, access, block, rate);
    settle();

    std::vector<double> idle, preparing, crossfade;
    // The calling thread's CPU time of the dearest blocks, pre-emption left out.
    double preparingCpuMax = 0.0, crossfadeCpuMax = 0.0;
    const auto blockTime = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(blockSize / rate));
    auto deadline = Clock::now();
    int toggle = 0;
    for (auto _ : state)
    {
        // One switch: idle blocks, the request, blocks until its crossfade has ended.
        owner.requestImpulse(5, (toggle++ % 2) == 0 ? 99.5f : 100.0f);
        for (int blocks = 0; blocks < 60; ++blocks)
        {
            const bool building = access.current()->key != access.requestedKey() && ! access.fading() && ! access.catchingUp();
            const bool fadingBefore = access.fading() || access.catchingUp();
            block.makeCopyOf(source, true);
            const auto cpuStart = bench::threadCpuSeconds();
            const auto start = Clock::now();
            owner.render(block, blockSize, false);
            const auto micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
            const auto cpuMicros = 1.0e6 * (bench::threadCpuSeconds() - cpuStart);
            benchmark::DoNotOptimize(block.getReadPointer(0));
            if (fadingBefore || access.fading() || access.catchingUp())
            {
                crossfade.push_back(micros);
                crossfadeCpuMax = std::max(crossfadeCpuMax, cpuMicros);
            }
            else if (building)
            {
                preparing.push_back(micros);
                preparingCpuMax = std::max(preparingCpuMax, cpuMicros);
            }
            else
                idle.push_back(micros);
            deadline += blockTime;
            std::this_thread::sleep_until(deadline);
        }
    }
    const auto idleMedian = median(idle);
    state.counters["idle_us"] = idleMedian;
    state.counters["preparing_us"] = median(preparing);
    state.counters["crossfade_us"] = median(crossfade);
    state.counters["preparing_x"] = median(preparing) / idleMedian;
    state.counters["crossfade_x"] = median(crossfade) / idleMedian;
    state.counters["preparing_blocks"] = (double) preparing.size();
    // The dearest block of each state, against the idle median.
    const auto worst = [&](const std::vector<double>& v)
    { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()) / idleMedian; };
    state.counters["preparing_max_x"] = worst(preparing);
    state.counters["crossfade_max_x"] = worst(crossfade);
    state.counters["idle_max_x"] = worst(idle);
    state.counters["preparing_max_cpu_us"] = preparingCpuMax;
    state.counters["crossfade_max_cpu_us"] = crossfadeCpuMax;
    owner.stop();
}
BENCHMARK(BlockCost)->Iterations(12)->Unit(benchmark::kMillisecond);

void AutomatedCatchUp(benchmark::State& state)
{
    const double rate = 48000.0;
    const int blockSize = 256;
    ReverbEngine owner;
    Access access { owner };
    owner.prepare({ rate, (juce::uint32) blockSize, 2 }, 5, 100.0f);
    const auto source = noise(2, blockSize);
    auto block = source;
    fillHistory(owner, access, block, rate);
    settle();

    const auto blockTime = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(blockSize / rate));
    int switches = 0, catchUpBlocks = 0, mostCatchUpBlocks = 0;
    std::uint64_t largestGap = 0;
    for (auto _ : state)
    {
        // Ten seconds, a new Decay every 20 ms (3.75 blocks).
        auto deadline = Clock::now();
        const auto* heard = access.current();
        for (int b = 0; b < (int) (10.0 * rate) / blockSize; ++b)
        {
            if ((b * blockSize) / 960 != ((b + 1) * blockSize) / 960)
                owner.requestImpulse(5, 40.0f + (float) (((b * blockSize) / 960) % 60));
            // A block feeds a catching-up engine when one was being caught up, or when
            // it takes a published engine that has not heard everything before it.
            const auto* published = access.pending();
            const auto gap = published != nullptr ? access.writePosition() - published->position : 0;
            const bool wasCatchingUp = access.catchingUp();
            block.makeCopyOf(source, true);
            owner.render(block, blockSize, false);
            const bool took = published != nullptr && (access.catchingUp() || access.current() == published);
            if (took)
                largestGap = std::max(largestGap, gap);
            if (wasCatchingUp || (took && gap > 0))
                ++catchUpBlocks;
            if (access.current() != heard)
            {
                heard = access.current();
                ++switches;
                mostCatchUpBlocks = std::max(mostCatchUpBlocks, catchUpBlocks);
                catchUpBlocks = 0;
            }
            deadline += blockTime;
            std::this_thread::sleep_until(deadline);
        }
    }
    state.counters["switches"] = switches;
    state.counters["most_catch_up_blocks"] = mostCatchUpBlocks;
    state.counters["largest_gap_at_take"] = (double) largestGap;
}
BENCHMARK(AutomatedCatchUp)->Iterations(1)->Unit(benchmark::kSecond);

void AutomatedEveryBlock(benchmark::State& state)
{
    const double rate = 48000.0;
    const int blockSize = (int) state.range(0);
    const int ir = (int) state.range(1);
    ReverbEngine owner;
    Access access { owner };
    owner.prepare({ rate, (juce::uint32) blockSize, 2 }, ir, 100.0f);
    const auto source = noise(2, blockSize);
    auto block = source;
    fillHistory(owner, access, block, rate);
    settle();

    const auto blockTime = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(blockSize / rate));
    const int ramp = (int) (4.0 * rate) / blockSize;
    int handOvers = 0;
    double worstLagMs = 0.0, finalMs = -1.0;
    for (auto _ : state)
    {
        // When each generation was asked for, in ms since the ramp began.
        std::vector<std::pair<std::uint64_t, double>> asked;
        const auto start = Clock::now();
        auto deadline = start;
        auto lastHeard = access.heard();
        for (int b = 0; finalMs < 0.0 && b < ramp + (int) rate / blockSize; ++b)
        {
            const auto now = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (b < ramp)
            {
                owner.requestImpulse(ir, 100.0f - 60.0f * (float) b / (float) ramp);
                asked.emplace_back((access.requestedKey() >> 36), now);
            }
            block.makeCopyOf(source, true);
            owner.render(block, blockSize, false);
            const auto heard = access.heard();
            if (heard != lastHeard)
            {
                ++handOvers;
                lastHeard = heard;
            }
            const auto next = std::upper_bound(asked.begin(), asked.end(), (heard >> 36),
                                               [](std::uint64_t g, const auto& entry)
                                               { return g < entry.first; });
            if (next != asked.end())
                worstLagMs = std::max(worstLagMs, now - next->second);
            if (b >= ramp && ((heard ^ access.requestedKey()) & ((std::uint64_t { 1 } << 36) - 1)) == 0)
                finalMs = now - asked.back().second;
            deadline += blockTime;
            std::this_thread::sleep_until(deadline);
        }
    }
    state.counters["hand_overs"] = handOvers;
    state.counters["max_lag_ms"] = worstLagMs;
    state.counters["final_heard_ms"] = finalMs;
}
BENCHMARK(AutomatedEveryBlock)->ArgsProduct({ { 64, 256, 512 }, { 5, 12 } })->Iterations(1)->Unit(benchmark::kSecond);

void ManySwitchingAtOnce(benchmark::State& state)
{
    const double rate = 48000.0;
    const int blockSize = 512;
    const int count = 32;
    std::vector<std::unique_ptr<ReverbEngine>> owners;
    for (int i = 0; i < count; ++i)
    {
        owners.push_back(std::make_unique<ReverbEngine>());
        owners.back()->prepare({ rate, (juce::uint32) blockSize, 2 }, 5, 100.0f);
    }
    const auto source = noise(2, blockSize);
    auto block = source;
    const auto blockTime = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(blockSize / rate));
    // Plays one paced block on every owner; the dearest render of the round, in
    // wall time and in this thread's CPU time (which leaves out pre-emption).
    struct Dearest
    {
        double wall = 0.0, cpu = 0.0;
        void add(const Dearest& other)
        {
            wall = std::max(wall, other.wall);
            cpu = std::max(cpu, other.cpu);
        }
    };
    const auto round = [&](Clock::time_point& deadline)
    {
        Dearest dearest;
        for (auto& owner : owners)
        {
            block.makeCopyOf(source, true);
            const auto cpuStart = bench::threadCpuSeconds();
            const auto start = Clock::now();
            owner->render(block, blockSize, false);
            dearest.add({ std::chrono::duration<double, std::micro>(Clock::now() - start).count(),
                          1.0e6 * (bench::threadCpuSeconds() - cpuStart) });
        }
        deadline += blockTime;
        std::this_thread::sleep_until(deadline);
        return dearest;
    };
    auto deadline = Clock::now();
    for (int b = 0; b < (int) (2.0 * rate) / blockSize; ++b)
        round(deadline);
    settle();
    deadline = Clock::now();

    double slowestMs = 0.0;
    Dearest dearestSwitching, dearestSteady;
    int toggle = 0;
    for (auto _ : state)
    {
        for (int b = 0; b < 100; ++b)
            dearestSteady.add(round(deadline));
        const float decay = (toggle++ % 2) == 0 ? 70.0f : 100.0f;
        std::vector<std::uint64_t> wanted;
        for (auto& owner : owners)
        {
            owner->requestImpulse(toggle % 3 == 0 ? 12 : 5, decay);
            wanted.push_back(Access { *owner }.requestedKey());
        }
        const auto start = Clock::now();
        for (int heard = 0; heard < count;)
        {
            dearestSwitching.add(round(deadline));
            heard = 0;
            for (int i = 0; i < count; ++i)
                heard += Access { *owners[(size_t) i] }.heard() == wanted[(size_t) i] ? 1 : 0;
            if (std::chrono::duration<double>(Clock::now() - start).count() > 10.0)
                break;
        }
        slowestMs = std::max(slowestMs, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        // The crossfades end before the next round.
        for (int b = 0; b < 10; ++b)
            dearestSwitching.add(round(deadline));
    }
    state.counters["slowest_heard_ms"] = slowestMs;
    state.counters["dearest_block_switching_us"] = dearestSwitching.wall;
    state.counters["dearest_block_steady_us"] = dearestSteady.wall;
    state.counters["dearest_cpu_switching_us"] = dearestSwitching.cpu;
    state.counters["dearest_cpu_steady_us"] = dearestSteady.cpu;
}
BENCHMARK(ManySwitchingAtOnce)->Iterations(4)->Unit(benchmark::kSecond);

void StopWhileBuilding(benchmark::State& state)
{
    const double baseRate = (double) state.range(0);
    const int blockSize = 256;
    double longestMs = 0.0;
    int iteration = 0;
    for (auto _ : state)
    {
        // A rate nobody has used: the first response converts in prepare, the next on
        // the builder, and the builder converts the rest ahead.
        const double rate = baseRate + 1.0 + iteration;
        const auto delay = std::chrono::microseconds(500 + 2500 * (iteration++ % 12));
        ReverbEngine owner;
        owner.prepare({ rate, (juce::uint32) blockSize, 2 }, 0, 100.0f);
        auto block = noise(2, blockSize);
        owner.render(block, blockSize, false);
        owner.requestImpulse(5, 100.0f);
        owner.render(block, blockSize, false);
        std::this_thread::sleep_for(delay);
        const auto start = Clock::now();
        owner.stop();
        longestMs = std::max(longestMs, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    state.counters["longest_stop_ms"] = longestMs;
}
BENCHMARK(StopWhileBuilding)->Arg(44100)->Arg(96000)->Arg(192000)->Iterations(24)->Unit(benchmark::kMillisecond);

void HistoryWrite(benchmark::State& state)
{
    const int blockSize = 512;
    const std::uint64_t capacity = 235000; // about the ring at 48 kHz; not a multiple of the block
    const auto input = noise(2, blockSize);
    const float* in[2] { input.getReadPointer(0), input.getReadPointer(1) };
    if (state.range(0) == 0)
    {
        std::unique_ptr<std::atomic<float>[]> ring(new std::atomic<float>[capacity * 2]);
        std::uint64_t written = 0;
        std::atomic<std::uint64_t> published { 0 };
        for (auto _ : state)
        {
            std::atomic_thread_fence(std::memory_order_release);
            for (int ch = 0; ch < 2; ++ch)
            {
                auto* r = ring.get() + (std::size_t) ch * capacity;
                auto slot = written % capacity;
                for (int j = 0; j < blockSize; ++j)
                {
                    r[slot].store(in[ch][j], std::memory_order_relaxed);
                    if (++slot == capacity)
                        slot = 0;
                }
            }
            written += blockSize;
            published.store(written, std::memory_order_release);
        }
    }
    else
    {
        HistoryRing ring;
        ring.allocate(capacity, 2, blockSize);
        for (auto _ : state)
            ring.write(in, 2, blockSize);
    }
    state.SetItemsProcessed(state.iterations() * blockSize);
}
BENCHMARK(HistoryWrite)->Arg(0)->Arg(1);

void OfflineAutomation(benchmark::State& state)
{
    const double rate = 48000.0;
    const int blockSize = 480; // ten blocks are 100 ms
    const int seconds = 60;
    const auto source = noise(2, blockSize);
    auto block = source;
    for (auto _ : state)
    {
        ReverbEngine owner;
        owner.prepare({ rate, (juce::uint32) blockSize, 2 }, 5, 100.0f);
        const auto start = Clock::now();
        const int blocks = seconds * (int) rate / blockSize;
        for (int b = 0; b < blocks; ++b)
        {
            if (b % 10 == 0)
            {
                const int change = b / 10;
                owner.requestImpulse((change * 7) % 16, 10.0f + (float) ((change * 37) % 91));
            }
            block.makeCopyOf(source, true);
            owner.render(block, blockSize, true);
        }
        const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(elapsed);
        state.counters["x_realtime"] = (double) seconds / elapsed;
    }
}
BENCHMARK(OfflineAutomation)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
} // namespace
