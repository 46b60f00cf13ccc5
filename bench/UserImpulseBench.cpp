// A user's own room: reading a 3.7 s stereo 48 kHz file (24-bit WAV, 32-bit float
// WAV, 24-bit FLAC) up to the room at the host's rate, and its samples saved as
// text and read back (with the canonical check). The load is the file's share of
// the time from a drop to the crossfade; the text's size against the file's sample
// data is reported as growth.
//   loadToCrossfade: PluginProcessor::loadUserImpulse of the 24-bit WAV on the
//     calling thread while a paced audio thread plays 512-sample blocks at 48 kHz:
//     the time from the call to the block in which the user room's crossfade starts
//     (the first block whose output differs from a twin instance's that loads
//     nothing).
#include "engine/UserImpulseFile.h"
#include "plugin/PluginProcessor.h"
#include "plugin/UserImpulseState.h"

#include "ImpulseFileWriter.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace
{
using namespace zqv::testing;

constexpr int roomFrames = (int) (3.7 * 48000.0);

ImpulseFixture room(Container container, int bits, bool isFloat)
{
    return decayingImpulse(container, 2, 48000.0, bits, isFloat, roomFrames);
}

juce::File roomFile(const ImpulseFixture& fixture, const char* name)
{
    auto file = juce::File::getSpecialLocation(juce::File::tempDirectory)
                    .getChildFile("tinderhall-user-impulse-bench-" + juce::Uuid().toString() + name);
    writeBytes(file, impulseFileBytes(fixture));
    return file;
}

void load(benchmark::State& state, Container container, int bits, bool isFloat, const char* name, double hostRate)
{
    const auto file = roomFile(room(container, bits, isFloat), name);
    for (auto _ : state)
    {
        zqv::UserImpulse impulse;
        if (zqv::loadUserImpulseFile(file, hostRate, impulse).failed())
            state.SkipWithError("the room did not load");
        benchmark::DoNotOptimize(impulse.atHostRate.getReadPointer(0));
    }
    state.counters["file_bytes"] = (double) file.getSize();
    file.deleteFile();
}

// A decaying response, or full-scale noise (what compresses least).
zqv::UserImpulseSamples samples(int bits, bool isFloat, bool noise = false)
{
    auto fixture = room(Container::wav, bits, isFloat);
    if (noise)
    {
        juce::Random random(3);
        for (auto& word : fixture.words)
            word = random.nextInt() >> (32 - bits);
    }
    zqv::UserImpulseSamples s;
    s.name = "room.wav";
    s.sampleRate = fixture.rate;
    s.channels = fixture.channels;
    s.length = fixture.length;
    s.bitsPerSample = isFloat ? 32 : bits;
    s.isFloat = isFloat;
    s.words = fixture.words;
    return s;
}

void reportGrowth(benchmark::State& state, const zqv::UserImpulseSamples& s, const juce::String& text)
{
    const auto sampleBytes = (double) s.channels * s.length * (s.bitsPerSample / 8);
    state.counters["text_bytes"] = (double) text.length();
    state.counters["growth"] = (double) text.length() / sampleBytes;
}

void save(benchmark::State& state, int bits, bool isFloat, bool noise)
{
    const auto s = samples(bits, isFloat, noise);
    juce::String text;
    for (auto _ : state)
    {
        text = zqv::encodeUserImpulseAudio(s);
        benchmark::DoNotOptimize(text.getCharPointer().getAddress());
    }
    reportGrowth(state, s, text);
}

void reload(benchmark::State& state, int bits, bool isFloat)
{
    const auto s = samples(bits, isFloat);
    const auto text = zqv::encodeUserImpulseAudio(s);
    for (auto _ : state)
    {
        auto decoded = zqv::decodeUserImpulseAudio(text);
        if (! decoded)
            state.SkipWithError("the text did not decode");
        benchmark::DoNotOptimize(decoded->words.data());
    }
    reportGrowth(state, s, text);
}
void loadToCrossfade(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    constexpr double rate = 48000.0;
    constexpr int blockSize = 512;
    const auto file = roomFile(room(Container::wav, 24, false), ".wav");
    double worst = 0.0;
    for (auto _ : state)
    {
        PluginProcessor loading, twin;
        for (auto* p : { &loading, &twin })
            p->prepareToPlay(rate, blockSize);

        std::atomic<bool> stop { false };
        std::atomic<Clock::rep> started { 0 }, crossfade { 0 };
        std::thread audio([&]
                          {
                              juce::AudioBuffer<float> a(2, blockSize), b(2, blockSize);
                              juce::MidiBuffer midi;
                              juce::Random random(7);
                              auto deadline = Clock::now();
                              while (! stop.load())
                              {
                                  for (int ch = 0; ch < 2; ++ch)
                                      for (int i = 0; i < blockSize; ++i)
                                          a.setSample(ch, i, random.nextFloat() - 0.5f);
                                  b.makeCopyOf(a, true);
                                  const auto blockStart = Clock::now().time_since_epoch().count();
                                  loading.processBlock(a, midi);
                                  twin.processBlock(b, midi);
                                  if (started.load() != 0 && crossfade.load() == 0
                                      && std::memcmp(a.getReadPointer(0), b.getReadPointer(0), sizeof(float) * blockSize) != 0)
                                      crossfade.store(blockStart);
                                  deadline += std::chrono::microseconds((int) (1e6 * blockSize / rate));
                                  std::this_thread::sleep_until(deadline);
                              } });
        // A second of playing first: the builders are idle and the history full.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto start = Clock::now();
        started.store(start.time_since_epoch().count());
        if (loading.loadUserImpulse(file).failed())
            state.SkipWithError("the room did not load");
        while (crossfade.load() == 0 && Clock::now() - start < std::chrono::seconds(5))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stop.store(true);
        audio.join();
        if (crossfade.load() == 0)
            state.SkipWithError("no crossfade within 5 s");
        const auto seconds = std::chrono::duration<double>(Clock::duration(crossfade.load() - started.load())).count();
        state.SetIterationTime(seconds);
        worst = std::max(worst, seconds);
    }
    state.counters["worst_ms"] = 1000.0 * worst;
    file.deleteFile();
}
} // namespace

BENCHMARK(loadToCrossfade)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(load, wav24_host48k, Container::wav, 24, false, ".wav", 48000.0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(load, wav24_host44k, Container::wav, 24, false, ".wav", 44100.0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(load, wavfloat_host48k, Container::wav, 32, true, ".wav", 48000.0)->Unit(benchmark::kMillisecond);
#if TINDERHALL_READS_FLAC
BENCHMARK_CAPTURE(load, flac24_host48k, Container::flac, 24, false, ".flac", 48000.0)->Unit(benchmark::kMillisecond);
#endif
BENCHMARK_CAPTURE(save, int24, 24, false, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(save, float32, 32, true, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(save, noise_int24, 24, false, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(save, noise_int16, 16, false, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(reload, int24, 24, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(reload, float32, 32, true)->Unit(benchmark::kMillisecond);
