// Opening the plug-in window: the first window decodes all 273 pictures of the
// artwork, a second one opened while the first is still open shares them. For
// comparison, the same pictures decoded alone: by the framework's loader one after
// the other, and by the window's own parallel decoder.
#include "editor/ArtworkDecoder.h"
#include "editor/PanelAssets.h"
#include "editor/PluginEditor.h"
#include "plugin/PluginProcessor.h"

#include <benchmark/benchmark.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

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

// CPU time of the calling thread in milliseconds.
double threadCpuMilliseconds()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) * 1.0e-6;
}

// The CPU column is all threads' time; message_thread_cpu_ms is the constructing
// thread's share. On an idle machine the window opens in about the larger of that
// and the rest (the helper threads'), which a loaded machine's wall time hides.
void firstWindow(benchmark::State& state)
{
    PluginProcessor processor;
    double cacheBytes = 0.0, messageThreadCpu = 0.0;
    for (auto _ : state)
    {
        const auto cpuBefore = threadCpuMilliseconds();
        auto editor = std::make_unique<PluginEditor>(processor);
        benchmark::DoNotOptimize(editor.get());
        state.PauseTiming();
        messageThreadCpu += threadCpuMilliseconds() - cpuBefore;
        cacheBytes = static_cast<double>(PanelAssets::sharedMemoryBytes());
        editor.reset(); // the last window closes: the artwork is freed
        state.ResumeTiming();
    }
    state.counters["cache_MiB"] = cacheBytes / (1024.0 * 1024.0);
    state.counters["message_thread_cpu_ms"] = messageThreadCpu / static_cast<double>(state.iterations());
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

// The same pictures through the framework's loader, one after the other on one thread:
// how the window used to decode them.
void frameworkLoaderOneByOne(benchmark::State& state)
{
    const auto pictures = PanelAssets::encodedPictures();
    for (auto _ : state)
    {
        std::vector<juce::Image> images;
        for (const auto& picture : pictures)
            images.push_back(juce::ImageFileFormat::loadFrom(picture.data, picture.size));
        benchmark::DoNotOptimize(images.data());
        state.PauseTiming();
        images.clear();
        state.ResumeTiming();
    }
}

void decodeAllPictures(benchmark::State& state)
{
    const auto pictures = PanelAssets::encodedPictures();
    for (auto _ : state)
    {
        auto images = zqv::artwork::decodeAll(pictures);
        benchmark::DoNotOptimize(images.data());
        state.PauseTiming();
        images.clear();
        state.ResumeTiming();
    }
    state.counters["threads"] = zqv::artwork::decodingThreads();
}

BENCHMARK(frameworkLoaderOneByOne)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(3)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(decodeAllPictures)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(3)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(firstWindow)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(secondWindow)->Unit(benchmark::kMillisecond)->Iterations(50);
} // namespace
