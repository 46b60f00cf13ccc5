// A user's own room, carried inside a saved block, heard through JUCE's VST3 and LV2
// hosting: the block reaches the plug-in the way each host format stores it, the
// plug-in plays the room's samples, and its own saved state takes the room along to
// another instance.
#include "HostedPlugin.h"
#include "PcmWav.h"
#include "StateBlockWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

using namespace hosttest;

namespace
{
constexpr double rate = 48000.0;
constexpr int blockSize = 512;
// The left input's impulse comes first, the right one's this much later, and the
// render lasts twice as long: each input's paths show on their own.
constexpr int rightImpulseAt = 24000;
constexpr int renderFrames = 2 * rightImpulseAt;

// A room as a file gives it: integers of `bits` bits or the bit patterns of 32-bit
// floats, channel after channel.
struct Room
{
    int channels = 0;
    int bits = 0;
    bool isFloat = false;
    int length = 0;
    std::vector<std::int32_t> words;

    double sample(int channel, int frame) const
    {
        const auto word = words[(size_t) channel * (size_t) length + (size_t) frame];
        if (! isFloat)
            return std::ldexp((double) word, 1 - bits);
        float value;
        std::memcpy(&value, &word, sizeof value);
        return value;
    }
};

// Decaying noise, every channel its own, about 60 dB down at its end.
Room decayingNoise(int channels, int bits, bool isFloat, int length, int seed)
{
    Room room { channels, bits, isFloat, length, {} };
    juce::Random random(seed);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < length; ++i)
        {
            const auto value = (random.nextFloat() * 1.6f - 0.8f) * std::exp(-6.9f * (float) i / (float) length);
            std::int32_t word;
            if (isFloat)
                std::memcpy(&word, &value, sizeof word);
            else
                word = (std::int32_t) std::lround(std::ldexp((double) value, bits - 1));
            room.words.push_back(word);
        }
    return room;
}

// A single sample: the room that shows what the rest of the chain (the open filters)
// does to a response.
Room unitImpulse()
{
    return { 1, 24, false, 1, { 1 << 22 } };
}

// The room's text as a saved block keeps it: base64 of the header (marker, version,
// integer or float, bits, channels, length, rate as an IEEE double, little-endian)
// and the zlib-compressed samples, each channel as byte planes, lowest byte first.
juce::String textOf(const Room& room)
{
    juce::MemoryOutputStream block;
    block.write("ZQVU", 4);
    block.writeByte(1);
    block.writeByte(room.isFloat ? 1 : 0);
    block.writeByte((char) room.bits);
    block.writeByte((char) room.channels);
    block.writeInt(room.length);
    block.writeDouble(rate);
    {
        juce::GZIPCompressorOutputStream compressed(block, 6);
        const auto bytes = (room.bits + 7) / 8;
        for (int ch = 0; ch < room.channels; ++ch)
            for (int b = 0; b < bytes; ++b)
                for (int i = 0; i < room.length; ++i)
                    compressed.writeByte((char) ((std::uint32_t) room.words[(size_t) ch * (size_t) room.length + (size_t) i] >> (8 * b)));
    }
    return juce::Base64::toBase64(block.getData(), block.getDataSize());
}

// A block at 100 % mix with everything else at its default (no pre-delay, Dirt 0, the
// filters open), with the selector where it is given, carrying the room if one is.
juce::MemoryBlock savedBlock(const std::optional<Room>& room, double selector)
{
    using namespace stateblock;
    auto values = defaultValues();
    for (auto& [id, value] : values)
        if (id == "mixID")
            value = 100.0;
        else if (id == "irChoiceID")
            value = selector;
    auto root = savedTree(values);
    for (auto& child : root.children)
        if (child.type == "Variables" && room.has_value())
            child.set("userImpulseName", Value::text("My Hall.wav")).set("userImpulseAudio", Value::text(textOf(*room).toStdString()));
    const auto bytes = encode(root);
    return { bytes.data(), bytes.size() };
}

// When a host hands over its saved state: opening a project before it starts the
// audio, or while the audio runs.
enum class Moment
{
    beforePlaying,
    whilePrepared
};

// A fresh instance, rendering offline, given a host state.
std::unique_ptr<juce::AudioPluginInstance> instanceWithHostState(Format format, const juce::MemoryBlock& hostState, Moment moment)
{
    auto plugin = instantiate(format, rate, blockSize);
    plugin->setNonRealtime(true);
    if (moment == Moment::whilePrepared)
        plugin->prepareToPlay(rate, blockSize);
    plugin->setStateInformation(hostState.getData(), (int) hostState.getSize());
    pumpMessages();
    if (moment == Moment::beforePlaying)
        plugin->prepareToPlay(rate, blockSize);
    return plugin;
}

// The same with a plug-in block, put into a host state as the format's host keeps it.
std::unique_ptr<juce::AudioPluginInstance> instanceWithBlock(Format format, const juce::MemoryBlock& block, Moment moment)
{
    juce::MemoryBlock fresh;
    instantiate(format, rate, blockSize)->getStateInformation(fresh);
    return instanceWithHostState(format, withPluginBlock(format, fresh, block), moment);
}

struct Render
{
    std::vector<float> channel[2];
    float peak = 0.0f;
};

// Rendered offline, so the room is built before any block needs it. A few silent
// blocks first let the mix settle (an LV2 host hands values over with the blocks).
Render render(juce::AudioPluginInstance& plugin, int leftAt, int rightAt, int frames = renderFrames)
{
    juce::AudioBuffer<float> buffer(2, blockSize);
    juce::MidiBuffer midi;
    for (int block = 0; block < 10; ++block)
    {
        buffer.clear();
        plugin.processBlock(buffer, midi);
    }
    Render result;
    for (int start = 0; start < frames; start += blockSize)
    {
        buffer.clear();
        if (leftAt >= start && leftAt < start + blockSize)
            buffer.setSample(0, leftAt - start, 1.0f);
        if (rightAt >= start && rightAt < start + blockSize)
            buffer.setSample(1, rightAt - start, 1.0f);
        plugin.processBlock(buffer, midi);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < blockSize; ++i)
            {
                result.channel[ch].push_back(buffer.getSample(ch, i));
                result.peak = std::max(result.peak, std::abs(buffer.getSample(ch, i)));
            }
    }
    return result;
}

// Which of the room's channels leads from which input to which output.
struct Path
{
    int input, output, channel;
};

std::vector<Path> pathsOf(int channels)
{
    if (channels == 1)
        return { { 0, 0, 0 }, { 1, 1, 0 } };
    if (channels == 2)
        return { { 0, 0, 0 }, { 1, 1, 1 } };
    return { { 0, 0, 0 }, { 0, 1, 1 }, { 1, 0, 2 }, { 1, 1, 3 } };
}

// What the room must sound like through the rest of the chain, given the unit
// impulse room's render through it: each path's samples scaled as the embedded rooms
// are (the loudest output, for a unit impulse on both inputs, carries the same energy
// as the unit impulse room; in true stereo an output sums its two paths), convolved
// with that render.
std::vector<double> expectedOutput(const Room& room, const Render& throughChain, int output)
{
    std::vector<double> energy((size_t) room.channels, 0.0);
    for (int ch = 0; ch < room.channels; ++ch)
        for (int i = 0; i < room.length; ++i)
            energy[(size_t) ch] += room.sample(ch, i) * room.sample(ch, i);
    const auto loudest = room.channels == 4 ? std::max(energy[0] + energy[2], energy[1] + energy[3])
                                            : *std::max_element(energy.begin(), energy.end());
    const auto gain = 1.0 / std::sqrt(loudest);

    const auto& chain = throughChain.channel[output];
    std::vector<double> expected((size_t) renderFrames, 0.0);
    for (const auto& path : pathsOf(room.channels))
    {
        if (path.output != output)
            continue;
        const auto offset = path.input == 0 ? 0 : rightImpulseAt;
        for (int k = 0; k < room.length; ++k)
        {
            const auto tap = gain * room.sample(path.channel, k);
            for (int n = 0; offset + k + n < renderFrames; ++n)
                expected[(size_t) (offset + k + n)] += tap * chain[(size_t) n];
        }
    }
    return expected;
}

// The largest difference between what was heard and what was expected, and where;
// a sample that is not finite counts as infinitely far off.
struct Difference
{
    double worst = 0.0;
    size_t at = 0;
};

template <typename Expected>
Difference differenceOf(const std::vector<float>& heard, const std::vector<Expected>& expected)
{
    Difference d;
    for (size_t i = 0; i < std::min(heard.size(), expected.size()); ++i)
        if (! std::isfinite(heard[i]))
            return { HUGE_VAL, i };
        else if (std::abs((double) heard[i] - (double) expected[i]) > d.worst)
            d = { std::abs((double) heard[i] - (double) expected[i]), i };
    return d;
}

// One of the embedded rooms as a user's file of the same samples would give it.
Room embeddedRoom(const char* file)
{
    const auto wav = readPcmWav(juce::File(TINDERHALL_RESOURCE_DIR).getChildFile("impulses").getChildFile(file));
    if (wav.length == 0 || wav.rate != rate)
        throw std::runtime_error(std::string("cannot read ") + file);
    return { wav.channels, wav.bits, false, wav.length, wav.words };
}

struct RoomRow
{
    const char* what;
    Room room;
};

const RoomRow roomRows[] = {
    { "mono 16-bit", decayingNoise(1, 16, false, 6000, 1) },
    { "stereo 24-bit", decayingNoise(2, 24, false, 6000, 2) },
    { "true stereo 32-bit float", decayingNoise(4, 32, true, 6000, 3) },
};

constexpr double large4 = 5.0, gate1 = 0.0; // selector positions

class HostedUserRoom : public ::testing::TestWithParam<Format>
{
};

std::string formatName(const ::testing::TestParamInfo<Format>& info)
{
    return info.param == Format::vst3 ? "VST3" : "LV2";
}
} // namespace

// Each path of the room is heard exactly: the render equals the room's samples,
// scaled as the embedded rooms are, through the rest of the chain.
TEST_P(HostedUserRoom, PlaysTheRoomItsBlockCarries)
{
    const auto format = GetParam();
    // The unit impulse room, with an impulse on both inputs at once: the rest of the
    // chain's own response, nearly all of it in its first samples.
    auto reference = instanceWithBlock(format, savedBlock(unitImpulse(), large4), Moment::beforePlaying);
    const auto chain = render(*reference, 0, 0);
    for (int output = 0; output < 2; ++output)
    {
        double total = 0.0, early = 0.0;
        for (int i = 0; i < renderFrames; ++i)
        {
            const auto energy = (double) chain.channel[output][(size_t) i] * chain.channel[output][(size_t) i];
            total += energy;
            early += i < 8 ? energy : 0.0;
        }
        ASSERT_GT(total, 0.0) << "silent output " << output;
        EXPECT_GT(early / total, 0.9) << "the unit impulse room does not sound like one";
    }

    for (const auto& row : roomRows)
    {
        SCOPED_TRACE(row.what);
        auto plugin = instanceWithBlock(format, savedBlock(row.room, large4), Moment::beforePlaying);
        const auto heard = render(*plugin, 0, rightImpulseAt);
        ASSERT_GT(heard.peak, 0.0f);
        for (int output = 0; output < 2; ++output)
        {
            const auto d = differenceOf(heard.channel[output], expectedOutput(row.room, chain, output));
            EXPECT_LT(d.worst, 1.0e-5 * heard.peak) << "output " << output << " frame " << d.at;
        }
    }
}

// Large 4's own samples as a user room, with the selector on Gate 1, sound as Large 4
// does: the user room wins over the selector, at the embedded rooms' level.
TEST_P(HostedUserRoom, SoundsLikeTheEmbeddedRoomOfTheSameSamples)
{
    const auto format = GetParam();
    const auto frames = (int) (4.5 * rate);
    auto builtIn = instanceWithBlock(format, savedBlock(std::nullopt, large4), Moment::beforePlaying);
    auto user = instanceWithBlock(format, savedBlock(embeddedRoom("large4.wav"), gate1), Moment::beforePlaying);
    const auto expected = render(*builtIn, 0, rightImpulseAt, frames);
    const auto heard = render(*user, 0, rightImpulseAt, frames);
    ASSERT_GT(expected.peak, 0.01f);
    for (int output = 0; output < 2; ++output)
    {
        const auto d = differenceOf(heard.channel[output], expected.channel[output]);
        EXPECT_LT(d.worst, 1.0e-5 * expected.peak) << "output " << output << " frame " << d.at;
    }
}

// The plug-in's own saved state, as the host keeps it in a project, holds the room's
// text unchanged, and an instance given that state while it plays renders the same,
// bit for bit: a small true stereo room and one of an embedded room's size.
TEST_P(HostedUserRoom, SavedStateTakesTheRoomToAnotherInstance)
{
    const auto format = GetParam();
    const std::pair<const char*, Room> rooms[] = {
        { "true stereo 32-bit float", roomRows[2].room },
        { "Large 4's samples", embeddedRoom("large4.wav") },
    };
    for (const auto& [what, room] : rooms)
    {
        SCOPED_TRACE(what);
        const auto frames = rightImpulseAt + room.length + 4800;
        auto first = instanceWithBlock(format, savedBlock(room, gate1), Moment::beforePlaying);
        const auto heardFirst = render(*first, 0, rightImpulseAt, frames);

        juce::MemoryBlock saved;
        first->getStateInformation(saved);
        const auto block = pluginBlockOf(format, saved);
        const auto text = textOf(room);
        const auto* bytes = static_cast<const char*>(block.getData());
        const auto textBytes = text.getNumBytesAsUTF8();
        bool carriesTheRoom = false;
        for (size_t at = 0; at + textBytes <= block.getSize() && ! carriesTheRoom; ++at)
            carriesTheRoom = std::memcmp(bytes + at, text.toRawUTF8(), textBytes) == 0;
        EXPECT_TRUE(carriesTheRoom) << "the saved block does not hold the room's samples";

        auto second = instanceWithHostState(format, saved, Moment::whilePrepared);
        const auto heardSecond = render(*second, 0, rightImpulseAt, frames);
        ASSERT_GT(heardFirst.peak, 0.01f);
        for (int output = 0; output < 2; ++output)
        {
            ASSERT_EQ(heardSecond.channel[output].size(), heardFirst.channel[output].size());
            const auto d = differenceOf(heardSecond.channel[output], heardFirst.channel[output]);
            EXPECT_EQ(d.worst, 0.0) << "output " << output << " frame " << d.at;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Bundles, HostedUserRoom, ::testing::Values(Format::vst3, Format::lv2), formatName);
