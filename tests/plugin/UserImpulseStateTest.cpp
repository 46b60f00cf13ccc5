/*
 * Checks that a room's samples survive being saved as Base64 text in a property tree and read
 * back, to the bit, and that damaged or non-canonical text is refused. One route uses the real
 * encoder, from generated samples or an audio file to the text, back to samples and on to audio at
 * the host's rate. The other builds the binary form by hand, a fixed header followed by a zlib
 * stream, so that a single field can be put wrong. Audio files are written to a scratch folder
 * that lasts as long as the process.
 */
#include "plugin/UserImpulseState.h"

#include "ImpulseFileWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

using namespace zqv;
using namespace zqv::testing;

namespace
{
UserImpulseSamples samplesOf(const ImpulseFixture& fixture)
{
    UserImpulseSamples samples;
    samples.name = "room.wav";
    samples.sampleRate = fixture.rate;
    samples.channels = fixture.channels;
    samples.length = fixture.length;
    // A float fixture counts as 32 bits whatever its own depth, since each sample is held as one
    // 32-bit word.
    samples.bitsPerSample = fixture.isFloat ? 32 : fixture.bits;
    samples.isFloat = fixture.isFloat;
    samples.words = fixture.words;
    return samples;
}

// Copies the bit pattern instead of converting the number, so negative zero and subnormals
// survive: 1.0f becomes 0x3f800000, not 1.
std::int32_t floatWord(float value)
{
    std::int32_t word;
    std::memcpy(&word, &value, sizeof word);
    return word;
}

// The name is left out because the audio text has no field for it. The rate is compared byte by
// byte, which is stricter than comparing the numbers.
void expectSameSamples(const UserImpulseSamples& a, const UserImpulseSamples& b)
{
    EXPECT_EQ(a.channels, b.channels);
    EXPECT_EQ(a.length, b.length);
    EXPECT_EQ(a.bitsPerSample, b.bitsPerSample);
    EXPECT_EQ(a.isFloat, b.isFloat);
    EXPECT_EQ(std::memcmp(&a.sampleRate, &b.sampleRate, sizeof(double)), 0);
    EXPECT_EQ(a.words, b.words);
}

// One folder a process, so copies of the test may run side by side; removed at exit.
struct ScratchFolder
{
    juce::File folder = juce::File::getSpecialLocation(juce::File::tempDirectory)
                            .getChildFile("tinderhall-user-state-" + juce::Uuid().toString());
    ScratchFolder() { folder.createDirectory(); }
    ~ScratchFolder() { folder.deleteRecursively(); }
};

juce::File scratchFile(const juce::String& name)
{
    // Made on the first call and destroyed at normal process exit, which deletes the folder. A
    // name used twice gives the same path, so tests that reuse one share the file.
    static const ScratchFolder scratch;
    return scratch.folder.getChildFile(name);
}

// The binary form behind the text, built field by field so each can be broken.
struct RawEncoding
{
    // The defaults make a valid text, so a case changes only what it needs. The header takes 20
    // bytes: 4 for the marker, 4 single-byte fields, 4 for the length and 8 for the rate.
    char marker[4] = { 'Z', 'Q', 'V', 'U' };
    std::uint8_t version = 1, format = 0, bits = 16, channels = 1;
    std::uint32_t length = 4;
    double rate = 48000.0;
    // The size has to match the header: 4 samples x 1 channel x 2 bytes = 8. Bytes are grouped by
    // place, the low bytes of all samples before the high ones, so the first sample is 0x0301,
    // from the bytes at index 0 and 4.
    std::vector<std::uint8_t> packed { 1, 0, 2, 0, 3, 0, 4, 0 };
    int level = 6;
    // Added after any cut, so these are extra bytes at the end or, with a cut of 4, a replacement
    // for the checksum.
    std::vector<std::uint8_t> afterStream;
    size_t cutFromStream = 0; // bytes dropped from the stream's end, before afterStream

    juce::String text() const
    {
        std::vector<std::uint8_t> out(marker, marker + 4);
        out.insert(out.end(), { version, format, bits, channels });
        putLe(out, length, 4);
        // The rate goes out as its raw 64 bits, so a NaN reaches the decoder unchanged.
        std::uint64_t rateBits;
        std::memcpy(&rateBits, &rate, sizeof rateBits);
        putLe(out, rateBits, 8);
        juce::MemoryOutputStream block;
        block.write(out.data(), out.size());
        {
            // The inner scope matters: the compressor writes its last data and the checksum when
            // it is destroyed, so the block's size is final only after the closing brace.
            juce::GZIPCompressorOutputStream compressed(block, level);
            compressed.write(packed.data(), packed.size());
        }
        juce::MemoryBlock bytes(block.getData(), block.getDataSize() - cutFromStream);
        bytes.append(afterStream.data(), afterStream.size());
        return juce::Base64::toBase64(bytes.getData(), bytes.getSize());
    }
};
} // namespace

// Every format and bit depth comes back bit for bit, extremes included: full scale
// both ways, negative zero, the smallest subnormal, a rate that is no whole number.
TEST(UserImpulseState, RoundTripsBitForBit)
{
    struct Case
    {
        int channels, bits;
        bool isFloat;
        double rate;
        std::vector<std::int32_t> extremes;
    };
    // Integer extremes run from -2^(bits-1) to 2^(bits-1) - 1, as in -2048 to 2047 for 12 bits.
    // The rates 8000 and 768000 are themselves edges: 7999 and 768001 are refused further down.
    const Case cases[] = {
        { 1, 8, false, 8000.0, { -128, 127, 0, -1 } },
        { 2, 12, false, 44100.0, { -2048, 2047, 1 } },
        { 2, 16, false, 48000.0, { -32768, 32767 } },
        { 4, 24, false, 96000.0, { -8388608, 8388607, -1 } },
        { 1, 32, false, 768000.0, { std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max() } },
        { 2, 32, true, 44100.5, { floatWord(-0.0f), floatWord(std::numeric_limits<float>::denorm_min()), floatWord(-1.0f), floatWord(std::numeric_limits<float>::max()), floatWord(-std::numeric_limits<float>::max()) } },
        { 4, 32, true, 192000.0, { floatWord(0.5f), floatWord(1.0e-30f) } },
    };
    for (const auto& c : cases)
    {
        auto fixture = decayingImpulse(Container::wav, c.channels, c.rate, c.bits, c.isFloat, 1000);
        std::copy(c.extremes.begin(), c.extremes.end(), fixture.words.begin() + 10);
        const auto samples = samplesOf(fixture);
        const auto decoded = decodeUserImpulseAudio(encodeUserImpulseAudio(samples));
        // An assertion, since the next line dereferences the result.
        ASSERT_TRUE(decoded.has_value()) << c.bits << " bit, " << c.channels << " channels";
        expectSameSamples(*decoded, samples);
    }
}

// A room read from a file and one decoded from the saved text are the same room to
// the bit, whatever the file's format.
TEST(UserImpulseState, SavedRoomReloadsAsTheFileDid)
{
    // The stored room is compared with what the loader made of the file, not with the fixture, so
    // a 64-bit float file can take part although samples are kept as 32-bit words.
    const ImpulseFixture fixtures[] = {
        decayingImpulse(Container::wav, 2, 44100.0, 24, false, 4000, 100),
        decayingImpulse(Container::wav, 1, 96000.0, 64, true, 3000),
        decayingImpulse(Container::wavExtensible, 1, 96000.0, 32, true, 3000),
        decayingImpulse(Container::aiff, 4, 48000.0, 16, false, 2000),
#if TINDERHALL_READS_FLAC
        decayingImpulse(Container::flac, 2, 88200.0, 24, false, 5000),
#endif
    };
    for (const auto& fixture : fixtures)
    {
        const auto file = scratchFile(fixture.container == Container::flac       ? "room.flac"
                                          : fixture.container == Container::aiff ? "room.aif"
                                                                                 : "room.wav");
        ASSERT_TRUE(writeBytes(file, impulseFileBytes(fixture)));
        UserImpulse fromFile;
        ASSERT_TRUE(loadUserImpulseFile(file, 48000.0, fromFile).wasOk());

        juce::ValueTree variables("Variables");
        // Stores the samples as read from the file, not the audio at the host's rate, which is
        // worked out again below from the stored samples.
        writeUserImpulse(variables, fromFile.original);
        // Through the block's own binary form, as a host stores it.
        juce::MemoryOutputStream out;
        variables.writeToStream(out);
        // The false means the stream keeps no copy of the bytes, so the output stream must outlive
        // the reading.
        juce::MemoryInputStream in(out.getData(), out.getDataSize(), false);
        const auto stored = readUserImpulse(juce::ValueTree::readFromStream(in));
        ASSERT_EQ(stored.kind, StoredUserImpulse::Kind::room);
        EXPECT_EQ(stored.samples.name, file.getFileName());
        expectSameSamples(stored.samples, fromFile.original);

        UserImpulse fromState;
        ASSERT_TRUE(prepareUserImpulse(stored.samples, 48000.0, fromState).wasOk());
        // The lengths must agree before memcmp reads that many floats from both buffers.
        ASSERT_EQ(fromState.atHostRate.getNumSamples(), fromFile.atHostRate.getNumSamples());
        for (int ch = 0; ch < fixture.channels; ++ch)
            EXPECT_EQ(std::memcmp(fromState.atHostRate.getReadPointer(ch), fromFile.atHostRate.getReadPointer(ch),
                                  sizeof(float) * (size_t) fromFile.atHostRate.getNumSamples()),
                      0);
    }
}

// Incompressible audio (full-scale noise) grows the block by at most 1.4 times the
// file's sample data at its own bit depth.
TEST(UserImpulseState, GrowsTheBlockByAtMostFourTenths)
{
    // Base64 turns 3 bytes into 4, so 1.4 leaves less than 7 % of the sample data for the header,
    // the name, the property framing and what zlib adds to noise. Two channels at 16 bits are
    // 48000 x 2 x 2 = 192000 bytes, about 256000 characters against a limit of 268800.
    const struct
    {
        int channels, bits;
        bool isFloat;
    } cases[] = { { 2, 16, false }, { 2, 24, false }, { 4, 32, false }, { 2, 32, true }, { 1, 8, false } };
    for (const auto& c : cases)
    {
        ImpulseFixture fixture { Container::wav, c.channels, 48000.0, c.bits, c.isFloat, 48000, {} };
        juce::Random random(7);
        // Integers take the top bits of a 32-bit random number and move them into the signed
        // range: at 16 bits, 0 to 65535 less 32768 gives -32768 to 32767. At 32 bits nothing is
        // subtracted, since the cast already spans the signed range and 1 << 31 does not fit an
        // int.
        for (int i = 0; i < c.channels * fixture.length; ++i)
            fixture.words.push_back(c.isFloat ? floatWord(random.nextFloat() * 2.0f - 1.0f)
                                              : (std::int32_t)((std::uint32_t) random.nextInt() >> (32 - c.bits))
                                            - (c.bits == 32 ? 0 : (1 << (c.bits - 1))));
        const auto samples = samplesOf(fixture);

        juce::ValueTree empty("Variables");
        // A deep copy, so writing the room leaves the empty node untouched as the baseline.
        auto withRoom = empty.createCopy();
        writeUserImpulse(withRoom, samples);
        juce::MemoryOutputStream before, after;
        empty.writeToStream(before);
        withRoom.writeToStream(after);
        const auto sampleBytes = (double) c.channels * fixture.length * (c.bits / 8);
        EXPECT_LE((double) (after.getDataSize() - before.getDataSize()), 1.4 * sampleBytes) << c.bits << " bit";
    }
}

// Another build's zlib may compress the same samples into other bytes: any level,
// stored blocks included, decodes to the same samples, so its blocks load here.
TEST(UserImpulseState, OtherCompressionOfTheSameSamplesDecodesAlike)
{
    RawEncoding reference;
    reference.packed.clear();
    reference.length = 3000;
    // Two bytes for each of 3000 mono 16-bit samples. Any byte pair is a valid sample at this
    // depth, so the pattern is free; the largest product, 5999 x 7919, is about 47.5 million and
    // fits an int.
    for (int i = 0; i < 2 * (int) reference.length; ++i)
        reference.packed.push_back((std::uint8_t) ((i * 7919) >> (i % 3)));
    const auto expected = decodeUserImpulseAudio(reference.text());
    ASSERT_TRUE(expected.has_value());
    for (int level : { 0, 1, 9 })
    {
        auto other = reference;
        other.level = level;
        // If a level wrote the same bytes as the reference, the comparison below would prove
        // nothing.
        ASSERT_NE(other.text(), reference.text()) << "level " << level << " must write other bytes";
        const auto decoded = decodeUserImpulseAudio(other.text());
        ASSERT_TRUE(decoded.has_value()) << "level " << level;
        expectSameSamples(*decoded, *expected);
    }
}

// A text that is damaged or not in canonical form is refused whole.
TEST(UserImpulseState, RefusesDamagedOrNonCanonicalText)
{
    // Some cases edit this real text. Cutting 12 characters keeps the length a multiple of 4, so
    // the loss has to be noticed behind the Base64. The padding case breaks that multiple either
    // way, by removing the = signs or by adding an A.
    const auto valid = encodeUserImpulseAudio(samplesOf(decayingImpulse(Container::wav, 2, 48000.0, 24, false, 300)));
    ASSERT_TRUE(decodeUserImpulseAudio(valid).has_value());
    ASSERT_TRUE(decodeUserImpulseAudio(RawEncoding {}.text()).has_value()) << "the hand-built fixture is valid";

    // Starts from the valid default each time, so changes never add up. Several cases resize the
    // samples to suit the changed header, so that the size does not give them away: 3 channels x 1
    // sample x 2 bytes = 6, and 160001 samples x 2 bytes = 320002, one sample past 20 s at 8000
    // Hz.
    auto raw = [](std::function<void(RawEncoding&)> change)
    {
        RawEncoding encoding;
        change(encoding);
        return encoding.text();
    };
    // With low bytes grouped first, the 12-bit case gives its first sample the high byte 8: 0x0800
    // is 2048, one above the maximum of 2047. The float cases start with 0x7fc00000, a NaN, and
    // 0xff800000, minus infinity. The default samples have the zlib checksum (Adler-32) 00 30 00
    // 0b, and the case that writes 0, 0, 0, 1 puts the checksum of no data in its place.
    const struct
    {
        const char* label;
        juce::String text;
    } cases[] = {
        { "empty", "" },
        { "not base64", "!!!!" + valid.substring(4) },
        { "a line break inside", valid.substring(0, 40) + "\n" + valid.substring(40) },
        { "padding missing", valid.trimCharactersAtEnd("=") + (valid.endsWith("=") ? "" : "A") },
        { "cut short", valid.dropLastCharacters(12) },
        { "header only", raw([](auto& e)
                             { e.packed.clear(); e.length = 0; }) },
        { "wrong marker", raw([](auto& e)
                              { e.marker[0] = 'X'; }) },
        { "later version", raw([](auto& e)
                               { e.version = 2; }) },
        { "unknown format", raw([](auto& e)
                                { e.format = 2; }) },
        { "16-bit float", raw([](auto& e)
                              { e.format = 1; }) },
        { "3 bits", raw([](auto& e)
                        { e.bits = 3; e.packed.assign(4, 0); }) },
        { "33 bits", raw([](auto& e)
                         { e.bits = 33; }) },
        { "no channels", raw([](auto& e)
                             { e.channels = 0; }) },
        { "3 channels", raw([](auto& e)
                            { e.channels = 3; e.length = 1; e.packed.assign(6, 1); }) },
        { "rate too low", raw([](auto& e)
                              { e.rate = 7999.0; }) },
        { "rate too high", raw([](auto& e)
                               { e.rate = 768001.0; }) },
        { "rate not a number", raw([](auto& e)
                                   { e.rate = std::numeric_limits<double>::quiet_NaN(); }) },
        { "longer than 20 s", raw([](auto& e)
                                  { e.rate = 8000.0; e.length = 160001; e.packed.assign(320002, 0); }) },
        { "fewer samples than claimed", raw([](auto& e)
                                            { e.length = 5; }) },
        { "more samples than claimed", raw([](auto& e)
                                           { e.length = 3; }) },
        { "bytes after the stream", raw([](auto& e)
                                        { e.afterStream = { 0 }; }) },
        { "checksum cut off", raw([](auto& e)
                                  { e.cutFromStream = 4; }) },
        { "checksum cut short", raw([](auto& e)
                                    { e.cutFromStream = 1; }) },
        { "checksum of other samples", raw([](auto& e)
                                           { e.cutFromStream = 4; e.afterStream = { 0, 0, 0, 1 }; }) },
        { "12-bit sample out of range", raw([](auto& e)
                                            { e.bits = 12; e.packed = { 0, 0, 0, 0, 8, 0, 0, 0 }; }) },
        { "NaN sample", raw([](auto& e)
                            { e.format = 1; e.bits = 32; e.length = 2; e.packed = { 0, 0, 0, 0, 0xc0, 0, 0x7f, 0 }; }) },
        { "infinite sample", raw([](auto& e)
                                 { e.format = 1; e.bits = 32; e.length = 2; e.packed = { 0, 0, 0, 0, 0x80, 0, 0xff, 0 }; }) },
    };
    for (const auto& c : cases)
        EXPECT_FALSE(decodeUserImpulseAudio(c.text).has_value()) << c.label;
}

// The two properties are read together: both and valid, or neither (as in every
// block saved before user rooms existed, which stays as it was).
TEST(UserImpulseState, ReadsTheVariablesNode)
{
    const auto samples = samplesOf(decayingImpulse(Container::wav, 1, 48000.0, 16, false, 200));
    const auto audio = encodeUserImpulseAudio(samples);
    // Half a room counts as damaged, not as none, so it is not mistaken for a block without one. A
    // number as the name is damaged too, although it could be converted to text.
    const struct
    {
        const char* label;
        std::function<void(juce::ValueTree&)> fill;
        StoredUserImpulse::Kind kind;
    } cases[] = {
        { "earlier block", [](auto& v)
          { v.setProperty("sizeMenu", 3, nullptr); },
          StoredUserImpulse::Kind::none },
        { "both", [&](auto& v)
          { v.setProperty(UserImpulseStateKeys::name, "Hall.wav", nullptr);
                                  v.setProperty(UserImpulseStateKeys::audio, audio, nullptr); },
          StoredUserImpulse::Kind::room },
        { "name alone", [](auto& v)
          { v.setProperty(UserImpulseStateKeys::name, "Hall.wav", nullptr); },
          StoredUserImpulse::Kind::damaged },
        { "audio alone", [&](auto& v)
          { v.setProperty(UserImpulseStateKeys::audio, audio, nullptr); },
          StoredUserImpulse::Kind::damaged },
        { "empty name", [&](auto& v)
          { v.setProperty(UserImpulseStateKeys::name, "", nullptr);
                                        v.setProperty(UserImpulseStateKeys::audio, audio, nullptr); },
          StoredUserImpulse::Kind::damaged },
        { "name a number", [&](auto& v)
          { v.setProperty(UserImpulseStateKeys::name, 5, nullptr);
                                           v.setProperty(UserImpulseStateKeys::audio, audio, nullptr); },
          StoredUserImpulse::Kind::damaged },
        { "audio damaged", [&](auto& v)
          { v.setProperty(UserImpulseStateKeys::name, "Hall.wav", nullptr);
                                           v.setProperty(UserImpulseStateKeys::audio, audio.dropLastCharacters(4), nullptr); },
          StoredUserImpulse::Kind::damaged },
    };
    for (const auto& c : cases)
    {
        juce::ValueTree variables("Variables");
        c.fill(variables);
        const auto stored = readUserImpulse(variables);
        EXPECT_EQ(stored.kind, c.kind) << c.label;
        if (stored.kind == StoredUserImpulse::Kind::room)
        {
            EXPECT_EQ(stored.samples.name, "Hall.wav");
        }
    }

    // Storing and then removing a room leaves an earlier node byte for byte as it was.
    juce::ValueTree earlier("Variables");
    earlier.setProperty("sizeMenu", 3, nullptr);
    juce::MemoryOutputStream before, after;
    earlier.writeToStream(before);
    writeUserImpulse(earlier, samples);
    // Removal has to take the properties away, not blank them: an empty property would still be
    // written to the stream, and the two blocks would differ.
    removeUserImpulse(earlier);
    earlier.writeToStream(after);
    EXPECT_EQ(before.getMemoryBlock(), after.getMemoryBlock());
}
