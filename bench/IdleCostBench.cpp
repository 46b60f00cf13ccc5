// What N prepared instances cost the process while nothing plays, as a session full
// of reverbs sees it. Two modes, one after the other in one process:
//   idle     N PluginProcessors prepared at 48 kHz / 512 samples that receive no
//            audio at all;
//   silence  the same instances fed digital silence by one audio thread, a block
//            for every instance every block period (paced as a host plays).
// After a settling time (the builders finish what a prepare starts), each mode is
// measured for S seconds: the process's CPU time as % of one core and its voluntary
// plus involuntary context switches per second, all threads together (getrusage),
// then per thread name (/proc/self/task). Linux only. In silence mode the same host
// then plays on without calling the instances (`host alone`: its own sleeping, waking
// and clearing of its buffers), so what the instances add is silence - host alone.
//   build/bench/IdleCostBench [--instances 32] [--seconds 10] [--settle 3]
//                             [--mode idle|silence|both] [--rate 48000] [--block 512]
// Targets: at most 1 % of one core and 100 context switches per second in all.
#include "ThreadUsage.h"
#include "plugin/PluginProcessor.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr double cpuTargetPercent = 1.0;
constexpr double switchTargetPerSecond = 100.0;

struct Options
{
    int instances = 32;
    double seconds = 10.0;
    double settleSeconds = 3.0;
    std::string mode = "both";
    double rate = 48000.0;
    int block = 512;
};

bool parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string flag = argv[i];
        if (i + 1 >= argc)
            return false;
        const char* value = argv[++i];
        if (flag == "--instances")
            options.instances = std::atoi(value);
        else if (flag == "--seconds")
            options.seconds = std::atof(value);
        else if (flag == "--settle")
            options.settleSeconds = std::atof(value);
        else if (flag == "--mode")
            options.mode = value;
        else if (flag == "--rate")
            options.rate = std::atof(value);
        else if (flag == "--block")
            options.block = std::atoi(value);
        else
            return false;
    }
    return options.instances > 0 && options.seconds > 0.0 && options.settleSeconds >= 0.0 && options.rate > 0.0
        && options.block > 0 && (options.mode == "idle" || options.mode == "silence" || options.mode == "both");
}

// Plays digital silence through every instance, one block each per block period,
// until told to stop; sleeps to an absolute deadline as a host's audio callback waits.
class SilentHost
{
public:
    SilentHost(std::vector<std::unique_ptr<PluginProcessor>>& processorsToPlay, const Options& options,
               bool callInstances = true)
        : processors(processorsToPlay),
          calls(callInstances),
          block(2, options.block),
          period(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::duration<double>(options.block / options.rate)))
    {
        thread = std::thread([this]
                             { run(); });
    }

    ~SilentHost()
    {
        stopRequested = true;
        thread.join();
    }

    // CPU time of the playing thread so far.
    double audioThreadCpuSeconds() const { return audioCpuSeconds.load(); }
    long late() const { return lateBlocks.load(); }
    bool realtimePriority() const { return realtime.load(); }

private:
    void run()
    {
        pthread_setname_np(pthread_self(), "silent host");
        sched_param priority {};
        priority.sched_priority = 10;
        realtime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority) == 0;
        juce::MidiBuffer midi;
        auto deadline = std::chrono::steady_clock::now();
        while (! stopRequested)
        {
            for (auto& processor : processors)
            {
                block.clear();
                if (calls)
                    processor->processBlock(block, midi);
            }
            audioCpuSeconds = bench::threadCpuSeconds();
            deadline += period;
            const auto now = std::chrono::steady_clock::now();
            if (now > deadline)
            {
                // A device would have dropped out here: count it and start again from now.
                ++lateBlocks;
                deadline = now;
            }
            std::this_thread::sleep_until(deadline);
        }
    }

    std::vector<std::unique_ptr<PluginProcessor>>& processors;
    const bool calls;
    juce::AudioBuffer<float> block;
    const std::chrono::steady_clock::duration period;
    std::atomic<bool> stopRequested { false };
    std::atomic<double> audioCpuSeconds { 0.0 };
    std::atomic<long> lateBlocks { 0 };
    std::atomic<bool> realtime { false };
    std::thread thread;
};

struct ThreadGroup
{
    int count = 0;
    double cpuSeconds = 0.0;
    std::int64_t switches = 0;
};

void printThreads(const char* mode, const std::vector<bench::ThreadDelta>& threads, double seconds)
{
    std::map<std::string, ThreadGroup> groups;
    for (const auto& thread : threads)
    {
        // Threads the plug-in starts inherit the name of the thread that started them.
        auto& group = groups[thread.id == (long) getpid() ? std::string("main (sleeps)") : thread.name];
        ++group.count;
        group.cpuSeconds += thread.cpuSeconds;
        group.switches += thread.switches;
    }
    std::printf("  %s, threads by name:\n", mode);
    for (const auto& [name, group] : groups)
        std::printf("    %-16s x%-3d %8.3f %% of one core %10.1f switches/s\n", name.c_str(), group.count,
                    100.0 * group.cpuSeconds / seconds, (double) group.switches / seconds);
}

struct Figures
{
    double cpuPercent = 0.0;
    double switchesPerSecond = 0.0;
    std::vector<bench::ThreadDelta> threads;
};

template <typename Wait>
Figures measure(Wait&& wait)
{
    const auto before = bench::processUsage();
    const auto threadsBefore = bench::threadSnapshot();
    const auto start = std::chrono::steady_clock::now();
    wait();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto threadsAfter = bench::threadSnapshot();
    const auto after = bench::processUsage();
    return { 100.0 * (after.cpuSeconds - before.cpuSeconds) / elapsed,
             (double) (after.switches - before.switches) / elapsed,
             bench::threadDeltas(threadsBefore, threadsAfter) };
}

void printRow(const char* mode, const Figures& figures, const std::string& audioThread)
{
    const bool within = figures.cpuPercent <= cpuTargetPercent && figures.switchesPerSecond <= switchTargetPerSecond;
    std::printf("%-8s %18.3f %20.1f %16s   %s\n", mode, figures.cpuPercent, figures.switchesPerSecond,
                audioThread.c_str(), within ? "within target" : "over target");
}
} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (! parse(argc, argv, options))
    {
        std::fprintf(stderr, "usage: IdleCostBench [--instances N] [--seconds S] [--settle S] "
                             "[--mode idle|silence|both] [--rate Hz] [--block samples]\n");
        return 2;
    }
    const juce::ScopedJuceInitialiser_GUI juce;
    const auto sleepFor = [](double seconds)
    { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };

    std::vector<std::unique_ptr<PluginProcessor>> processors;
    for (int i = 0; i < options.instances; ++i)
    {
        processors.push_back(std::make_unique<PluginProcessor>());
        processors.back()->prepareToPlay(options.rate, options.block);
    }

    std::printf("IdleCostBench: %d instances at %.0f Hz, %d-sample blocks, %.0f s a mode after %.0f s settling\n",
                options.instances, options.rate, options.block, options.seconds, options.settleSeconds);
    std::printf("targets: <= %.0f %% of one core, <= %.0f context switches/s in all\n\n", cpuTargetPercent,
                switchTargetPerSecond);
    std::printf("%-8s %18s %20s %16s\n", "mode", "% of one core", "context switches/s", "audio thread %");

    std::vector<std::pair<std::string, Figures>> results;
    if (options.mode != "silence")
    {
        sleepFor(options.settleSeconds);
        auto figures = measure([&]
                               { sleepFor(options.seconds); });
        printRow("idle", figures, "-");
        results.emplace_back("idle", std::move(figures));
    }
    if (options.mode != "idle")
    {
        double percent[2] {};
        for (const bool calls : { true, false })
        {
            const char* mode = calls ? "silence" : "host alone";
            SilentHost host(processors, options, calls);
            sleepFor(options.settleSeconds);
            const double audioBefore = host.audioThreadCpuSeconds();
            const long lateBefore = host.late();
            auto figures = measure([&]
                                   { sleepFor(options.seconds); });
            char audio[64];
            std::snprintf(audio, sizeof audio, "%.3f", 100.0 * (host.audioThreadCpuSeconds() - audioBefore) / options.seconds);
            percent[calls ? 0 : 1] = figures.cpuPercent;
            printRow(mode, figures, audio);
            std::printf("         (the playing thread at %s; %ld blocks finished after their deadline)\n",
                        host.realtimePriority() ? "SCHED_FIFO" : "normal priority", host.late() - lateBefore);
            results.emplace_back(mode, std::move(figures));
        }
        std::printf("%-10s %16.3f   (silence - host alone: what the instances add)\n", "instances", percent[0] - percent[1]);
    }

    std::printf("\n");
    for (const auto& [mode, figures] : results)
        printThreads(mode.c_str(), figures.threads, options.seconds);

    for (auto& processor : processors)
        processor->releaseResources();
    return 0;
}
