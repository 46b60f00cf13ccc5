// Cost of stereo zero-latency convolution with a long response, per host block size:
// ours (zqv::ScheduledConvolution) with the kernel the CPU gets and with the
// baseline kernel forced (SSE2 / NEON), the framework's own non-uniform convolution
// with the whole response, and zita-convolver with its smallest partition at the
// block size (no latency from 64-sample blocks up). Beside them, ours in true
// stereo (four responses of the same length), whose cost over ours in stereo is
// printed after the table.
//
//   ConvolutionBench            60 s of audio per configuration after warm-up
//   ConvolutionBench --quick    2 s per configuration
//   ConvolutionBench --seconds S --blocks 64,256 --only ours,ours-truestereo
//
// The "÷ zita" column is each convolver's mean cost over zita's at the same block
// size, measured in the same run.
//
// Mean cost is the process CPU time (every thread, so zita's worker threads count)
// per second of stereo audio. The per-callback distribution is the calling thread's
// CPU time per call, which a busy shared machine does not inflate the way wall time
// would; for zita it is what the audio thread pays, its workers' time being in the
// mean only.

#include "convolution/RealFft.h"
#include "engine/ScheduledConvolution.h"

#include <zita-convolver.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <sched.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int irLength = 178690; // the longest shipped response at 48 kHz
constexpr int channels = 2;
// Long enough for every tier to hold a full ring of spectra, so the cost measured
// is the steady-state one.
constexpr double warmUpSeconds = 3.8;

double cpuSeconds(clockid_t clock)
{
    timespec ts {};
    clock_gettime(clock, &ts);
    return (double) ts.tv_sec + 1.0e-9 * (double) ts.tv_nsec;
}

long threadNanoseconds()
{
    timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000000000L + ts.tv_nsec;
}

// Decaying noise: the cost does not depend on the content, only the length.
juce::AudioBuffer<float> syntheticResponse(int responseChannels = channels)
{
    std::mt19937 random(1234);
    std::normal_distribution<float> gaussian(0.0f, 1.0f);
    juce::AudioBuffer<float> ir(responseChannels, irLength);
    const auto decayPerSample = std::log(1000.0) / (double) irLength; // -60 dB at the end
    for (int c = 0; c < responseChannels; ++c)
        for (int i = 0; i < irLength; ++i)
            ir.setSample(c, i, 0.05f * gaussian(random) * (float) std::exp(-decayPerSample * i));
    return ir;
}

juce::AudioBuffer<float> inputSignal(int length)
{
    std::mt19937 random(99);
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    juce::AudioBuffer<float> input(channels, length);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < length; ++i)
            input.setSample(c, i, uniform(random));
    return input;
}

//==============================================================================
// One convolver under test: processes `block` in place.
class Subject
{
public:
    virtual ~Subject() = default;
    virtual void process(juce::dsp::AudioBlock<float> block) = 0;
};

class Ours : public Subject
{
public:
    // kernels: null for the automatic choice.
    Ours(const juce::AudioBuffer<float>& ir, int blockSize, const zqv::conv::Kernels* kernels = nullptr)
    {
        juce::AudioBuffer<float> copy(ir);
        zqv::conv::useKernels(kernels);
        convolution.load(std::move(copy), sampleRate, { sampleRate, (juce::uint32) blockSize, channels });
        zqv::conv::useKernels(nullptr);
    }
    void process(juce::dsp::AudioBlock<float> block) override { convolution.process(block); }

private:
    zqv::ScheduledConvolution convolution;
};

class Framework : public Subject
{
public:
    Framework(const juce::AudioBuffer<float>& ir, int blockSize) : convolution(juce::dsp::Convolution::NonUniform { 128 })
    {
        juce::AudioBuffer<float> copy(ir);
        convolution.loadImpulseResponse(std::move(copy), sampleRate, juce::dsp::Convolution::Stereo::yes,
                                        juce::dsp::Convolution::Trim::no, juce::dsp::Convolution::Normalise::no);
        convolution.prepare({ sampleRate, (juce::uint32) blockSize, channels });
    }
    void process(juce::dsp::AudioBlock<float> block) override
    {
        juce::dsp::ProcessContextReplacing<float> context(block);
        convolution.process(context);
    }

private:
    juce::dsp::Convolution convolution;
};

class Zita : public Subject
{
public:
    Zita(const juce::AudioBuffer<float>& ir, int blockSize) : response(ir)
    {
        // With its smallest partition equal to the block it has no latency. The
        // partition cannot go below 64, so at 32-sample blocks it runs late (the
        // cross-check prints by how much).
        const auto partition = std::max(blockSize, (int) Convproc::MINPART);
        if (engine.configure(channels, channels, irLength, (unsigned) blockSize, (unsigned) partition,
                             Convproc::MAXPART, 0.0f)
            != 0)
            fail("configure");
        for (int c = 0; c < channels; ++c)
            if (engine.impdata_create((unsigned) c, (unsigned) c, 1, response.getWritePointer(c), 0, irLength) != 0)
                fail("impdata_create");
        if (engine.start_process(0, SCHED_OTHER) != 0)
            fail("start_process");
        // Blocks sent before its worker threads are up come out wrong now and then
        // (seen in the cross-check); give them time to start.
        usleep(100000);
    }

    ~Zita() override
    {
        engine.stop_process();
        while (! engine.check_stop())
            usleep(1000);
        engine.cleanup();
    }

    void process(juce::dsp::AudioBlock<float> block) override
    {
        const auto n = (int) block.getNumSamples();
        for (int c = 0; c < channels; ++c)
            std::memcpy(engine.inpdata((unsigned) c), block.getChannelPointer((size_t) c), sizeof(float) * (size_t) n);
        // Synchronous: waits for its worker threads instead of dropping late work,
        // as it must when driven faster than real time.
        engine.process(true);
        for (int c = 0; c < channels; ++c)
            std::memcpy(block.getChannelPointer((size_t) c), engine.outdata((unsigned) c), sizeof(float) * (size_t) n);
    }

private:
    static void fail(const char* what)
    {
        std::fprintf(stderr, "zita-convolver: %s failed\n", what);
        std::exit(1);
    }

    juce::AudioBuffer<float> response;
    Convproc engine;
};

using Factory = std::function<std::unique_ptr<Subject>(const juce::AudioBuffer<float>&, int)>;

struct Kind
{
    const char* name;
    Factory make;
    bool sameOutput = true; // false: other work than the rest (true stereo), kept out of the cross-check
};

//==============================================================================
struct Result
{
    double cpuMillisPerSecond = 0.0; // process CPU time per second of audio
    double medianMicros = 0.0;
    double p999Micros = 0.0;
    double maxMicros = 0.0;
    // Callbacks at the same position in an 8192-sample cycle do the same work in all
    // three convolvers; the dearest position's median is the worst case the
    // schedule sets, free of the machine's noise that the maximum picks up.
    double worstPositionMicros = 0.0;
};

// The cost of reading the thread clock twice around nothing (a system call on
// this kind of machine), taken off every per-callback figure.
long timerOverhead()
{
    std::vector<long> samples(20001);
    for (auto& sample : samples)
    {
        const auto t0 = threadNanoseconds();
        sample = threadNanoseconds() - t0;
    }
    std::nth_element(samples.begin(), samples.begin() + (long) samples.size() / 2, samples.end());
    return samples[samples.size() / 2];
}

// Runs `seconds` of audio (after warm-up) through each subject in host blocks.
// Several subjects take turns in `slices` slices, so a ratio between them is
// measured under the same load of a shared machine; one subject runs in one go.
std::vector<Result> measure(const std::vector<Subject*>& subjects, const juce::AudioBuffer<float>& input, int blockSize,
                            double seconds, long overhead, int slices = 1)
{
    struct Run
    {
        juce::AudioBuffer<float> work;
        int position = 0;
        std::vector<long> perCall;
        double processCpu = 0.0;
    };
    std::vector<Run> runs(subjects.size());
    const auto nextBlock = [&](Run& run)
    {
        if (run.position + blockSize > input.getNumSamples())
            run.position = 0;
        for (int c = 0; c < channels; ++c)
            run.work.copyFrom(c, 0, input, c, run.position, blockSize);
        run.position += blockSize;
        return juce::dsp::AudioBlock<float>(run.work);
    };

    const auto warmUpCalls = (long) std::ceil(warmUpSeconds * sampleRate / blockSize);
    const auto calls = (long) std::ceil(seconds * sampleRate / blockSize);
    for (size_t s = 0; s < subjects.size(); ++s)
    {
        runs[s].work.setSize(channels, blockSize);
        runs[s].perCall.resize((size_t) calls);
        for (long i = 0; i < warmUpCalls; ++i)
            subjects[s]->process(nextBlock(runs[s]));
    }

    for (int slice = 0; slice < slices; ++slice)
        for (size_t s = 0; s < subjects.size(); ++s)
        {
            auto& run = runs[s];
            const auto processStart = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
            for (long i = calls * slice / slices; i < calls * (slice + 1) / slices; ++i)
            {
                auto block = nextBlock(run);
                const auto t0 = threadNanoseconds();
                subjects[s]->process(block);
                run.perCall[(size_t) i] = std::max(0L, threadNanoseconds() - t0 - overhead);
            }
            run.processCpu += cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processStart;
        }

    std::vector<Result> results;
    for (auto& run : runs)
    {
        auto& perCall = run.perCall;
        const auto period = std::max(1, 8192 / blockSize);
        std::vector<std::vector<long>> positions((size_t) period);
        for (long i = 0; i < calls; ++i)
            positions[(size_t) ((warmUpCalls + i) % period)].push_back(perCall[(size_t) i]);
        long worstPosition = 0;
        for (auto& times : positions)
            if (! times.empty())
            {
                std::nth_element(times.begin(), times.begin() + (long) times.size() / 2, times.end());
                worstPosition = std::max(worstPosition, times[times.size() / 2]);
            }

        std::sort(perCall.begin(), perCall.end());
        const auto at = [&](double q)
        { return 1.0e-3 * (double) perCall[std::min((size_t) calls - 1, (size_t) (q * (double) calls))]; };

        Result result;
        result.cpuMillisPerSecond = 1000.0 * run.processCpu / ((double) calls * blockSize / sampleRate);
        result.medianMicros = at(0.5);
        result.p999Micros = at(0.999);
        result.maxMicros = 1.0e-3 * (double) perCall.back();
        result.worstPositionMicros = 1.0e-3 * (double) worstPosition;
        results.push_back(result);
    }
    return results;
}

// Same input through each subject: outputs must agree once aligned, or the table
// compares different work. Prints each peer's measured latency against ours.
void crossCheck(const std::vector<Kind>& kinds, const juce::AudioBuffer<float>& ir, const juce::AudioBuffer<float>& input,
                int blockSize)
{
    const auto length = (int) (warmUpSeconds * sampleRate) / blockSize * blockSize;
    std::vector<juce::AudioBuffer<float>> outputs;
    std::vector<const Kind*> compared;
    for (const auto& kind : kinds)
    {
        if (! kind.sameOutput)
            continue;
        compared.push_back(&kind);
        auto subject = kind.make(ir, blockSize);
        juce::AudioBuffer<float> signal(channels, length);
        for (int c = 0; c < channels; ++c)
            signal.copyFrom(c, 0, input, c, 0, length);
        juce::dsp::AudioBlock<float> whole(signal);
        for (int start = 0; start < length; start += blockSize)
            subject->process(whole.getSubBlock((size_t) start, (size_t) blockSize));
        outputs.push_back(std::move(signal));
    }

    const auto differenceAt = [&](const juce::AudioBuffer<float>& other, int lag)
    {
        double worst = 0.0;
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i + lag < length; ++i)
                worst = std::max(worst, (double) std::abs(outputs[0].getSample(c, i) - other.getSample(c, i + lag)));
        return worst;
    };

    const auto peak = outputs[0].getMagnitude(0, length);
    for (size_t k = 1; k < compared.size(); ++k)
    {
        int bestLag = 0;
        double best = std::numeric_limits<double>::max();
        for (int lag = 0; lag <= 1024; ++lag)
        {
            // Cheap screen on a short stretch, then the full comparison.
            if (std::abs(outputs[0].getSample(0, 2000) - outputs[k].getSample(0, 2000 + lag)) > 1.0e-3 * peak)
                continue;
            if (const auto difference = differenceAt(outputs[k], lag); difference < best)
            {
                best = difference;
                bestLag = lag;
            }
        }
        std::printf("cross-check at %d-sample blocks: %s matches %s %d samples later, max difference %.2e (output peak %.2f)\n",
                    blockSize, compared[k]->name, compared[0]->name, bestLag, best, peak);
    }
}

// What one real 8192-point transform costs: ours with each kernel this CPU runs,
// and the framework's (the engine this build gives juce::dsp::FFT).
void reportFftCost()
{
    constexpr int size = 8192;
    constexpr int rounds = 2000;
    const auto input = inputSignal(size);
    const auto medianOf = [](std::vector<long>& times)
    {
        std::sort(times.begin(), times.end());
        return 1.0e-3 * (double) times[times.size() / 2];
    };
    // Batches of 20 transforms per clock reading keep the timer's cost out.
    constexpr int batch = 20;

    std::vector<const zqv::conv::Kernels*> kernelSets { &zqv::conv::baselineKernels() };
    if (const auto* avx2 = zqv::conv::avx2Kernels())
        kernelSets.push_back(avx2);
    for (const auto* kernels : kernelSets)
    {
        const zqv::conv::FftPlan plan(size, *kernels);
        zqv::conv::AlignedBuffer spectrum, output;
        spectrum.allocate(size);
        output.allocate(size);
        std::vector<long> forward, inverse;
        for (int round = 0; round < rounds / batch; ++round)
        {
            auto t0 = threadNanoseconds();
            for (int i = 0; i < batch; ++i)
                plan.forward(input.getReadPointer(0), false, spectrum.data());
            forward.push_back((threadNanoseconds() - t0) / batch);
            t0 = threadNanoseconds();
            for (int i = 0; i < batch; ++i)
                plan.inverse(spectrum.data(), output.data());
            inverse.push_back((threadNanoseconds() - t0) / batch);
        }
        std::printf("%d-point real FFT, ours (%s): forward %.2f us, inverse %.2f us (median of %d batches of %d)\n", size,
                    kernels->name, medianOf(forward), medianOf(inverse), rounds / batch, batch);
    }

    juce::dsp::FFT fft(13);
    std::vector<float> data((size_t) (2 * size), 0.0f);
    std::vector<long> forward, inverse;
    for (int round = 0; round < rounds / batch; ++round)
    {
        std::copy(input.getReadPointer(0), input.getReadPointer(0) + size, data.begin());
        auto t0 = threadNanoseconds();
        for (int i = 0; i < batch; ++i)
            fft.performRealOnlyForwardTransform(data.data(), true);
        forward.push_back((threadNanoseconds() - t0) / batch);
        t0 = threadNanoseconds();
        for (int i = 0; i < batch; ++i)
            fft.performRealOnlyInverseTransform(data.data());
        inverse.push_back((threadNanoseconds() - t0) / batch);
    }
    std::printf("%d-point real FFT, juce::dsp::FFT: forward %.2f us, inverse %.2f us\n", size, medianOf(forward), medianOf(inverse));
}

std::vector<int> parseBlocks(const char* text)
{
    std::vector<int> blocks;
    for (const auto& token : juce::StringArray::fromTokens(text, ",", ""))
        if (token.getIntValue() > 0)
            blocks.push_back(token.getIntValue());
    return blocks;
}
} // namespace

int main(int argc, char** argv)
{
    double seconds = 60.0;
    std::vector<int> blocks { 32, 64, 128, 256, 512, 1024 };
    std::string only;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--quick")
            seconds = 2.0;
        else if (arg == "--seconds" && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (arg == "--blocks" && i + 1 < argc)
            blocks = parseBlocks(argv[++i]);
        else if (arg == "--only" && i + 1 < argc)
            only = argv[++i];
        else
        {
            std::fprintf(stderr, "usage: %s [--quick] [--seconds S] [--blocks 32,64,...] [--only NAME]\n", argv[0]);
            return 2;
        }
    }

    std::vector<Kind> kinds {
        { "ours", [](const auto& ir, int b)
          { return std::make_unique<Ours>(ir, b); } },
        { "ours-baseline", [](const auto& ir, int b)
          { return std::make_unique<Ours>(ir, b, &zqv::conv::baselineKernels()); } },
        { "juce-nonuniform128", [](const auto& ir, int b)
          { return std::make_unique<Framework>(ir, b); } },
        { "zita-convolver", [](const auto& ir, int b)
          { return std::make_unique<Zita>(ir, b); } },
        { "ours-truestereo", [](const auto&, int b)
          {
              static const auto fourPaths = syntheticResponse(4);
              return std::make_unique<Ours>(fourPaths, b);
          },
          false },
    };

    if (! only.empty())
    {
        const auto names = juce::StringArray::fromTokens(only, ",", "");
        kinds.erase(std::remove_if(kinds.begin(), kinds.end(), [&](const Kind& k)
                                   { return ! names.contains(k.name); }),
                    kinds.end());
        if (kinds.empty())
        {
            std::fprintf(stderr, "no convolver named %s\n", only.c_str());
            return 2;
        }
    }

    const auto ir = syntheticResponse();
    const auto input = inputSignal((int) sampleRate * 5);

    std::printf("stereo IR of %d samples at %.0f Hz; %.1f s of audio per configuration after %.1f s warm-up\n",
                irLength, sampleRate, seconds, warmUpSeconds);
#if TINDERHALL_FFTW
    std::printf("juce::dsp::FFT engine: FFTW (TINDERHALL_FFTW=ON)\n");
#else
    std::printf("juce::dsp::FFT engine: JUCE fallback (TINDERHALL_FFTW=OFF)\n");
#endif
    const auto overhead = timerOverhead();
    std::printf("per-callback figures: calling thread's CPU time, less the timer's own %.2f us\n", 1.0e-3 * (double) overhead);
    reportFftCost();
    if (std::count_if(kinds.begin(), kinds.end(), [](const Kind& k)
                      { return k.sameOutput; })
        > 1)
        crossCheck(kinds, ir, input, blocks.front());

    std::printf("ours: %s kernel (the CPU's best unless TINDERHALL_SIMD=baseline); ours-baseline: %s\n",
                zqv::conv::selectedKernels().name, zqv::conv::baselineKernels().name);
    std::printf("\n| block | convolver | CPU ms per s of audio | ÷ zita | median us | p99.9 us | max us | worst position us "
                "| max/median | worst position/median |\n");
    std::printf("|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    std::vector<std::string> trueStereoRatios;
    const auto indexOf = [&](const char* name)
    {
        for (size_t k = 0; k < kinds.size(); ++k)
            if (std::string(kinds[k].name) == name)
                return (int) k;
        return -1;
    };
    for (const auto blockSize : blocks)
    {
        // Ours in stereo and in true stereo take turns, a second of audio at a time,
        // for a steady ratio; every other convolver runs on its own.
        const int stereo = indexOf("ours"), trueStereo = indexOf("ours-truestereo");
        std::vector<Result> results(kinds.size());
        for (size_t k = 0; k < kinds.size(); ++k)
        {
            if ((int) k == trueStereo && stereo >= 0)
                continue;
            auto subject = kinds[k].make(ir, blockSize);
            if ((int) k == stereo && trueStereo >= 0)
            {
                auto partner = kinds[(size_t) trueStereo].make(ir, blockSize);
                const auto pair = measure({ subject.get(), partner.get() }, input, blockSize, seconds, overhead,
                                          std::max(1, (int) seconds));
                results[k] = pair[0];
                results[(size_t) trueStereo] = pair[1];
            }
            else
                results[k] = measure({ subject.get() }, input, blockSize, seconds, overhead)[0];
        }
        double zitaCost = 0.0;
        for (size_t k = 0; k < kinds.size(); ++k)
            if (std::string(kinds[k].name) == "zita-convolver")
                zitaCost = results[k].cpuMillisPerSecond;
        for (size_t k = 0; k < kinds.size(); ++k)
        {
            const auto& r = results[k];
            char ratio[32] = "–";
            if (zitaCost > 0.0)
                std::snprintf(ratio, sizeof(ratio), "%.2f", r.cpuMillisPerSecond / zitaCost);
            std::printf("| %d | %s | %.2f | %s | %.2f | %.2f | %.2f | %.2f | %.1f | %.1f |\n", blockSize, kinds[k].name,
                        r.cpuMillisPerSecond, ratio, r.medianMicros, r.p999Micros, r.maxMicros, r.worstPositionMicros,
                        r.maxMicros / r.medianMicros, r.worstPositionMicros / r.medianMicros);
        }
        if (stereo >= 0 && trueStereo >= 0)
        {
            const auto& a = results[(size_t) stereo];
            const auto& b = results[(size_t) trueStereo];
            char line[256];
            std::snprintf(line, sizeof(line), "| %d | %.2f | %.2f | %.2f | %.2f |", blockSize,
                          b.cpuMillisPerSecond / a.cpuMillisPerSecond, b.medianMicros / a.medianMicros,
                          b.worstPositionMicros / a.worstPositionMicros, b.maxMicros / a.maxMicros);
            trueStereoRatios.push_back(line);
        }
        std::fflush(stdout);
    }
    if (! trueStereoRatios.empty())
    {
        std::printf("\nours-truestereo ÷ ours (stereo), same response length and kernel, same run:\n\n");
        std::printf("| block | CPU per s of audio | median | worst position | max |\n|---:|---:|---:|---:|---:|\n");
        for (const auto& line : trueStereoRatios)
            std::printf("%s\n", line.c_str());
    }
    return 0;
}
