// A user's own room: reading a 3.7 s stereo 48 kHz file (24-bit WAV, 32-bit float
// WAV, 24-bit FLAC) up to the room at the host's rate, and its samples saved as
// text and read back (with the canonical check). The load is the file's share of
// the time from a drop to the crossfade; the text's size against the file's sample
// data is reported as growth.
#include "engine/UserImpulseFile.h"
#include "plugin/UserImpulseState.h"

#include "ImpulseFileWriter.h"

#include <benchmark/benchmark.h>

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
} // namespace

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
