// Whole-plug-in cost: CPU time per second of stereo audio at 48 and 96 kHz through
// PluginProcessor::processBlock, default settings with Large 4, with and without
// Dirt, beside the engine's convolver alone on the same input; the same with a user
// room made of Large 4's own response (userRoom: stereo, or true stereo with the
// cross paths at half its level), so the two rooms have the same length; and the
// cost of digital silence once the tail has died, with skipping on and off
// (`silentInput`).
#include "dsp/DirtStage.h"
#include "dsp/SilenceTracker.h"
#include "engine/ImpulsePreparation.h"
#include "plugin/PluginProcessor.h"

#include <benchmark/benchmark.h>

#include <memory>

struct PluginProcessorTestAccess
{
    static std::int64_t skippedSamples(const PluginProcessor& processor) { return processor.chain.getSkippedSamples(); }
};

namespace
{
void setParameter(PluginProcessor& processor, const char* id, float value)
{
    *dynamic_cast<juce::AudioParameterFloat*>(processor.getTreeState().getParameter(id)) = value;
}

// One second of noise at the rate, drawn once, outside any timed loop.
juce::AudioBuffer<float> oneSecondOfNoise(double rate)
{
    juce::AudioBuffer<float> second(2, (int) rate);
    juce::Random random(1);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < second.getNumSamples(); ++i)
            second.setSample(c, i, 0.25f * (random.nextFloat() * 2.0f - 1.0f));
    return second;
}

// Calls process(block) for each block of the second, copied in first.
template <typename Process>
void runSecond(const juce::AudioBuffer<float>& second, juce::AudioBuffer<float>& block, Process&& process)
{
    const auto blockSize = block.getNumSamples();
    for (int start = 0; start + blockSize <= second.getNumSamples(); start += blockSize)
    {
        for (int c = 0; c < 2; ++c)
            block.copyFrom(c, 0, second, c, start, blockSize);
        process(block);
    }
}

// Times the prepared processor through a second of noise per iteration; the rate
// counter reads as "times real time".
void playNoiseTimed(benchmark::State& state, PluginProcessor& processor, double rate, int blockSize)
{
    const auto second = oneSecondOfNoise(rate);
    juce::AudioBuffer<float> block(2, blockSize);
    juce::MidiBuffer midi;
    for (auto _ : state)
    {
        runSecond(second, block, [&](juce::AudioBuffer<float>& b)
                  { processor.processBlock(b, midi); });
        benchmark::DoNotOptimize(block.getReadPointer(0));
        benchmark::ClobberMemory();
    }
    state.counters["x_realtime"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
}

// Arguments: block size, Dirt value (0..40), Decay in percent, rate in kHz.
void wholePlugin(benchmark::State& state)
{
    const auto blockSize = (int) state.range(0);
    const auto rate = 1000.0 * (double) state.range(3);
    PluginProcessor processor;
    setParameter(processor, OrvexParameters::irChoiceID, 5.0f); // Large 4
    setParameter(processor, OrvexParameters::saturationID, (float) state.range(1));
    setParameter(processor, OrvexParameters::decayID, (float) state.range(2));
    processor.prepareToPlay(rate, blockSize);

    playNoiseTimed(state, processor, rate, blockSize);
    processor.releaseResources();
}

// Large 4's response as a 32-bit float WAV of 2 or 4 channels.
juce::File largeFourFile(int channels)
{
    const auto source = zqv::normalisedImpulse(5);
    if (! source)
        return {};
    const auto length = source->samples.getNumSamples();
    juce::AudioBuffer<float> paths(channels, length);
    for (int ch = 0; ch < channels; ++ch)
    {
        // Left to left, left to right, right to left, right to right.
        const auto from = channels == 4 ? (ch == 0 || ch == 2 ? 0 : 1) : ch;
        paths.copyFrom(ch, 0, source->samples.getReadPointer(std::min(from, source->samples.getNumChannels() - 1)), length,
                       channels == 4 && (ch == 1 || ch == 2) ? 0.5f : 1.0f);
    }
    auto file = juce::File::getSpecialLocation(juce::File::tempDirectory)
                    .getChildFile("tinderhall-processor-bench-" + juce::Uuid().toString() + ".wav");
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(new juce::FileOutputStream(file), source->sampleRate, (unsigned) channels, 32, {}, 0));
    if (writer == nullptr || ! writer->writeFromAudioSampleBuffer(paths, 0, length))
        return {};
    return file;
}

// Arguments: block size, the user room's channels (2 or 4), rate in kHz.
void userRoom(benchmark::State& state)
{
    const auto blockSize = (int) state.range(0);
    const auto rate = 1000.0 * (double) state.range(2);
    const auto file = largeFourFile((int) state.range(1));
    PluginProcessor processor;
    setParameter(processor, OrvexParameters::irChoiceID, 5.0f);
    if (file == juce::File() || processor.loadUserImpulse(file).failed())
    {
        state.SkipWithError("the user room did not load");
        return;
    }
    file.deleteFile();
    processor.prepareToPlay(rate, blockSize);

    playNoiseTimed(state, processor, rate, blockSize);
    state.counters["room_seconds"] = processor.getUserImpulse()->normalised.getNumSamples()
                                     / processor.getUserImpulse()->sourceRate();
    processor.releaseResources();
}

// Arguments: block size, Dirt value, skipping (1 on, 0 off), rate in kHz. Noise for
// 6 s, then silence; timed from 6 s after the input stopped, as wholePlugin with
// silence.
void silentInput(benchmark::State& state)
{
    const auto blockSize = (int) state.range(0);
    const bool skipping = state.range(2) != 0;
    const auto rate = 1000.0 * (double) state.range(3);
    zqv::setSilenceSkippingForTests(skipping);
    PluginProcessor processor;
    setParameter(processor, OrvexParameters::irChoiceID, 5.0f); // Large 4
    setParameter(processor, OrvexParameters::saturationID, (float) state.range(1));
    processor.prepareToPlay(rate, blockSize);

    const auto noise = oneSecondOfNoise(rate);
    juce::AudioBuffer<float> silence(2, (int) rate);
    silence.clear();
    juce::AudioBuffer<float> block(2, blockSize);
    juce::MidiBuffer midi;
    const auto play = [&](juce::AudioBuffer<float>& b)
    { processor.processBlock(b, midi); };
    for (int second = 0; second < 6; ++second)
        runSecond(noise, block, play);
    for (int second = 0; second < 6; ++second)
        runSecond(silence, block, play);
    const auto skippedBefore = PluginProcessorTestAccess::skippedSamples(processor);

    for (auto _ : state)
    {
        runSecond(silence, block, play);
        benchmark::DoNotOptimize(block.getReadPointer(0));
        benchmark::ClobberMemory();
    }

    // Every timed block was skipped (or, with skipping off, none was).
    const auto skipped = PluginProcessorTestAccess::skippedSamples(processor) - skippedBefore;
    const auto timed = (double) state.iterations() * (double) ((int) rate / blockSize * blockSize);
    state.counters["skipped_share"] = timed > 0.0 ? (double) skipped / timed : 0.0;
    state.counters["x_realtime"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
    processor.releaseResources();
    zqv::setSilenceSkippingForTests(true);
}

// Large 4 built as the engine owner builds it; null, with the benchmark marked, if it fails.
std::unique_ptr<zqv::ReverbEngine::Engine> largeFour(benchmark::State& state, double rate, int blockSize)
{
    const juce::dsp::ProcessSpec spec { rate, (juce::uint32) blockSize, 2 };
    std::unique_ptr<zqv::ReverbEngine::Engine> engine(zqv::ReverbEngine::build(zqv::ReverbEngine::makeKey(5, 100.0f), spec));
    if (engine == nullptr)
        state.SkipWithError("Large 4 did not build");
    return engine;
}

// The convolver alone, built as the engine owner builds it, for comparison.
// Arguments: block size, rate in kHz.
void convolutionOnly(benchmark::State& state)
{
    const auto blockSize = (int) state.range(0);
    const auto rate = 1000.0 * (double) state.range(1);
    const auto engine = largeFour(state, rate, blockSize);
    if (engine == nullptr)
        return;

    const auto second = oneSecondOfNoise(rate);
    juce::AudioBuffer<float> block(2, blockSize);
    for (auto _ : state)
    {
        runSecond(second, block, [&](juce::AudioBuffer<float>& b)
                  { engine->convolution.process(juce::dsp::AudioBlock<float>(b)); });
        benchmark::DoNotOptimize(block.getReadPointer(0));
        benchmark::ClobberMemory();
    }
    state.counters["x_realtime"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
}

// The Dirt stage alone on the reverb it colours in the plug-in: one second of Large 4's
// wet signal, rendered once. Arguments: block size, Dirt value (0..40), rate in kHz.
void dirtOnly(benchmark::State& state)
{
    const auto blockSize = (int) state.range(0);
    const auto rate = 1000.0 * (double) state.range(2);
    const auto engine = largeFour(state, rate, blockSize);
    if (engine == nullptr)
        return;
    auto wet = oneSecondOfNoise(rate);
    for (int start = 0; start + blockSize <= wet.getNumSamples(); start += blockSize)
    {
        juce::dsp::AudioBlock<float> block(wet);
        engine->convolution.process(block.getSubBlock((size_t) start, (size_t) blockSize));
    }

    DirtStage dirt;
    dirt.reset(rate);
    dirt.setAmount(DirtStage::amountFor((float) state.range(1)));
    juce::AudioBuffer<float> block(2, blockSize);
    runSecond(wet, block, [&](juce::AudioBuffer<float>& b)
              { dirt.process(b, blockSize); }); // past the ramp
    for (auto _ : state)
    {
        runSecond(wet, block, [&](juce::AudioBuffer<float>& b)
                  { dirt.process(b, blockSize); });
        benchmark::DoNotOptimize(block.getReadPointer(0));
        benchmark::ClobberMemory();
    }
    state.counters["x_realtime"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
}
} // namespace

BENCHMARK(convolutionOnly)
    ->ArgNames({ "block", "khz" })
    ->ArgsProduct({ { 64, 512 }, { 48, 96 } })
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

BENCHMARK(wholePlugin)
    ->ArgNames({ "block", "dirt", "decay", "khz" })
    ->ArgsProduct({ { 64, 512 }, { 0, 20 }, { 100 }, { 48, 96 } })
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

BENCHMARK(userRoom)
    ->ArgNames({ "block", "channels", "khz" })
    ->ArgsProduct({ { 64, 512 }, { 2, 4 }, { 48, 96 } })
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

BENCHMARK(silentInput)
    ->ArgNames({ "block", "dirt", "skip", "khz" })
    ->ArgsProduct({ { 64, 512 }, { 0, 20 }, { 1, 0 }, { 48, 96 } })
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// Decay 0 leaves a one-sample impulse response: what remains is the chain's own cost
// (gains, pre-delay, Dirt, filters, mix) plus the engine's fixed overhead.
BENCHMARK(wholePlugin)
    ->Name("chainWithoutTail")
    ->ArgNames({ "block", "dirt", "decay", "khz" })
    ->ArgsProduct({ { 64, 512 }, { 0, 20 }, { 0 }, { 48, 96 } })
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

BENCHMARK(dirtOnly)
    ->ArgNames({ "block", "dirt", "khz" })
    ->ArgsProduct({ { 64, 512 }, { 0, 1, 5, 20, 40 }, { 48 } })
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.5);
