// Room switches as hosts drive them: paced or flat out, with resets during the
// switch or a storm of them, hosts that send smaller blocks than they prepared, one
// change, automation every 20 ms or every block. Every scenario ends with 1.5 s of
// paced blocks without changes (more after automation every block flat out); after
// them the requested room is heard, and the output is that room's convolver fed the
// input since the last reset.
#include "PaceStretch.h"
#include "engine/ReverbEngine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{
using zqv::ReverbEngine;
using Buffer = juce::AudioBuffer<float>;

constexpr double rate = 48000.0;

enum class Pace
{
    realTime,
    flatOut
};
enum class Resets
{
    none,
    duringSwitch, // a few blocks after the first change, and again half-way
    storm         // every fifth block of the changing phase
};
enum class Changes
{
    one,       // Decay 100 -> 60
    automated, // Decay and type every 20 ms
    everyBlock // a Decay ramp, a new value every block, and the type every 40 blocks
};

struct Scenario
{
    Pace pace;
    Resets resets;
    int prepared;
    int sent;
    Changes changes;

    std::string name() const
    {
        return std::string(pace == Pace::realTime ? "paced" : "flat out")
            + (resets == Resets::none ? ", no reset" : resets == Resets::duringSwitch ? ", resets during the switch"
                                                                                      : ", reset storm")
            + ", prepared " + std::to_string(prepared) + " sent " + std::to_string(sent)
            + (changes == Changes::one ? ", one change" : changes == Changes::automated ? ", automated"
                                                                                        : ", automated every block");
    }
};

Buffer noise(int length, unsigned seed)
{
    Buffer b(2, length);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < length; ++i)
            b.setSample(ch, i, dist(rng));
    return b;
}

// A host's audio callback: plays input through the owner block by block, in real
// time (stretched by `stretch`) or as fast as it can.
struct Host
{
    ReverbEngine& owner;
    const Buffer& input;
    Buffer& output;
    int sent;
    double stretch = 1.0;
    int position = 0;
    std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
    std::int64_t pacedSamples = 0;

    void play(int samples, Pace pace)
    {
        if (pace == Pace::realTime)
        {
            clock = std::chrono::steady_clock::now();
            pacedSamples = 0;
        }
        Buffer block(2, sent);
        for (const int end = position + samples; position < end;)
        {
            const int n = std::min(sent, end - position);
            for (int ch = 0; ch < 2; ++ch)
                block.copyFrom(ch, 0, input, ch, position, n);
            owner.render(block, n, false);
            for (int ch = 0; ch < 2; ++ch)
                output.copyFrom(ch, position, block, ch, 0, n);
            position += n;
            if (pace == Pace::realTime)
            {
                pacedSamples += n;
                std::this_thread::sleep_until(clock + std::chrono::microseconds((std::int64_t)((double) pacedSamples * 1e6 * stretch / rate)));
            }
        }
    }
};

// Feeds input[from, to) to the engine in chunks of `chunk` samples; its output there.
Buffer runEngine(ReverbEngine::Engine& engine, const Buffer& input, int from, int to, int chunk)
{
    Buffer out(2, to);
    out.clear();
    Buffer block(2, chunk);
    for (int start = from; start < to; start += chunk)
    {
        const int n = std::min(chunk, to - start);
        for (int ch = 0; ch < 2; ++ch)
            block.copyFrom(ch, 0, input, ch, start, n);
        juce::dsp::AudioBlock<float> b(block);
        engine.convolution.process(b.getSubBlock(0, (size_t) n));
        for (int ch = 0; ch < 2; ++ch)
            out.copyFrom(ch, start, block, ch, 0, n);
    }
    return out;
}

// The convolver for key fed input[from, to) in chunks of `chunk` samples.
Buffer continuous(std::uint64_t key, const juce::dsp::ProcessSpec& spec, const Buffer& input, int from, int to, int chunk)
{
    std::unique_ptr<ReverbEngine::Engine> engine(ReverbEngine::build(key, spec));
    if (engine == nullptr)
    {
        ADD_FAILURE() << "reference build failed";
        return Buffer(2, to);
    }
    return runEngine(*engine, input, from, to, chunk);
}

void runScenario(const Scenario& s)
{
    const juce::dsp::ProcessSpec spec { rate, (juce::uint32) s.prepared, 2 };
    const int warm = 48000;
    // Flat out, long enough for the builder to fall behind the host and the audio
    // thread to catch an engine up (1 s of paced audio; 10 s flat out, a fraction of that).
    const int changing = s.pace == Pace::realTime ? 48000 : 480000;
    // 1.5 s. A host that ran flat out while the request changed every block can leave
    // the audio thread catching up the most the recorded input holds beyond a seed
    // (half a second and a block) when it slows to real time; closing it at half a
    // block a block takes twice that in paced audio.
    const bool longCatchUp = s.pace == Pace::flatOut && s.changes == Changes::everyBlock;
    const int quiet = 72000 + (longCatchUp ? 2 * (24000 + s.prepared) : 0);
    const int checked = 12000;
    const auto input = noise(warm + changing + quiet, 77);
    Buffer output(2, input.getNumSamples());

    ReverbEngine owner;
    owner.prepare(spec, 5, 100.0f);
    Host host { owner, input, output, s.sent, paceStretch() };
    host.play(warm, Pace::realTime);

    int lastReset = 0;
    int ir = 5;
    float decay = 60.0f;
    owner.requestImpulse(ir, decay);
    const int blocks = changing / s.sent;
    const int changeEvery = 960 / s.sent > 0 ? 960 / s.sent : 1; // 20 ms
    for (int b = 0; b < blocks; ++b)
    {
        if (s.changes == Changes::automated && b > 0 && b % changeEvery == 0)
        {
            const int step = b / changeEvery;
            ir = step % 4 == 3 ? (ir == 5 ? 0 : 5) : ir;
            decay = 30.0f + (float) ((step * 37) % 71);
            owner.requestImpulse(ir, decay);
        }
        if (s.changes == Changes::everyBlock && b > 0)
        {
            ir = b % 40 == 0 ? (ir == 5 ? 0 : 5) : ir;
            decay = 30.0f + 70.0f * (float) b / (float) blocks;
            owner.requestImpulse(ir, decay);
        }
        const bool reset = (s.resets == Resets::duringSwitch && (b == 3 || b == blocks / 2))
            || (s.resets == Resets::storm && b % 5 == 2);
        if (reset)
        {
            owner.reset(false);
            lastReset = host.position;
        }
        host.play(s.sent, s.pace);
    }
    host.play(input.getNumSamples() - host.position, Pace::realTime);

    const int end = input.getNumSamples();
    const auto key = ReverbEngine::makeKey(ir, decay);
    const auto expected = continuous(key, spec, input, lastReset, end, s.sent);
    const auto peak = expected.getMagnitude(end - checked, checked);
    ASSERT_GT(peak, 0.01f);
    double worst = 0.0;
    bool identical = true;
    for (int ch = 0; ch < 2; ++ch)
    {
        identical = identical && std::memcmp(output.getReadPointer(ch, end - checked), expected.getReadPointer(ch, end - checked), sizeof(float) * checked) == 0;
        for (int i = end - checked; i < end; ++i)
            worst = std::max(worst, (double) std::abs(output.getSample(ch, i) - expected.getSample(ch, i)));
    }
    if (worst >= 1e-6 * peak)
    {
        // How long before the end the output has been the requested room's: late, or never.
        int from = end;
        while (from > 0 && std::abs(output.getSample(0, from - 1) - expected.getSample(0, from - 1)) < 1e-6 * peak
               && std::abs(output.getSample(1, from - 1) - expected.getSample(1, from - 1)) < 1e-6 * peak)
            --from;
        ADD_FAILURE() << "the requested room is not what is heard (IR " << ir << ", Decay " << decay
                      << "); the output is the room's for the last " << (end - from) << " samples of the "
                      << quiet << " paced ones";
    }
    // Everything the owner feeds runs in the host's block grid when the host sends
    // what it prepared, so the seeded and caught-up convolver is the continuous one.
    if (s.sent == s.prepared)
    {
        EXPECT_TRUE(identical) << "largest difference " << worst;
    }
}

std::vector<Scenario> allScenarios()
{
    std::vector<Scenario> all;
    for (const auto pace : { Pace::realTime, Pace::flatOut })
        for (const auto resets : { Resets::none, Resets::duringSwitch, Resets::storm })
            for (const auto& [prepared, sent] : { std::pair { 256, 256 }, std::pair { 4096, 256 } })
                for (const auto changes : { Changes::one, Changes::automated, Changes::everyBlock })
                    all.push_back({ pace, resets, prepared, sent, changes });
    return all;
}

class HostScenario : public testing::TestWithParam<Scenario>
{
};

TEST_P(HostScenario, EndsOnTheRequestedRoomContinuousSinceTheLastReset)
{
    runScenario(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, HostScenario, testing::ValuesIn(allScenarios()),
                         [](const testing::TestParamInfo<Scenario>& scenario)
                         {
                             auto name = scenario.param.name();
                             for (auto& c : name)
                                 if (! std::isalnum((unsigned char) c))
                                     c = '_';
                             return name;
                         });
} // namespace

namespace
{
// A host whose audio thread flushes denormals (as the plug-in's processBlock does)
// playing a signal around 1e-30 and below: the convolver taking over is seeded off
// the audio thread, and from the end of its crossfade it must still be, bit for bit,
// the one that had run all along on the audio thread.
TEST(HostScenarioDenormals, SeedOfATinySignalMatchesTheContinuousRunBitForBit)
{
    const juce::dsp::ProcessSpec spec { rate, 256, 2 };
    for (const float level : { 2e-30f, 2e-34f, 2e-36f })
    {
        SCOPED_TRACE(testing::Message() << "level " << level);
        auto input = noise(48000 * 4, 91);
        input.applyGain(level);

        // Prepared on a thread that keeps denormals (a host's message thread): the
        // builder starts with that setting. So is the reference for the heard room.
        ReverbEngine owner;
        owner.prepare(spec, 5, 100.0f);
        std::unique_ptr<ReverbEngine::Engine> heardBefore(ReverbEngine::build(ReverbEngine::makeKey(5, 100.0f), spec));
        ASSERT_NE(heardBefore, nullptr);
        const juce::ScopedNoDenormals noDenormals;
        Buffer output(2, input.getNumSamples());
        // A second of audio for the switch: a builder under an emulator needs it stretched.
        Host host { owner, input, output, 256, paceStretch() };
        const int request = 96000; // long enough for the builder to be idle
        host.play(request, Pace::realTime);
        owner.requestImpulse(5, 60.0f);
        host.play(input.getNumSamples() - host.position, Pace::realTime);

        // The switch starts where the output leaves the heard room; from the end of its
        // crossfade on, through the largest tier's frames whose outputs the seed
        // computed ahead, it is the continuous run of the new room.
        const int end = input.getNumSamples();
        const auto old = runEngine(*heardBefore, input, 0, end, 256);
        int start = request;
        while (start < end && output.getSample(0, start) == old.getSample(0, start) && output.getSample(1, start) == old.getSample(1, start))
            ++start;
        const int from = start + 2400;
        ASSERT_LT(from, end - 48000) << "no switch within a second of the request";
        const auto expected = continuous(ReverbEngine::makeKey(5, 60.0f), spec, input, 0, end, 256);
        ASSERT_GT(expected.getMagnitude(from, end - from), 0.0f);
        int differing = 0;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = from; i < end; ++i)
                differing += output.getSample(ch, i) != expected.getSample(ch, i) ? 1 : 0;
        EXPECT_EQ(differing, 0) << "of " << 2 * (end - from) << " samples";
    }
}
} // namespace
