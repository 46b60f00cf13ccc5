// Opening the plug-in window: the first window decodes all 273 pictures of the
// artwork, a second one opened while the first is still open shares them.
#include "PluginEditor.h"
#include "PluginProcessor.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>

namespace
{
// Resident set size in bytes, from /proc.
double residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * 4096.0;
}

void firstWindow(benchmark::State& state)
{
    PluginProcessor processor;
    double cacheBytes = 0.0;
    for (auto _ : state)
    {
        auto editor = std::make_unique<PluginEditor>(processor);
        benchmark::DoNotOptimize(editor.get());
        state.PauseTiming();
        cacheBytes = static_cast<double>(PluginEditor::artworkMemoryBytes());
        editor.reset(); // the last window closes: the artwork is freed
        state.ResumeTiming();
    }
    state.counters["cache_MiB"] = cacheBytes / (1024.0 * 1024.0);
}

void secondWindow(benchmark::State& state)
{
    PluginProcessor first, second;
    const auto before = residentBytes();
    auto open = std::make_unique<PluginEditor>(first);
    const auto withCache = residentBytes();
    for (auto _ : state)
    {
        auto editor = std::make_unique<PluginEditor>(second);
        benchmark::DoNotOptimize(editor.get());
        state.PauseTiming();
        editor.reset();
        state.ResumeTiming();
    }
    state.counters["rss_growth_first_MiB"] = (withCache - before) / (1024.0 * 1024.0);
}

// Wall time and the CPU time of all threads: the artwork is decoded on every core.
BENCHMARK(firstWindow)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(secondWindow)->Unit(benchmark::kMillisecond)->Iterations(50);
} // namespace

int main(int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
