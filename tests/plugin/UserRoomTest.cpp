// The processor's user room: loading a file, leaving it with the reverb-type
// selector, and keeping it in the saved block.
#include "plugin/PluginProcessor.h"
#include "plugin/UserImpulseState.h"
#include "plugin/UserRoomSlot.h"

#include "ImpulseFileWriter.h"
#include "RealtimeHooks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <thread>

using namespace zqv::testing;

namespace
{
struct ScratchFolder
{
    juce::File folder = juce::File::getSpecialLocation(juce::File::tempDirectory)
                            .getChildFile("tinderhall-user-room-" + juce::Uuid().toString());
    ScratchFolder() { folder.createDirectory(); }
    ~ScratchFolder() { folder.deleteRecursively(); }
};

juce::File scratchFile(const juce::String& name)
{
    static const ScratchFolder scratch;
    return scratch.folder.getChildFile(name);
}

juce::File writeFixture(const ImpulseFixture& fixture, const juce::String& name)
{
    const auto file = scratchFile(name);
    if (! writeBytes(file, impulseFileBytes(fixture)))
        throw std::runtime_error("cannot write " + name.toStdString());
    return file;
}

juce::MemoryBlock save(PluginProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation(block);
    return block;
}

void load(PluginProcessor& p, const juce::MemoryBlock& block)
{
    p.setStateInformation(block.getData(), (int) block.getSize());
}

juce::AudioParameterFloat& reverbType(PluginProcessor& p)
{
    return p.getParameterRefs().irChoice;
}

void setReverbType(PluginProcessor& p, float room)
{
    auto& selector = reverbType(p);
    selector.setValueNotifyingHost(selector.convertTo0to1(room));
}

// A room everyone here loads: 3.7 s of stereo 24-bit at 48 kHz, a typical file.
const ImpulseFixture& typicalRoom()
{
    static const auto fixture = decayingImpulse(Container::wav, 2, 48000.0, 24, false, 177600, 400);
    return fixture;
}

juce::File typicalRoomFile()
{
    static const auto file = writeFixture(typicalRoom(), "Typical Hall.wav");
    return file;
}

// The block with its "Variables" node edited.
juce::MemoryBlock withVariables(const juce::MemoryBlock& block, const std::function<void(juce::ValueTree&)>& edit)
{
    auto tree = juce::ValueTree::readFromData(block.getData(), block.getSize());
    auto variables = tree.getChildWithName("Variables");
    edit(variables);
    juce::MemoryOutputStream out;
    tree.writeToStream(out);
    return out.getMemoryBlock();
}
} // namespace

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
        tooLong[40 + (size_t) i] = (std::uint8_t) ((8000u * 21u * 2u) >> (8 * i));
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

// The saved block carries the room: a fresh processor, at another rate or none,
// gets the same samples bit for bit and the same name, and saves the same block.
// A file deleted after loading changes nothing.
TEST(UserRoom, SavedRoomLoadsBitForBitInAFreshProcessor)
{
    const auto file = writeFixture(typicalRoom(), "Deleted Later.wav");
    PluginProcessor first;
    first.prepareToPlay(48000.0, 512);
    setReverbType(first, 5.0f);
    ASSERT_TRUE(first.loadUserImpulse(file).wasOk());
    ASSERT_TRUE(file.deleteFile());
    const auto block = save(first);
    const auto original = first.getUserImpulse();
    ASSERT_NE(original, nullptr);

    for (double rate : { 44100.0, 0.0 })
    {
        SCOPED_TRACE(rate);
        PluginProcessor second;
        if (rate > 0.0)
            second.prepareToPlay(rate, 256);
        load(second, block);
        ASSERT_TRUE(second.hasUserImpulse());
        const auto room = second.getUserImpulse();
        EXPECT_EQ(room->original.name, "Deleted Later.wav");
        EXPECT_EQ(room->original.words, original->original.words);
        EXPECT_EQ(room->original.bitsPerSample, 24);
        ASSERT_EQ(room->normalised.getNumSamples(), original->normalised.getNumSamples());
        for (int ch = 0; ch < 2; ++ch)
            EXPECT_EQ(std::memcmp(room->normalised.getReadPointer(ch), original->normalised.getReadPointer(ch),
                                  sizeof(float) * (size_t) room->normalised.getNumSamples()),
                      0);
        EXPECT_EQ(room->hostRate, rate);
        EXPECT_EQ(reverbType(second).get(), 5.0f);
        EXPECT_TRUE(save(second) == block);
    }
}

// A damaged user room refuses the whole block: the room, the parameters and the
// saved block stay. A good block without a room clears it.
TEST(UserRoom, BlocksWithADamagedRoomAreRefused)
{
    PluginProcessor source;
    setReverbType(source, 7.0f);
    ASSERT_TRUE(source.loadUserImpulse(typicalRoomFile()).wasOk());
    ASSERT_TRUE(source.hasUserImpulse());
    const auto good = save(source);

    using Keys = zqv::UserImpulseStateKeys;
    auto silent = typicalRoom();
    std::fill(silent.words.begin(), silent.words.end(), 0);
    zqv::UserImpulseSamples silentSamples;
    silentSamples.name = "silent.wav";
    silentSamples.sampleRate = silent.rate;
    silentSamples.channels = silent.channels;
    silentSamples.length = silent.length;
    silentSamples.bitsPerSample = 24;
    silentSamples.words = silent.words;
    auto threeChannels = silentSamples;
    threeChannels.channels = 3;
    threeChannels.length = 10;
    threeChannels.words.assign(30, 1000);

    const struct
    {
        const char* what;
        std::function<void(juce::ValueTree&)> edit;
    } cases[] = {
        { "audio cut short", [](auto& v)
          { v.setProperty(Keys::audio, v.getProperty(Keys::audio).toString().dropLastCharacters(8), nullptr); } },
        { "a character changed", [](auto& v)
          { auto text = v.getProperty(Keys::audio).toString();
            v.setProperty(Keys::audio, text.replaceSection(text.length() / 2, 1, text[text.length() / 2] == 'A' ? "B" : "A"), nullptr); } },
        { "name missing", [](auto& v)
          { v.removeProperty(Keys::name, nullptr); } },
        { "audio missing", [](auto& v)
          { v.removeProperty(Keys::audio, nullptr); } },
        { "name empty", [](auto& v)
          { v.setProperty(Keys::name, "", nullptr); } },
        { "audio a number", [](auto& v)
          { v.setProperty(Keys::audio, 3, nullptr); } },
        { "silent samples", [&](auto& v)
          { v.setProperty(Keys::audio, zqv::encodeUserImpulseAudio(silentSamples), nullptr); } },
        { "three channels", [&](auto& v)
          { v.setProperty(Keys::audio, zqv::encodeUserImpulseAudio(threeChannels), nullptr); } },
    };

    PluginProcessor p;
    p.prepareToPlay(48000.0, 512);
    setReverbType(p, 2.0f);
    ASSERT_TRUE(p.loadUserImpulse(writeFixture(decayingImpulse(Container::wav, 1, 48000.0, 16, false, 900), "mine.wav")).wasOk());
    const auto room = p.getUserImpulse();
    ASSERT_NE(room, nullptr);
    const auto before = save(p);
    for (const auto& c : cases)
    {
        load(p, withVariables(good, c.edit));
        EXPECT_EQ(p.getUserImpulse(), room) << c.what;
        EXPECT_EQ(reverbType(p).get(), 2.0f) << c.what;
        EXPECT_TRUE(save(p) == before) << c.what;
    }

    // Each case is refused for its fault alone; a block without a room clears it.
    load(p, good);
    ASSERT_TRUE(p.hasUserImpulse());
    EXPECT_EQ(p.getUserImpulse()->original.name, "Typical Hall.wav");
    PluginProcessor fresh;
    load(p, save(fresh));
    EXPECT_FALSE(p.hasUserImpulse());
    EXPECT_TRUE(save(p) == save(fresh));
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
          { std::thread([&] { setReverbType(p, 4.5f); }).join(); },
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

// A typical file grows the block by at most 1.4 times its sample data at its own bit
// depth, well past the 1 MiB that blocks without a room keep to.
TEST(UserRoom, BlockGrowsByAtMostFourTenthsOverTheSampleData)
{
    const struct
    {
        int bits;
        bool isFloat;
    } cases[] = { { 16, false }, { 24, false }, { 32, true } };
    PluginProcessor without;
    const auto base = save(without).getSize();
    for (const auto& c : cases)
    {
        const auto fixture = decayingImpulse(Container::wav, 2, 48000.0, c.bits, c.isFloat, 177600, 400);
        PluginProcessor p;
        ASSERT_TRUE(p.loadUserImpulse(writeFixture(fixture, "typical.wav")).wasOk());
        const auto block = save(p);
        const auto sampleBytes = 2.0 * fixture.length * (c.bits / 8);
        EXPECT_LE((double) (block.getSize() - base), 1.4 * sampleBytes) << c.bits << " bit";
        if (sampleBytes > 1048576.0)
        {
            EXPECT_GT(block.getSize(), 1048576u) << c.bits << " bit";
        }

        PluginProcessor reloaded;
        load(reloaded, block);
        EXPECT_TRUE(reloaded.hasUserImpulse()) << c.bits << " bit";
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
    UserRoomSlot slot(selector);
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
