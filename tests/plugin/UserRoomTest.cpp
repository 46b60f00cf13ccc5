// The processor's user room: loading a file, and leaving it with the reverb-type
// selector. Its saved form is in UserRoomStateTest.
#include "plugin/UserRoomSlot.h"

#include "RealtimeHooks.h"
#include "UserRoomHelpers.h"

#include <gtest/gtest.h>

#include <atomic>

#include <cstring>
#include <functional>
#include <limits>
#include <thread>

using namespace userroom;

// Mono, stereo and true stereo load with their samples bit for bit, before and after
// prepareToPlay; a second file replaces the first.
TEST(UserRoom, LoadsMonoStereoAndTrueStereoFiles)
{
    const struct
    {
        ImpulseFixture fixture;
        bool prepared;
    } cases[] = {
        { decayingImpulse(Container::wav, 1, 44100.0, 16, false, 3000), true },
        { decayingImpulse(Container::wav, 2, 96000.0, 32, true, 5000), false },
        { decayingImpulse(Container::wavExtensible, 4, 48000.0, 24, false, 2000), true },
    };
    PluginProcessor p;
    EXPECT_FALSE(p.hasUserImpulse());
    EXPECT_EQ(p.getUserImpulse(), nullptr);
    for (const auto& c : cases)
    {
        const auto name = juce::String(c.fixture.channels) + " channels.wav";
        SCOPED_TRACE(name);
        if (c.prepared)
            p.prepareToPlay(48000.0, 512);
        else
            p.releaseResources();
        const auto result = p.loadUserImpulse(writeFixture(c.fixture, name));
        ASSERT_TRUE(result.wasOk()) << result.getErrorMessage();
        ASSERT_TRUE(p.hasUserImpulse());
        const auto room = p.getUserImpulse();
        ASSERT_NE(room, nullptr);
        EXPECT_EQ(room->original.name, name);
        EXPECT_EQ(room->original.channels, c.fixture.channels);
        EXPECT_EQ(room->original.length, c.fixture.length);
        EXPECT_EQ(room->original.sampleRate, c.fixture.rate);
        EXPECT_EQ(room->original.words, c.fixture.words);
        EXPECT_EQ(room->normalised.getNumChannels(), c.fixture.channels);
        // Converted for the prepared rate; left to the engine before any.
        EXPECT_EQ(room->hostRate, c.prepared ? 48000.0 : 0.0);
        EXPECT_EQ(room->atHostRate.getNumSamples() > 0, c.prepared);
    }
    p.clearUserImpulse();
    EXPECT_FALSE(p.hasUserImpulse());
    EXPECT_EQ(p.getUserImpulse(), nullptr);
}

// The reported tail covers a user room longer than the built-in rooms, and returns to
// theirs when the room goes; a shorter room keeps it.
TEST(UserRoom, TailCoversALongerRoom)
{
    PluginProcessor p;
    const auto builtIn = p.getTailLengthSeconds();
    ASSERT_GT(builtIn, 2.0);
    const auto seconds = builtIn + 3.0;
    ASSERT_TRUE(p.loadUserImpulse(writeFixture(decayingImpulse(Container::wav, 1, 8000.0, 16, false, (int) (seconds * 8000.0)), "long.wav")).wasOk());
    EXPECT_NEAR(p.getTailLengthSeconds(), seconds + 2.0, 1e-3);
    setReverbType(p, 3.0f); // the selector leaves the room
    p.getUserImpulse();     // which is let go off the audio thread
    EXPECT_EQ(p.getTailLengthSeconds(), builtIn);
    ASSERT_TRUE(p.loadUserImpulse(writeFixture(decayingImpulse(Container::wav, 1, 8000.0, 16, false, 800), "short.wav")).wasOk());
    EXPECT_EQ(p.getTailLengthSeconds(), builtIn);
}

// The window's way in: loaded on the processor's own thread, the result reported
// there; of files given while one loads, the last is the room; a processor destroyed
// while one loads lets it finish and reports no file that was still waiting.
TEST(UserRoom, LoadsInTheBackground)
{
    const auto first = writeFixture(decayingImpulse(Container::wav, 2, 48000.0, 24, false, 24000), "first.wav");
    const auto last = writeFixture(decayingImpulse(Container::wav, 1, 48000.0, 16, false, 800), "last.wav");
    const auto bad = scratchFile("not audio.wav");
    ASSERT_TRUE(bad.replaceWithText("hello"));
    {
        PluginProcessor p;
        std::atomic<int> reported { 0 };
        std::atomic<bool> lastOk { false };
        juce::WaitableEvent done;
        p.loadUserImpulseInBackground(first, [&](const juce::Result&) { ++reported; });
        p.loadUserImpulseInBackground(bad, [&](const juce::Result&) { ++reported; });
        p.loadUserImpulseInBackground(last, [&](const juce::Result& r)
                                      { lastOk = r.wasOk(); ++reported; done.signal(); });
        ASSERT_TRUE(done.wait(10000));
        EXPECT_TRUE(lastOk.load());
        EXPECT_LE(reported.load(), 2) << "the file replaced while waiting is not reported";
        EXPECT_EQ(p.getUserImpulse()->original.name, "last.wav");

        juce::WaitableEvent refused;
        juce::String message;
        p.loadUserImpulseInBackground(bad, [&](const juce::Result& r) { message = r.getErrorMessage(); refused.signal(); });
        ASSERT_TRUE(refused.wait(10000));
        EXPECT_TRUE(message.startsWith("\"not audio.wav\" cannot be used"));
        EXPECT_EQ(p.getUserImpulse()->original.name, "last.wav");
    }
    for (int round = 0; round < 3; ++round)
    {
        PluginProcessor p;
        p.loadUserImpulseInBackground(typicalRoomFile(), nullptr);
        p.loadUserImpulseInBackground(first, nullptr);
        juce::Thread::sleep(round);
    }
}

// Every file the processor cannot use is refused with its name and the reason; the
// user room and the saved block stay as they were.
TEST(UserRoom, RefusedFilesChangeNothing)
{
    auto floatFile = [](std::vector<float> values)
    {
        ImpulseFixture fixture { Container::wav, 1, 48000.0, 32, true, (int) values.size(), {} };
        for (auto v : values)
        {
            std::int32_t word;
            std::memcpy(&word, &v, sizeof word);
            fixture.words.push_back(word);
        }
        return wavBytes(fixture);
    };
    // 21 s at 8 kHz by the header's data size, with four frames behind it.
    auto tooLong = wavBytes(decayingImpulse(Container::wav, 1, 8000.0, 16, false, 4));
    for (int i = 0; i < 4; ++i)
        tooLong[40 + (size_t) i] = (std::uint8_t)((8000u * 21u * 2u) >> (8 * i));
    auto truncated = wavBytes(decayingImpulse(Container::wav, 2, 48000.0, 16, false, 400));
    truncated.resize(truncated.size() - 101);
    std::vector<std::uint8_t> text;
    putText(text, "just some text, not audio");

    const struct
    {
        const char* fileName;
        std::vector<std::uint8_t> bytes; // none: a folder, or no file at all
        const char* reason;
    } cases[] = {
        { "notes.wav", text, "not a WAV" },
        { "cut.wav", truncated, "truncated" },
        { "no-frames.wav", wavBytes(ImpulseFixture { Container::wav, 2, 48000.0, 16, false, 0, {} }), "holds no audio" },
        { "long.wav", tooLong, "at most 20 s" },
        { "three.wav", wavBytes(decayingImpulse(Container::wav, 3, 48000.0, 16, false, 100)), "has 3 channels" },
        { "slow.wav", wavBytes(decayingImpulse(Container::wav, 1, 7999.0, 16, false, 100)), "outside 8 to 768 kHz" },
        { "nan.wav", floatFile({ 0.5f, std::numeric_limits<float>::quiet_NaN(), 0.1f }), "not numbers or are infinite" },
        { "zeros.wav", floatFile({ 0.0f, 0.0f, -0.0f }), "is silent" },
        { "folder.wav", {}, "is a folder" },
        { "vanished.wav", {}, "not there" },
    };

    PluginProcessor p;
    p.prepareToPlay(48000.0, 512);
    setReverbType(p, 3.0f);
    ASSERT_TRUE(p.loadUserImpulse(typicalRoomFile()).wasOk());
    const auto room = p.getUserImpulse();
    ASSERT_NE(room, nullptr);
    const auto block = save(p);
    for (const auto& c : cases)
    {
        const auto file = scratchFile(c.fileName);
        file.deleteRecursively();
        if (! c.bytes.empty())
        {
            ASSERT_TRUE(writeBytes(file, c.bytes));
        }
        else if (juce::String(c.fileName).startsWith("folder"))
        {
            ASSERT_TRUE(file.createDirectory().wasOk());
        }

        const auto result = p.loadUserImpulse(file);
        ASSERT_TRUE(result.failed()) << c.fileName;
        const auto message = result.getErrorMessage();
        EXPECT_TRUE(message.startsWith(juce::String("\"") + c.fileName + "\" cannot be used: ")) << message;
        EXPECT_TRUE(message.contains(c.reason)) << message;
        EXPECT_EQ(p.getUserImpulse(), room) << c.fileName;
        EXPECT_TRUE(save(p) == block) << c.fileName;
        file.deleteRecursively();
    }
}

// Any change of the reverb type's value leaves the user room, a gesture or host
// automation from any thread; the value it already has does not; loading a block
// keeps the block's own room whatever reverb type it sets.
TEST(UserRoom, ReverbTypeSelectorLeavesTheRoom)
{
    const struct
    {
        const char* what;
        std::function<void(PluginProcessor&)> act;
        bool kept;
    } cases[] = {
        { "gesture to another room", [](auto& p)
          { setReverbType(p, 9.0f); },
          false },
        { "gesture to the same room", [](auto& p)
          { setReverbType(p, 4.0f); },
          true },
        { "host sends the value it has", [](auto& p)
          { juce::AudioProcessorParameter& s = reverbType(p); s.setValue(s.getValue()); s.sendValueChangedMessageToListeners(s.getValue()); },
          true },
        { "automation from another thread", [](auto& p)
          { std::thread([&]
                        { setReverbType(p, 4.5f); })
                .join(); },
          false },
        { "a block with its own room and another type", [](auto& p)
          {
              PluginProcessor other;
              setReverbType(other, 12.0f);
              ASSERT_TRUE(other.loadUserImpulse(typicalRoomFile()).wasOk());
              load(p, save(other));
              ASSERT_EQ(reverbType(p).get(), 12.0f);
              ASSERT_EQ(p.getUserImpulse()->original.name, "Typical Hall.wav");
          },
          true },
    };
    PluginProcessor withoutRoom;
    setReverbType(withoutRoom, 4.0f);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        PluginProcessor p;
        p.prepareToPlay(48000.0, 512);
        setReverbType(p, 4.0f);
        ASSERT_TRUE(p.loadUserImpulse(writeFixture(decayingImpulse(Container::wav, 2, 48000.0, 16, false, 800), "own.wav")).wasOk());
        c.act(p);
        EXPECT_EQ(p.hasUserImpulse(), c.kept);
        EXPECT_EQ(p.getUserImpulse() != nullptr, c.kept);
        if (! c.kept)
        {
            // Gone from the saved block too, which is today's block again.
            setReverbType(withoutRoom, reverbType(p).get());
            EXPECT_TRUE(save(p) == save(withoutRoom));
        }
    }
}

// The selector's listener may run on the audio thread: it only flips atomics. The
// audio thread never waits on the room, held or let go.
TEST(UserRoom, SelectorListenerAndAudioTouchNoLock)
{
    if (! rt::hooksActive())
        GTEST_SKIP() << "allocation hooks are off in sanitizer builds and on Windows";
    PluginProcessor p;
    p.prepareToPlay(48000.0, 512);
    ASSERT_TRUE(p.loadUserImpulse(typicalRoomFile()).wasOk());
    juce::AudioBuffer<float> buffer(2, 512);
    juce::MidiBuffer midi;
    for (int warm = 0; warm < 4; ++warm)
        p.processBlock(buffer, midi);

    juce::AudioParameterFloat selector(juce::ParameterID { "type", 1 }, "Type", 0.0f, 15.0f, 0.0f);
    UserRoomSlot slot(selector, [](std::shared_ptr<const zqv::UserImpulse>) {});
    slot.set({ p.getUserImpulse(), "text" });
    static_cast<juce::AudioProcessorParameter&>(selector).setValue(selector.convertTo0to1(6.0f));
    rt::Counts counts;
    bool heldBefore = false, heldAfter = true;
    {
        rt::RealtimeScope scope;
        heldBefore = slot.isSet();
        slot.selectorSet();
        heldAfter = slot.isSet();
        p.processBlock(buffer, midi);
        counts = scope.counts();
    }
    EXPECT_TRUE(heldBefore);
    EXPECT_FALSE(heldAfter);
    EXPECT_EQ(counts.total(), 0) << counts.allocations << " allocations, " << counts.locks << " locks";
    EXPECT_EQ(slot.get().impulse, nullptr);
}
