// The user room in the saved block: carried bit for bit, checked whole before
// anything changes, and within the block's limits.
#include "plugin/StateValidator.h"
#include "plugin/UserImpulseState.h"

#include "StateBlockWriter.h"
#include "UserRoomHelpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace userroom;
// The saved block carries the room: a fresh processor, at another rate or none,
// gets the same samples bit for bit and the same name, and saves the same block.
// A file deleted after loading changes nothing.
TEST(UserRoomState, SavedRoomLoadsBitForBitInAFreshProcessor)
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
TEST(UserRoomState, BlocksWithADamagedRoomAreRefused)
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
    // Byte for byte the block a processor that never had a room writes.
    const auto block = save(p);
    const auto* bytes = static_cast<const std::uint8_t*>(block.getData());
    EXPECT_EQ(stateblock::Bytes(bytes, bytes + block.getSize()), stateblock::encode(stateblock::savedTree()));
}

// A typical file grows the block by at most 1.4 times its sample data at its own bit
// depth, well past the 1 MiB that blocks without a room keep to.
TEST(UserRoomState, BlockGrowsByAtMostFourTenthsOverTheSampleData)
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

// A block with a room holds the rest to today's 1 MiB: the room's audio property is
// all that may go past it.
TEST(UserRoomState, TheRestOfARoomBlockKeepsTheSizeLimit)
{
    PluginProcessor source;
    setReverbType(source, 6.0f);
    ASSERT_TRUE(source.loadUserImpulse(writeFixture(decayingImpulse(Container::wav, 2, 48000.0, 24, false, 400), "small.wav")).wasOk());
    const auto block = save(source);

    // Foreign nodes of text under the root, which loading ignores, fill the block's
    // other content to exactly `otherBytes`.
    auto padded = [&](size_t otherBytes)
    {
        auto tree = juce::ValueTree::readFromData(block.getData(), block.getSize());
        juce::ValueTree pad;
        int count = 0;
        auto otherSize = [&]
        {
            juce::MemoryOutputStream out;
            tree.writeToStream(out);
            return out.getDataSize() - zqv::checkState(out.getData(), out.getDataSize()).userImpulseAudioBytes;
        };
        for (auto left = otherBytes - otherSize(); left > 0; left = otherBytes - otherSize())
        {
            if (! pad.isValid() || pad.getNumProperties() == 60)
            {
                pad = juce::ValueTree("Pad");
                tree.appendChild(pad, nullptr);
                continue;
            }
            // A property "pN" of m characters costs its name, a two- or three-byte
            // length, a marker, m bytes and a terminator; the last one lands exactly.
            const auto name = "p" + juce::String(count++);
            const auto nameBytes = (size_t) name.length() + 1;
            const auto chars = left > 250 ? std::min<size_t>(4000, left - 250) : left - nameBytes - 4;
            pad.setProperty(name, juce::String::repeatedString("x", (int) chars), nullptr);
        }
        juce::MemoryOutputStream out;
        tree.writeToStream(out);
        return out.getMemoryBlock();
    };

    const auto largest = padded(1048576);
    const auto tooLarge = padded(1048577);
    ASSERT_GT(largest.getSize(), 1048576u);
    for (const auto& [bytes, accepted] : { std::pair { largest, true }, std::pair { tooLarge, false } })
    {
        PluginProcessor p;
        load(p, bytes);
        EXPECT_EQ(p.hasUserImpulse(), accepted) << bytes.getSize();
        EXPECT_EQ(reverbType(p).get(), accepted ? 6.0f : 0.0f) << bytes.getSize();
    }
}

// The saved-state fuzzer's seeds with a user room are what their names say.
TEST(UserRoomState, FuzzerSeedsWithARoomAreAcceptedOrRefusedAsNamed)
{
    const auto corpus = juce::File(TINDERHALL_RESOURCE_DIR).getSiblingFile("tests").getChildFile("fuzz/corpus");
    const auto seeds = corpus.findChildFiles(juce::File::findFiles, false, "*user-room*.bin");
    ASSERT_GE(seeds.size(), 4);
    for (const auto& seed : seeds)
    {
        PluginProcessor p;
        setReverbType(p, 3.0f);
        ASSERT_TRUE(p.loadUserImpulse(typicalRoomFile()).wasOk());
        const auto before = save(p);
        juce::MemoryBlock bytes;
        ASSERT_TRUE(seed.loadFileAsData(bytes));
        load(p, bytes);
        const bool accepted = seed.getFileName().startsWith("accept-");
        EXPECT_EQ(! (save(p) == before), accepted) << seed.getFileName();
        EXPECT_EQ(p.hasUserImpulse(), true) << seed.getFileName();
        if (accepted)
        {
            EXPECT_EQ(p.getUserImpulse()->original.name, "Seed Room.wav");
        }
    }
}

namespace
{
juce::AudioBuffer<float> renderOffline(PluginProcessor& p, int length)
{
    p.setNonRealtime(true);
    juce::AudioBuffer<float> out(2, length);
    juce::Random random(11);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < length; ++i)
            out.setSample(ch, i, random.nextFloat() - 0.5f);
    juce::MidiBuffer midi;
    for (int from = 0; from < length; from += 512)
    {
        juce::AudioBuffer<float> block(out.getArrayOfWritePointers(), 2, from, std::min(512, length - from));
        p.processBlock(block, midi);
    }
    return out;
}

bool identical(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    for (int ch = 0; ch < 2; ++ch)
        if (std::memcmp(a.getReadPointer(ch), b.getReadPointer(ch), sizeof(float) * (size_t) a.getNumSamples()) != 0)
            return false;
    return true;
}
} // namespace

// What a project plays: a fresh processor given the saved block renders the user room
// bit for bit as the one that loaded the file.
TEST(UserRoomState, ASavedRoomPlaysBitForBitInAFreshProcessor)
{
    constexpr int length = 48000;
    PluginProcessor first;
    setReverbType(first, 5.0f);
    ASSERT_TRUE(first.loadUserImpulse(typicalRoomFile()).wasOk());
    const auto block = save(first);
    first.prepareToPlay(48000.0, 512);
    const auto heard = renderOffline(first, length);

    PluginProcessor builtIn;
    setReverbType(builtIn, 5.0f);
    builtIn.prepareToPlay(48000.0, 512);
    EXPECT_FALSE(identical(heard, renderOffline(builtIn, length))) << "the user room is not heard";

    PluginProcessor second;
    load(second, block);
    second.prepareToPlay(48000.0, 512);
    EXPECT_TRUE(identical(heard, renderOffline(second, length)));
}
