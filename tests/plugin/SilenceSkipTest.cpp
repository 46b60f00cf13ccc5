// Silent blocks once everything has rung out: the output is exact zeros, the work is
// skipped, and the stream continues bit for bit as if every block had been
// processed, offline and in real time; almost-silent input is processed as usual.
#include "PaceStretch.h"
#include "RealtimeHooks.h"
#include "dsp/SilenceTracker.h"
#include "plugin/PluginProcessor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

struct PluginProcessorTestAccess
{
    static std::int64_t skippedSamples(const PluginProcessor& p) { return p.chain.getSkippedSamples(); }
    static zqv::ReverbEngine& engine(PluginProcessor& p) { return p.engine; }
};

namespace zqv
{
struct ReverbEngineTestAccess
{
    // Between two blocks on the audio thread: the builder can no longer change what
    // the next block does. Either an engine is published, or the audio thread is
    // crossfading or catching up (the builder waits for it), or the requested room
    // is heard (nothing to build).
    static bool handOverSettled(const ReverbEngine& owner)
    {
        return owner.handOver.peek() != nullptr || owner.fading != nullptr || owner.incoming != nullptr
            || HandOver::sameRoom(owner.handOver.heard(), owner.requestedKey.load());
    }
};
} // namespace zqv

namespace
{
using P = OrvexParameters;
using Buffer = juce::AudioBuffer<float>;

void setParameter(PluginProcessor& processor, const char* id, float value)
{
    auto* parameter = dynamic_cast<juce::AudioParameterFloat*>(processor.getTreeState().getParameter(id));
    ASSERT_NE(parameter, nullptr) << id;
    *parameter = value;
}

// Reverb-type values: Small 1, Medium 4 (or so) and the longest room, Large 4.
constexpr float small1 = 12.0f, medium = 9.0f, large4 = 5.0f;

struct Change
{
    double atSeconds;
    const char* id;
    float value;
};

struct Stream
{
    const char* name;
    double rate = 48000.0;
    int channels = 2;
    std::vector<int> blocks { 512 };
    float room = small1;
    float dirt = 0.0f;
    double noiseSeconds = 1.0;
    double gapSeconds = 4.0;
    double afterSeconds = 1.0;
    float level = 0.5f;     // of the noise before and after the gap
    float gapSample = 0.0f; // what the host sends in the gap
    std::vector<Change> changes {};
    // A ramp of this parameter across the gap, a new value every block (automation).
    const char* automated = nullptr;
    float automatedFrom = 0.0f, automatedTo = 0.0f;
};

int samplesOf(const Stream& s, double seconds)
{
    return (int) std::lround(seconds * s.rate);
}

// A stream of the defaults above with `edit` applied.
Stream stream(const char* name, const std::function<void(Stream&)>& edit = {})
{
    Stream s;
    s.name = name;
    if (edit)
        edit(s);
    return s;
}

Buffer inputFor(const Stream& s)
{
    const int noise = samplesOf(s, s.noiseSeconds), gap = samplesOf(s, s.gapSeconds);
    Buffer input(s.channels, noise + gap + samplesOf(s, s.afterSeconds));
    for (int c = 0; c < s.channels; ++c)
        std::fill(input.getWritePointer(c), input.getWritePointer(c) + input.getNumSamples(), s.gapSample);
    juce::Random random(7);
    for (int c = 0; c < s.channels; ++c)
        for (int i = 0; i < input.getNumSamples(); ++i)
            if (i < noise || i >= noise + gap)
                input.setSample(c, i, s.level * (random.nextFloat() * 2.0f - 1.0f));
    return input;
}

struct Render
{
    Buffer output;
    std::int64_t skipped = 0;
    std::vector<int> blockStarts; // of the blocks that were skipped
};

// The stream through a fresh processor, in host blocks cycling through s.blocks.
// In real time, the test waits after each block until the builder has done what it
// will do before the next one, so both renders see the same hand-overs.
Render render(const Stream& s, bool skipping, bool offline)
{
    zqv::setSilenceSkippingForTests(skipping);
    Render result;
    PluginProcessor processor;
    if (s.channels == 1)
    {
        auto layout = processor.getBusesLayout();
        layout.inputBuses.getReference(0) = juce::AudioChannelSet::mono();
        layout.outputBuses.getReference(0) = juce::AudioChannelSet::mono();
        EXPECT_TRUE(processor.setBusesLayout(layout));
    }
    setParameter(processor, P::irChoiceID, s.room);
    setParameter(processor, P::mixID, 50.0f);
    setParameter(processor, P::preDelayID, 10.0f);
    setParameter(processor, P::saturationID, s.dirt);
    processor.setNonRealtime(offline);
    int largest = 1;
    for (const auto b : s.blocks)
        largest = std::max(largest, b);
    processor.prepareToPlay(s.rate, largest);

    const auto input = inputFor(s);
    result.output.setSize(s.channels, input.getNumSamples());
    const int gapStart = samplesOf(s, s.noiseSeconds), gapEnd = gapStart + samplesOf(s, s.gapSeconds);
    auto& engine = PluginProcessorTestAccess::engine(processor);
    juce::MidiBuffer midi;
    size_t nextChange = 0;
    for (int start = 0, call = 0; start < input.getNumSamples(); ++call)
    {
        const int n = std::min(s.blocks[(size_t) call % s.blocks.size()], input.getNumSamples() - start);
        for (; nextChange < s.changes.size() && samplesOf(s, s.changes[nextChange].atSeconds) <= start; ++nextChange)
            setParameter(processor, s.changes[nextChange].id, s.changes[nextChange].value);
        if (s.automated != nullptr && start >= gapStart && start < gapEnd)
        {
            const auto t = (float) (start - gapStart) / (float) (gapEnd - gapStart);
            setParameter(processor, s.automated, s.automatedFrom + t * (s.automatedTo - s.automatedFrom));
        }

        Buffer block(s.channels, n);
        for (int c = 0; c < s.channels; ++c)
            block.copyFrom(c, 0, input, c, start, n);
        const auto skippedBefore = PluginProcessorTestAccess::skippedSamples(processor);
        processor.processBlock(block, midi);
        if (PluginProcessorTestAccess::skippedSamples(processor) > skippedBefore)
            result.blockStarts.push_back(start);
        for (int c = 0; c < s.channels; ++c)
            result.output.copyFrom(c, start, block, c, 0, n);
        start += n;

        if (! offline)
        {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30) * paceStretch();
            while (! zqv::ReverbEngineTestAccess::handOverSettled(engine) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            EXPECT_TRUE(zqv::ReverbEngineTestAccess::handOverSettled(engine)) << "the builder did not finish in time";
        }
    }
    result.skipped = PluginProcessorTestAccess::skippedSamples(processor);
    processor.releaseResources();
    zqv::setSilenceSkippingForTests(true);
    return result;
}

// The first differing sample, or empty when every bit matches.
std::string firstDifference(const Buffer& a, const Buffer& b)
{
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return "different shapes";
    for (int c = 0; c < a.getNumChannels(); ++c)
        for (int i = 0; i < a.getNumSamples(); ++i)
            if (std::memcmp(a.getReadPointer(c) + i, b.getReadPointer(c) + i, sizeof(float)) != 0)
                return "channel " + std::to_string(c) + " sample " + std::to_string(i) + ": "
                    + std::to_string(a.getSample(c, i)) + " vs " + std::to_string(b.getSample(c, i));
    return {};
}

// Renders with skipping on and off must be the same bits; returns the skipping one.
Render expectSameWithAndWithoutSkipping(const Stream& s, bool offline)
{
    auto skipped = render(s, true, offline);
    const auto processed = render(s, false, offline);
    EXPECT_EQ(processed.skipped, 0);
    EXPECT_EQ(firstDifference(skipped.output, processed.output), "");
    return skipped;
}

enum class Skips
{
    none, // the gap is over before everything has rung out
    some
};

struct Case
{
    Stream stream;
    Skips skips;
};

// Changes at 1.5 s and 3 s fall into the gap of a stream whose gap starts at 1 s and
// whose skipping starts after about 1.1 s of silence (the pre-delay line's second).
std::vector<Case> streamTable()
{
    std::vector<Case> cases;
    const auto add = [&](Stream s, Skips skips)
    { cases.push_back({ std::move(s), skips }); };

    add(stream("gap shorter than the room", [](Stream& s)
               { s.gapSeconds = 0.3; }),
        Skips::none);
    add(stream("gap longer than the room"), Skips::some);
    add(stream("longest room, long gap", [](Stream& s)
               { s.room = large4; s.gapSeconds = 7.0; }),
        Skips::some);
    add(stream("Dirt on", [](Stream& s)
               { s.dirt = 25.0f; }),
        Skips::some);
    // A fast hold (its clock steps by more than half a frame), and a slow one at 96 kHz.
    add(stream("Dirt at its default", [](Stream& s)
               { s.dirt = 2.5f; }),
        Skips::some);
    add(stream("Dirt at 96 kHz",
               [](Stream& s)
               {
                   s.dirt = 2.5f;
                   s.rate = 96000.0;
               }),
        Skips::some);
    add(stream("crossfade running into the gap", [](Stream& s)
               { s.changes = { { 0.99, P::irChoiceID, medium } }; }),
        Skips::some);
    add(stream("room change during the gap", [](Stream& s)
               { s.changes = { { 2.5, P::irChoiceID, medium } }; }),
        Skips::some);
    add(stream("Decay change during the gap", [](Stream& s)
               { s.changes = { { 2.5, P::decayID, 40.0f } }; }),
        Skips::some);
    add(stream("pre-delay change during the gap", [](Stream& s)
               { s.changes = { { 2.5, P::preDelayID, 300.0f } }; }),
        Skips::some);
    add(stream("pre-delay change late in the gap", [](Stream& s)
               { s.changes = { { 4.9, P::preDelayID, 120.0f } }; }),
        Skips::some);
    add(stream("Dirt, gains, mix and filters change during the gap",
               [](Stream& s)
               {
                   s.changes = { { 2.5, P::saturationID, 30.0f }, { 2.6, P::mixID, 90.0f }, { 2.7, P::outputID, -6.0f }, { 2.8, P::lpID, 3000.0f }, { 4.95, P::gainID, 6.0f }, { 4.97, P::hpID, 400.0f } };
               }),
        Skips::some);
    add(stream("mix automated across the gap",
               [](Stream& s)
               {
                   s.automated = P::mixID;
                   s.automatedFrom = 20.0f;
                   s.automatedTo = 80.0f;
               }),
        Skips::some);
    // A new room every block, each seeded from the silence and crossfaded to from a
    // silent one: the crossfades are skipped too.
    add(stream("Decay automated across the gap",
               [](Stream& s)
               {
                   s.automated = P::decayID;
                   s.automatedFrom = 100.0f;
                   s.automatedTo = 30.0f;
               }),
        Skips::some);
    add(stream("odd blocks", [](Stream& s)
               { s.blocks = { 333, 1, 64, 1000, 7 }; }),
        Skips::some);
    add(stream("mono", [](Stream& s)
               { s.channels = 1; }),
        Skips::some);
    add(stream("the host sends -0.0", [](Stream& s)
               { s.gapSample = -0.0f; }),
        Skips::some);
    add(stream("44.1 kHz",
               [](Stream& s)
               {
                   s.rate = 44100.0;
                   s.blocks = { 441 };
               }),
        Skips::some);
    add(stream("96 kHz",
               [](Stream& s)
               {
                   s.rate = 96000.0;
                   s.blocks = { 96, 1024 };
               }),
        Skips::some);
    return cases;
}

TEST(SilenceSkip, OfflineStreamsAreTheSameBitsWithSkippingOnAndOff)
{
    for (const auto& c : streamTable())
    {
        SCOPED_TRACE(c.stream.name);
        const auto skipped = expectSameWithAndWithoutSkipping(c.stream, true);
        if (c.skips == Skips::none)
        {
            EXPECT_EQ(skipped.skipped, 0);
        }
        else
        {
            EXPECT_GT(skipped.skipped, (std::int64_t)(0.5 * c.stream.rate)) << "skipping did not start in the gap";
        }
    }
}

TEST(SilenceSkip, RealtimeStreamsAreTheSameBitsWithSkippingOnAndOff)
{
    // The builder hands rooms over in the background here: the cases with changes of
    // room, and one of each kind of stream. Not Decay automated every block: which of
    // the requests the builder loads during a crossfade depends on thread timing, so
    // two real-time renders of it differ with or without skipping.
    for (const auto& c : streamTable())
    {
        const std::string name = c.stream.name;
        const bool changesRoom = name.find("room") != std::string::npos || name == "Decay change during the gap";
        if (! changesRoom && name != "odd blocks" && name != "mono" && name != "96 kHz")
            continue;
        SCOPED_TRACE(name);
        const auto skipped = expectSameWithAndWithoutSkipping(c.stream, false);
        if (c.skips == Skips::some)
        {
            EXPECT_GT(skipped.skipped, 0) << "skipping did not start in the gap";
        }
        else
        {
            EXPECT_EQ(skipped.skipped, 0);
        }
    }
}

// The gap ends one block before, at and one block after the first block that is
// skipped: resuming right at the boundary.
TEST(SilenceSkip, ResumingAtTheFirstSkippedBlock)
{
    const auto probe = stream("probe",
                              [](Stream& s)
                              {
                                  s.blocks = { 256 };
                                  s.afterSeconds = 0.0;
                              });
    const auto first = render(probe, true, true);
    ASSERT_FALSE(first.blockStarts.empty());
    const int onset = first.blockStarts.front() - samplesOf(probe, probe.noiseSeconds);
    for (const int shift : { -256, 0, 256, 257 })
    {
        SCOPED_TRACE("gap ends " + std::to_string(shift) + " samples after the first skipped block starts");
        auto s = probe;
        s.afterSeconds = 0.5;
        s.gapSeconds = (onset + shift) / s.rate;
        expectSameWithAndWithoutSkipping(s, true);
    }
}

// Noise, then silence: the output reaches exact zeros (+0.0, not a frozen 1e-35)
// once the tail has died, with skipping on and off.
TEST(SilenceSkip, SilenceRingsOutToExactZeros)
{
    const struct
    {
        const char* name;
        std::vector<Change> settings;
    } cases[] = {
        { "defaults", {} },
        { "high-pass at 20 Hz", { { 0.0, P::hpID, 20.0f } } },
        { "Dirt and filters", { { 0.0, P::saturationID, 30.0f }, { 0.0, P::lpID, 2000.0f }, { 0.0, P::hpID, 300.0f } } },
        { "full wet", { { 0.0, P::mixID, 100.0f } } },
    };
    for (const auto& c : cases)
        for (const bool skipping : { true, false })
        {
            SCOPED_TRACE(std::string(c.name) + (skipping ? ", skipping" : ", processing"));
            auto s = stream(c.name);
            s.room = large4;
            s.gapSeconds = 9.0;
            s.afterSeconds = 0.0;
            s.changes = c.settings;
            const auto result = render(s, skipping, true);
            const int lastSecond = result.output.getNumSamples() - samplesOf(s, 1.0);
            for (int ch = 0; ch < s.channels; ++ch)
            {
                const float* out = result.output.getReadPointer(ch);
                for (int i = lastSecond; i < result.output.getNumSamples(); ++i)
                {
                    std::uint32_t bits = 0;
                    std::memcpy(&bits, out + i, sizeof(bits));
                    ASSERT_EQ(bits, 0u) << "channel " << ch << " sample " << i << " is " << out[i];
                }
            }
            if (skipping)
            {
                EXPECT_GT(result.skipped, samplesOf(s, 1.0));
            }
        }
}

// Denormal-sized samples and -200 dBFS noise are not digital silence: the same bits
// with skipping on and off, and the quiet noise is heard, nothing skipped.
TEST(SilenceSkip, AlmostSilentInputIsProcessedAsUsual)
{
    const auto quiet = stream("-200 dBFS noise",
                              [](Stream& s)
                              {
                                  s.noiseSeconds = 6.0;
                                  s.gapSeconds = 0.0;
                                  s.afterSeconds = 0.0;
                                  s.level = 1.0e-10f;
                              });
    const auto heard = expectSameWithAndWithoutSkipping(quiet, true);
    EXPECT_EQ(heard.skipped, 0);
    EXPECT_GT(heard.output.getMagnitude(0, samplesOf(quiet, 5.0), samplesOf(quiet, 1.0)), 0.0f);

    // Denormal-sized samples around a gap. With denormals flushed they are zero
    // after the input gain, so the chain may treat them as silence: the output must
    // not tell.
    expectSameWithAndWithoutSkipping(stream("denormal-sized samples", [](Stream& s)
                                            { s.level = 1.0e-39f; }),
                                     true);
}

// Skipping blocks and the blocks that resume after them, in real time: nothing
// allocated, freed, locked or waited for.
TEST(SilenceSkip, SkippingAndResumingBlocksNeitherAllocateNorLock)
{
    if (! rt::hooksActive())
        GTEST_SKIP() << "allocation hooks are off in sanitizer builds";

    zqv::setSilenceSkippingForTests(true);
    PluginProcessor processor;
    setParameter(processor, P::irChoiceID, small1);
    setParameter(processor, P::saturationID, 20.0f);
    processor.prepareToPlay(48000.0, 512);
    juce::MidiBuffer midi;
    juce::Random random(3);
    Buffer block(2, 512);
    rt::Counts total;
    int resumed = 0;
    // Noise, silence long enough to skip, noise again, twice; a Decay change in the
    // second silence hands a room over while the rest is skipped.
    for (int round = 0; round < 2; ++round)
    {
        const auto skippedAtStart = PluginProcessorTestAccess::skippedSamples(processor);
        for (int b = 0; b < 94 * 6; ++b)
        {
            const bool sound = b < 94 || b >= 94 * 5;
            if (round == 1 && b == 94 * 3)
                setParameter(processor, P::decayID, 60.0f);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 512; ++i)
                    block.setSample(c, i, sound ? 0.5f * (random.nextFloat() * 2.0f - 1.0f) : 0.0f);
            const auto skippedBefore = PluginProcessorTestAccess::skippedSamples(processor);
            {
                rt::RealtimeScope scope;
                processor.processBlock(block, midi);
                const auto counts = scope.counts();
                total.allocations += counts.allocations;
                total.frees += counts.frees;
                total.locks += counts.locks;
                total.waits += counts.waits;
            }
            if (b == 94 * 5 && PluginProcessorTestAccess::skippedSamples(processor) == skippedBefore
                && skippedBefore > skippedAtStart)
                ++resumed;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    }
    EXPECT_EQ(resumed, 2) << "each silence should have been skipped before the noise came back";
    EXPECT_EQ(total.total(), 0) << total.allocations << " allocations, " << total.frees << " frees, " << total.locks
                                << " locks, " << total.waits << " waits";
}
} // namespace
