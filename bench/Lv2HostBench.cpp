// One instance of ours beside LSP Impulse Reverb Stereo, each in a small LV2 host of
// its own (lilv), as a host sees them: stereo noise or digital silence in blocks of
// 64, 256 and 1024 samples at 48 kHz, paced at real time, and the whole process's
// CPU time (all threads, getrusage) per second of audio, with the figures of each
// thread. Ours plays Large 4; the peer takes the same 3.72 s file through a patch:Set
// and convolves it plainly (file 1 track 1 to the left, file 1 track 2 to the right,
// the other two convolvers off, its default FFT size, no latency).
//
// Each case runs in a child process of this program (one plug-in a process, ours and
// the peer alternately), which first proves that the plug-in plays the room: a burst
// of noise leaves no tail 2 s later before the room is set, and a tail after; only
// then it warms up and times.
//   build/bench/Lv2HostBench [--seconds 10] [--warmup 2] [--blocks 64,256,1024]
//                            [--inputs noise,silence] [--only ours|peer]
// Our bundle is the one the build made (LV2_PATH points at its folder and at the
// system's LV2 folders); --lv2-path replaces that search path. Linux only.
#include "Lv2Host.h"
#include "ThreadUsage.h"

#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr const char* oursUri = TINDERHALL_LV2_URI;
constexpr const char* peerUri = "http://lsp-plug.in/plugins/lv2/impulse_reverb_stereo";
// Large 4 is the sixth reverb type; the parameter takes the type's index.
constexpr float largeFourValue = 5.0f;
// A tail this long outlasts every other room of ours and any dry signal.
constexpr double tailStartSeconds = 2.0;
constexpr double tailEndSeconds = 2.5;
constexpr double burstSeconds = 0.25;
constexpr double tailFloorDb = -120.0;

const char* const hostThreadNames[] = { "host main", "host audio", bench::lv2::Plugin::workerThreadName };

//==============================================================================
struct CaseSettings
{
    bool ours = true;
    int block = 256;
    bool noise = true;
    double seconds = 10.0;
    double warmupSeconds = 2.0;
    std::string impulse;
};

double decibels(double rms)
{
    return rms > 0.0 ? 20.0 * std::log10(rms) : -999.0;
}

//==============================================================================
// The audio thread of the child: every block handed over at its deadline.
class PacedRun
{
public:
    PacedRun(bench::lv2::Plugin& pluginToRun, const CaseSettings& settingsToUse)
        : plugin(pluginToRun),
          settings(settingsToUse),
          period(settings.block / sampleRate)
    {
        // Ten seconds of noise, played round and round, so no block pays for a generator.
        uint32_t state = 0x2545f491u;
        for (auto& channel : noise)
        {
            channel.resize((size_t) (10 * sampleRate));
            for (auto& sample : channel)
            {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                sample = 0.25f * ((float) (state >> 8) / 8388608.0f - 1.0f);
            }
        }
        silence.assign((size_t) settings.block, 0.0f);
        timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        deadline = (double) now.tv_sec + 1.0e-9 * (double) now.tv_nsec;
    }

    // Plays `seconds` of noise or silence; returns the output's RMS over [from, to) seconds.
    double play(double seconds, bool withNoise, double from = 0.0, double to = 0.0)
    {
        const long blocks = std::lround(seconds * sampleRate / settings.block);
        double sum = 0.0;
        long counted = 0;
        for (long b = 0; b < blocks; ++b)
        {
            const double at = (double) b * settings.block / sampleRate;
            if (withNoise)
            {
                const size_t offset = noisePosition;
                noisePosition = (noisePosition + (size_t) settings.block) % (noise[0].size() - (size_t) settings.block);
                block(noise[0].data() + offset, noise[1].data() + offset);
            }
            else
                block(silence.data(), silence.data());
            if (at >= from && at < to)
                for (int c = 0; c < 2; ++c)
                    for (float sample : plugin.output(c))
                    {
                        sum += (double) sample * sample;
                        ++counted;
                    }
        }
        return counted > 0 ? std::sqrt(sum / (double) counted) : 0.0;
    }

    double runSeconds = 0.0; // CPU time of the audio thread inside run()
    double dearestRun = 0.0;
    long lateBlocks = 0;

private:
    void block(const float* left, const float* right)
    {
        const double before = bench::threadCpuSeconds();
        plugin.run(left, right);
        const double spent = bench::threadCpuSeconds() - before;
        runSeconds += spent;
        dearestRun = std::max(dearestRun, spent);
        deadline += period;
        timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const double nowSeconds = (double) now.tv_sec + 1.0e-9 * (double) now.tv_nsec;
        if (nowSeconds > deadline)
        {
            // A device would have dropped out here: count it and start again from now.
            ++lateBlocks;
            deadline = nowSeconds;
            return;
        }
        timespec until {};
        until.tv_sec = (time_t) deadline;
        until.tv_nsec = (long) ((deadline - (double) until.tv_sec) * 1.0e9);
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
    }

    bench::lv2::Plugin& plugin;
    const CaseSettings& settings;
    const double period;
    double deadline = 0.0;
    std::vector<float> noise[2];
    std::vector<float> silence;
    size_t noisePosition = 0;
};

std::string threadLabel(const bench::ThreadDelta& thread, long audioThreadId, long messageThreadId)
{
    if (thread.id == (long) getpid())
        return "host-main";
    if (thread.id == audioThreadId)
        return "audio";
    if (thread.name == bench::lv2::Plugin::workerThreadName)
        return "host-worker";
    if (thread.id == messageThreadId)
        return "message";
    // The plug-in's own threads inherit the name of the host thread that started them.
    for (const char* hostName : hostThreadNames)
        if (thread.name == hostName)
            return "plug-in";
    std::string label = "plug-in:" + thread.name;
    std::replace(label.begin(), label.end(), ' ', '_'); // one word for the report's lines
    return label;
}

// On the host's audio thread: proves that the room plays, warms up, then times.
int playAndMeasure(bench::lv2::Plugin& plugin, const CaseSettings& settings, long messageThreadId, std::ostringstream& report)
{
    pthread_setname_np(pthread_self(), hostThreadNames[1]);
    sched_param priority {};
    priority.sched_priority = 10;
    const bool realtime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority) == 0;
    PacedRun paced(plugin, settings);

    // Before the room is set, a burst leaves nothing 2 s on.
    paced.play(0.5, false);
    paced.play(burstSeconds, true);
    const double tailBefore = paced.play(tailEndSeconds, false, tailStartSeconds, tailEndSeconds);
    if (settings.ours)
        plugin.queuePatchSet(std::string(oursUri) + ":irChoiceID", largeFourValue);
    else // the property it reads is under its own URI, not the one its description names
        plugin.queuePatchSetPath(std::string(peerUri) + "/ports#ifn0", settings.impulse);
    double tailAfter = 0.0;
    for (int attempt = 0; attempt < 6 && decibels(tailAfter) < tailFloorDb; ++attempt)
    {
        paced.play(0.5, false);
        paced.play(burstSeconds, true);
        tailAfter = paced.play(tailEndSeconds, false, tailStartSeconds, tailEndSeconds);
    }
    report << "tail-before-db " << decibels(tailBefore) << "\ntail-after-db " << decibels(tailAfter) << "\n";
    if (decibels(tailBefore) >= tailFloorDb || decibels(tailAfter) < tailFloorDb)
    {
        std::fprintf(stderr, "%s: no proof that the room plays (tail %.1f dB before, %.1f dB after)\n",
                     settings.ours ? "ours" : "peer", decibels(tailBefore), decibels(tailAfter));
        return 4;
    }

    paced.play(settings.warmupSeconds, settings.noise);
    paced.runSeconds = 0.0;
    paced.dearestRun = 0.0;
    paced.lateBlocks = 0;
    const long audioThreadId = (long) gettid();
    // The process's window holds the threads' one, so "rest" never goes below zero.
    const auto before = bench::processUsage();
    const auto threadsBefore = bench::threadSnapshot();
    paced.play(settings.seconds, settings.noise);
    const auto threadsAfter = bench::threadSnapshot();
    const auto after = bench::processUsage();

    const double perSecond = 1000.0 / settings.seconds;
    report << "process-ms " << (after.cpuSeconds - before.cpuSeconds) * perSecond << "\n"
           << "switches " << (double) (after.switches - before.switches) / settings.seconds << "\n"
           << "run-ms " << paced.runSeconds * perSecond << "\n"
           << "dearest-run-us " << paced.dearestRun * 1.0e6 << "\n"
           << "late " << paced.lateBlocks << "\n"
           << "realtime " << (realtime ? 1 : 0) << "\n";
    std::map<std::string, double> byLabel;
    for (const auto& thread : bench::threadDeltas(threadsBefore, threadsAfter))
        byLabel[threadLabel(thread, audioThreadId, messageThreadId)] += thread.cpuSeconds * perSecond;
    for (const auto& [label, ms] : byLabel)
        report << "thread " << label << " " << ms << "\n";
    return 0;
}

// The child: one plug-in, one case. Prints "key value" lines for the parent.
int runCase(const CaseSettings& settings)
{
    pthread_setname_np(pthread_self(), hostThreadNames[0]);
    bench::lv2::Plugin plugin(sampleRate, settings.block);
    if (! plugin.open(settings.ours ? oursUri : peerUri))
        return 3;
    // The framework starts its message thread first, before it constructs our
    // processor; its name is too long for the kernel, so it keeps the host's.
    const auto& started = plugin.threadsStartedByInstantiate();
    const long messageThreadId = settings.ours && ! started.empty() ? started.front() : 0;
    if (! settings.ours)
    {
        // File 1's two tracks into the left and right convolvers; the other two off.
        const std::pair<const char*, float> plainConvolution[] = { { "csf0", 1.0f }, { "cst0", 0.0f }, { "csf1", 1.0f }, { "cst1", 1.0f }, { "csf2", 0.0f }, { "csf3", 0.0f } };
        for (const auto& [symbol, value] : plainConvolution)
            if (! plugin.setControl(symbol, value))
            {
                std::fprintf(stderr, "%s has no port %s\n", peerUri, symbol);
                return 3;
            }
    }
    plugin.activate();

    int status = 0;
    std::ostringstream report;
    std::thread audio([&]
                      { status = playAndMeasure(plugin, settings, messageThreadId, report); });
    audio.join();
    report << "latency " << plugin.control(settings.ours ? "latency" : "out_latency") << "\n";
    if (! settings.ours)
        report << "peer-impulse-ms " << plugin.control("ifl0") << "\n";
    std::fputs(report.str().c_str(), stdout);
    std::fflush(stdout);
    return status;
}

//==============================================================================
struct CaseResult
{
    bool ok = false;
    std::map<std::string, double> values;
    std::map<std::string, double> threads;
};

CaseResult runChild(const std::string& self, const std::vector<std::string>& arguments)
{
    int pipeEnds[2];
    CaseResult result;
    if (pipe(pipeEnds) != 0)
        return result;
    const pid_t child = fork();
    if (child == 0)
    {
        dup2(pipeEnds[1], STDOUT_FILENO);
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        std::vector<char*> argv { const_cast<char*>(self.c_str()) };
        for (const auto& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(self.c_str(), argv.data());
        _exit(127);
    }
    close(pipeEnds[1]);
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = read(pipeEnds[0], chunk, sizeof chunk)) > 0;)
        text.append(chunk, (size_t) n);
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::istringstream lines(text);
    for (std::string key; lines >> key;)
    {
        if (key == "thread")
        {
            std::string label;
            double ms = 0.0;
            lines >> label >> ms;
            result.threads[label] = ms;
        }
        else
            lines >> result.values[key];
    }
    return result;
}

std::vector<int> parseBlocks(const std::string& text)
{
    std::vector<int> blocks;
    std::istringstream list(text);
    for (std::string item; std::getline(list, item, ',');)
        blocks.push_back(std::atoi(item.c_str()));
    return blocks;
}

// Ours per thread: the audio thread, the plug-in's own threads (however they are
// named), the framework's message thread, and the rest (its timer, the host's main).
std::string oursThreads(const CaseResult& ours)
{
    double audio = 0.0, own = 0.0, message = 0.0;
    for (const auto& [label, ms] : ours.threads)
        if (label == "audio")
            audio += ms;
        else if (label == "message")
            message += ms;
        else if (label.rfind("plug-in", 0) == 0 && label != "plug-in:JUCE_Timer")
            own += ms;
    char text[160];
    std::snprintf(text, sizeof text, "%.2f / %.2f / %.2f / %.2f", audio, own, message,
                  ours.values.at("process-ms") - audio - own - message);
    return text;
}

int parentMain(const std::string& self, const std::map<std::string, std::string>& flags)
{
    const auto flag = [&](const char* name, const char* fallback)
    { return flags.count(name) ? flags.at(name) : std::string(fallback); };
    for (const auto& [name, value] : flags)
        if (name != "--seconds" && name != "--warmup" && name != "--blocks" && name != "--inputs" && name != "--only"
            && name != "--lv2-path" && name != "--impulse")
        {
            std::fprintf(stderr, "unknown option %s\n", name.c_str());
            return 2;
        }
    // Not ~/.lv2: an installed copy of ours there would stand in for the build's.
    const std::string lv2Path = flag("--lv2-path", TINDERHALL_LV2_FOLDER ":/usr/lib/lv2:/usr/local/lib/lv2");
    setenv("LV2_PATH", lv2Path.c_str(), 1);
    const std::string only = flag("--only", "");
    const auto blocks = parseBlocks(flag("--blocks", "64,256,1024"));
    std::vector<std::string> inputs;
    std::istringstream inputList(flag("--inputs", "noise,silence"));
    for (std::string input; std::getline(inputList, input, ',');)
        inputs.push_back(input);
    const bool blocksValid = ! blocks.empty() && std::all_of(blocks.begin(), blocks.end(), [](int b)
                                                             { return b >= 1 && b <= 8192; });
    const bool inputsValid = ! inputs.empty() && std::all_of(inputs.begin(), inputs.end(), [](const std::string& i)
                                                             { return i == "noise" || i == "silence"; });
    if (! blocksValid || ! inputsValid || (only != "" && only != "ours" && only != "peer")
        || std::atof(flag("--seconds", "10").c_str()) <= 0.0 || std::atof(flag("--warmup", "2").c_str()) < 0.0)
    {
        std::fprintf(stderr, "blocks are 1 to 8192 samples, inputs noise or silence, --only ours or peer, "
                             "--seconds above 0 and --warmup at least 0\n");
        return 2;
    }

    std::printf("Lv2HostBench: paced at 48 kHz, %s s timed after %s s warm-up; LV2_PATH=%s\n",
                flag("--seconds", "10").c_str(), flag("--warmup", "2").c_str(), lv2Path.c_str());
    std::printf("CPU ms per second of audio, whole process (getrusage); ours per thread: audio / plug-in's own "
                "(builder) / framework message thread / rest\n\n");
    std::printf("| block | input | ours ms/s | peer ms/s | ours / peer | ours audio / builder / message / rest "
                "| peer audio / worker / rest |\n|---:|---|---:|---:|---:|---|---|\n");
    std::vector<std::string> notes;
    int caseNumber = 0;
    bool allOk = true;
    for (const int block : blocks)
    {
        for (const auto& input : inputs)
        {
            std::map<std::string, CaseResult> results;
            // Alternate which goes first, so a drift of the machine favours neither.
            const bool oursFirst = caseNumber++ % 2 == 0;
            for (const char* who : oursFirst ? std::vector<const char*> { "ours", "peer" } : std::vector<const char*> { "peer", "ours" })
            {
                if (! only.empty() && only != who)
                    continue;
                results[who] = runChild(self, { "--child", who, "--block", std::to_string(block), "--input", input, "--seconds", flag("--seconds", "10"), "--warmup", flag("--warmup", "2"), "--impulse", flag("--impulse", TINDERHALL_LARGE4_WAV) });
                const auto& result = results[who];
                allOk = allOk && result.ok;
                if (! result.ok)
                {
                    notes.push_back("block " + std::to_string(block) + " " + input + " " + who + ": FAILED (see the messages above)");
                    continue;
                }
                char note[256];
                const auto value = [&](const char* key)
                { return result.values.count(key) ? result.values.at(key) : NAN; };
                std::snprintf(note, sizeof note,
                              "block %d %s %s: ok; tail 2 s after a burst %.1f dB before the room, %.1f dB after; "
                              "latency %.0f; run() %.2f ms/s, dearest %.0f us; late blocks %.0f; %s; %.0f context switches/s",
                              block, input.c_str(), who, value("tail-before-db"),
                              value("tail-after-db"), value("latency"), value("run-ms"), value("dearest-run-us"),
                              value("late"), value("realtime") == 1.0 ? "SCHED_FIFO" : "normal priority", value("switches"));
                std::string line = note;
                if (result.values.count("peer-impulse-ms"))
                    line += "; the file it loaded: " + std::to_string((int) result.values.at("peer-impulse-ms")) + " ms";
                line += "; threads ms/s:";
                for (const auto& [label, ms] : result.threads)
                {
                    char figure[96];
                    std::snprintf(figure, sizeof figure, " %s %.2f", label.c_str(), ms);
                    line += figure;
                }
                notes.push_back(line);
            }
            const auto cell = [&](const char* who) -> std::string
            {
                if (! results.count(who) || ! results[who].ok)
                    return "-";
                char text[32];
                std::snprintf(text, sizeof text, "%.2f", results[who].values["process-ms"]);
                return text;
            };
            std::string ratio = "-", peerThreads = "-", ours = "-";
            if (results.count("ours") && results["ours"].ok)
                ours = oursThreads(results["ours"]);
            if (results.count("peer") && results["peer"].ok)
            {
                auto& peer = results["peer"];
                char text[96];
                std::snprintf(text, sizeof text, "%.2f / %.2f / %.2f", peer.threads["audio"], peer.threads["host-worker"],
                              peer.values["process-ms"] - peer.threads["audio"] - peer.threads["host-worker"]);
                peerThreads = text;
                if (results.count("ours") && results["ours"].ok)
                {
                    std::snprintf(text, sizeof text, "%.2f", results["ours"].values["process-ms"] / peer.values["process-ms"]);
                    ratio = text;
                }
            }
            std::printf("| %d | %s | %s | %s | %s | %s | %s |\n", block, input.c_str(), cell("ours").c_str(),
                        cell("peer").c_str(), ratio.c_str(), ours.c_str(), peerThreads.c_str());
            std::fflush(stdout);
        }
    }
    std::printf("\n");
    for (const auto& note : notes)
        std::printf("%s\n", note.c_str());
    return allOk ? 0 : 1;
}
} // namespace

int main(int argc, char** argv)
{
    std::map<std::string, std::string> flags;
    for (int i = 1; i + 1 < argc; i += 2)
        flags[argv[i]] = argv[i + 1];
    if (argc % 2 == 0)
    {
        std::fprintf(stderr, "usage: Lv2HostBench [--seconds S] [--warmup S] [--blocks 64,256,1024] "
                             "[--inputs noise,silence] [--only ours|peer] [--lv2-path PATH] [--impulse WAV]\n");
        return 2;
    }
    if (flags.count("--child"))
    {
        CaseSettings settings;
        settings.ours = flags["--child"] == "ours";
        settings.block = std::atoi(flags["--block"].c_str());
        settings.noise = flags["--input"] == "noise";
        settings.seconds = std::atof(flags["--seconds"].c_str());
        settings.warmupSeconds = std::atof(flags["--warmup"].c_str());
        settings.impulse = flags["--impulse"];
        return runCase(settings);
    }
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return 2;
    self[length] = '\0';
    return parentMain(self, flags);
}
