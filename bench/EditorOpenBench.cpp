// Opening the plug-in window and using it: the first window (built and painted once,
// at 100 % and at 150 %), a second one opened while the first is still open, a
// change of the window's size, and dragging a knob through its whole range with the
// control's area repainted at every pixel of the drag. For comparison, all pictures
// of the artwork decoded alone: by the framework's loader one after the other, and
// by the window's own parallel decoder.
#include "editor/ArtworkDecoder.h"
#include "editor/PanelAssets.h"
#include "editor/PanelControls.h"
#include "editor/PluginEditor.h"
#include "plugin/Parameters.h"
#include "plugin/PluginProcessor.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace juce
{
// JUCE's own message pump step (juce_linux_Messaging.cpp), used by its plug-in wrappers.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce

namespace
{
// What a host's message loop does between two mouse events: runs what is pending.
void runPendingMessages()
{
    while (juce::dispatchNextMessageOnSystemQueue(true))
    {
    }
}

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

double wallMilliseconds()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

constexpr double mebibyte = 1024.0 * 1024.0;

// A window is open once it has been built and painted for the first time.
std::unique_ptr<PluginEditor> openWindow(PluginProcessor& processor)
{
    auto editor = std::make_unique<PluginEditor>(processor);
    const auto firstPaint = editor->createComponentSnapshot(editor->getLocalBounds());
    benchmark::DoNotOptimize(firstPaint.getPixelData());
    return editor;
}

// Argument: the size menu's choice (2 = 100 %, 4 = 150 %). The CPU column is all
// threads' time; message_thread_cpu_ms is the opening thread's share. The memory
// counters are read once the messages the opening left pending have run.
void firstWindow(benchmark::State& state)
{
    PluginProcessor processor;
    processor.sizeMenu = static_cast<int>(state.range(0));
    double cacheBytes = 0.0, residentGrowth = 0.0, messageThreadCpu = 0.0;
    for (auto _ : state)
    {
        const auto residentBefore = residentBytes();
        const auto cpuBefore = threadCpuMilliseconds();
        auto editor = openWindow(processor);
        state.PauseTiming();
        messageThreadCpu += threadCpuMilliseconds() - cpuBefore;
        runPendingMessages();
        cacheBytes = static_cast<double>(PanelAssets::sharedMemoryBytes());
        residentGrowth += residentBytes() - residentBefore;
        editor.reset(); // the last window closes: the artwork is freed
        state.ResumeTiming();
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["cache_MiB"] = cacheBytes / mebibyte;
    state.counters["rss_growth_MiB"] = residentGrowth / iterations / mebibyte;
    state.counters["message_thread_cpu_ms"] = messageThreadCpu / iterations;
}

// A second instance's window while the first is open, its knobs elsewhere.
void secondWindow(benchmark::State& state)
{
    PluginProcessor first, second;
    for (auto* parameter : second.getParameters())
        parameter->setValueNotifyingHost(0.37f);
    auto open = openWindow(first);
    runPendingMessages();
    double cacheBytes = 0.0;
    for (auto _ : state)
    {
        auto editor = openWindow(second);
        state.PauseTiming();
        runPendingMessages();
        cacheBytes = static_cast<double>(PanelAssets::sharedMemoryBytes());
        editor.reset();
        state.ResumeTiming();
    }
    state.counters["cache_MiB_two_windows"] = cacheBytes / mebibyte;
}

// One step through the four sizes and the window painted at its new size.
void sizeChange(benchmark::State& state)
{
    PluginProcessor processor;
    auto editor = openWindow(processor);
    int size = 2;
    double dearest = 0.0;
    for (auto _ : state)
    {
        const auto start = wallMilliseconds();
        size = size % 4 + 1;
        processor.sizeMenu = size;
        editor->applySize();
        const auto painted = editor->createComponentSnapshot(editor->getLocalBounds());
        benchmark::DoNotOptimize(painted.getPixelData());
        dearest = std::max(dearest, wallMilliseconds() - start);
    }
    state.counters["dearest_change_ms"] = dearest;
}

juce::MouseEvent dragEvent(juce::Component& c, juce::Point<float> position, juce::Point<float> downPosition)
{
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), position,
                            juce::ModifierKeys::leftButtonModifier, juce::MouseInputSource::defaultPressure, 0.0f,
                            0.0f, 0.0f, 0.0f, &c, &c, now, downPosition, now, 1, position != downPosition);
}

// Each iteration opens a fresh window at 100 % with Input at the bottom of its range
// and drags it up through the whole range and back, one pixel at a time, repainting
// the knob's area of the window after every pixel as the window would, and running
// the messages pending between two pixels as a host's message loop would between
// two mouse events. A step is a frame change when the knob's drawn frame moved on.
// Reported: the dearest frame change of each drag (wall time and message-thread
// CPU; median over the iterations), the median frame change, and the dearest
// message run between two pixels.
void dragKnobThroughItsRange(benchmark::State& state)
{
    PluginProcessor processor;
    processor.sizeMenu = 2;
    auto* input = processor.getTreeState().getParameter(OrvexParameters::gainID);
    std::vector<double> dearestWall, dearestCpu, steps, dearestBetween;
    for (auto _ : state)
    {
        state.PauseTiming();
        input->setValueNotifyingHost(0.0f);
        auto editor = openWindow(processor);
        runPendingMessages();
        auto& knob = *dynamic_cast<juce::Slider*>(editor->findChildWithID(OrvexParameters::gainID));
        const auto area = knob.getBoundsInParent().expanded(1);
        const juce::Point<float> centre(knob.getWidth() * 0.5f, knob.getHeight() * 0.5f);
        state.ResumeTiming();

        knob.mouseDown(dragEvent(knob, centre, centre));
        double worstWall = 0.0, worstCpu = 0.0, worstBetween = 0.0;
        auto frame = zqv::panel::knobFrameIndex(0.0f);
        for (int pixel = 1; pixel <= 400; ++pixel)
        {
            const auto offset = static_cast<float>(pixel <= 200 ? pixel : 400 - pixel);
            const auto wallBefore = wallMilliseconds();
            const auto cpuBefore = threadCpuMilliseconds();
            knob.mouseDrag(dragEvent(knob, centre.translated(0.0f, -offset), centre));
            const auto repainted = editor->createComponentSnapshot(area);
            benchmark::DoNotOptimize(repainted.getPixelData());
            const auto wall = wallMilliseconds() - wallBefore;
            const auto cpu = threadCpuMilliseconds() - cpuBefore;

            const auto betweenBefore = wallMilliseconds();
            runPendingMessages();
            worstBetween = std::max(worstBetween, wallMilliseconds() - betweenBefore);

            const auto shown = zqv::panel::knobFrameIndex(static_cast<float>(knob.valueToProportionOfLength(knob.getValue())));
            if (shown == frame)
                continue;
            frame = shown;
            steps.push_back(wall);
            worstWall = std::max(worstWall, wall);
            worstCpu = std::max(worstCpu, cpu);
        }
        knob.mouseUp(dragEvent(knob, centre, centre));
        dearestWall.push_back(worstWall);
        dearestCpu.push_back(worstCpu);
        dearestBetween.push_back(worstBetween);

        state.PauseTiming();
        editor.reset();
        state.ResumeTiming();
    }
    state.counters["dearest_frame_change_ms"] = median(dearestWall);
    state.counters["dearest_frame_change_cpu_ms"] = median(dearestCpu);
    state.counters["median_frame_change_ms"] = median(steps);
    state.counters["dearest_between_pixels_ms"] = median(dearestBetween);
    state.counters["frame_changes"] = static_cast<double>(steps.size()) / static_cast<double>(state.iterations());
}

// The same pictures through the framework's loader, one after the other on one thread.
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

BENCHMARK(frameworkLoaderOneByOne)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(decodeAllPictures)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(firstWindow)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(secondWindow)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3)->UseRealTime();
BENCHMARK(sizeChange)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3)->UseRealTime();
BENCHMARK(dragKnobThroughItsRange)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->UseRealTime();
} // namespace
