// Saving and loading the plug-in's settings: a fresh block, and the largest blocks
// a host may hand over (about 1 MB), accepted and refused at their last byte.
#include "plugin/PluginProcessor.h"
#include "StateBlockWriter.h"
#include "plugin/StateValidator.h"

#include <benchmark/benchmark.h>

namespace
{
using namespace stateblock;

// Close to the 1 MiB limit: four foreign nodes of 63 strings of 4094 bytes each.
Bytes largeBlock()
{
    auto root = savedTree();
    for (int n = 0; n < 4; ++n)
    {
        Node pad("Pad");
        for (int p = 0; p < 63; ++p)
            pad.set("p" + std::to_string(p), Value::text(std::string(4094, 'x')));
        root.add(pad);
    }
    return encode(root);
}

void save(benchmark::State& state)
{
    PluginProcessor processor;
    for (auto _ : state)
    {
        juce::MemoryBlock block;
        processor.getStateInformation(block);
        benchmark::DoNotOptimize(block.getData());
    }
}

void load(benchmark::State& state, const Bytes& bytes)
{
    PluginProcessor processor;
    for (auto _ : state)
        processor.setStateInformation(bytes.data(), (int) bytes.size());
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) bytes.size());
    state.counters["block_bytes"] = (double) bytes.size();
}

void loadFresh(benchmark::State& state)
{
    load(state, encode(savedTree()));
}

void loadLarge(benchmark::State& state)
{
    load(state, largeBlock());
}

void refuseLargeWithTrailingByte(benchmark::State& state)
{
    auto bytes = largeBlock();
    bytes.push_back(0);
    load(state, bytes);
}

void checkLarge(benchmark::State& state)
{
    const auto bytes = largeBlock();
    for (auto _ : state)
        benchmark::DoNotOptimize(zqv::isCompleteState(bytes.data(), bytes.size()));
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) bytes.size());
}
} // namespace

BENCHMARK(save)->Unit(benchmark::kMicrosecond);
BENCHMARK(loadFresh)->Unit(benchmark::kMicrosecond);
BENCHMARK(loadLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(refuseLargeWithTrailingByte)->Unit(benchmark::kMillisecond);
BENCHMARK(checkLarge)->Unit(benchmark::kMicrosecond);
