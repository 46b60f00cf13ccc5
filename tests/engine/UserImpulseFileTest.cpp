#include "engine/ImpulseResampler.h"
#include "engine/UserImpulseFile.h"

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
// One folder a process, so copies of the test may run side by side; removed at exit.
struct ScratchFolder
{
    juce::File folder = juce::File::getSpecialLocation(juce::File::tempDirectory)
                            .getChildFile("tinderhall-user-impulse-" + juce::Uuid().toString());
    ScratchFolder() { folder.createDirectory(); }
    ~ScratchFolder() { folder.deleteRecursively(); }
};

juce::File scratchFolder()
{
    static const ScratchFolder scratch;
    return scratch.folder;
}

const char* extensionOf(Container container)
{
    switch (container)
    {
        case Container::wav:
        case Container::wavExtensible:
            return ".wav";
        case Container::flac:
            return ".flac";
        case Container::aiff:
        case Container::aifc:
        case Container::aifcLittle:
            return ".aif";
    }
    return ".aif";
}

juce::File writeFixture(const ImpulseFixture& fixture, const juce::String& stem)
{
    auto file = scratchFolder().getChildFile(stem + extensionOf(fixture.container));
    EXPECT_TRUE(writeBytes(file, impulseFileBytes(fixture)));
    return file;
}

double outputEnergy(const juce::AudioBuffer<float>& paths, int output)
{
    auto energy = [&](int ch)
    {
        double sum = 0.0;
        for (int i = 0; i < paths.getNumSamples(); ++i)
            sum += (double) paths.getSample(ch, i) * (double) paths.getSample(ch, i);
        return sum;
    };
    if (paths.getNumChannels() == 4)
        return energy(output) + energy(output + 2);
    return energy(std::min(output, paths.getNumChannels() - 1));
}

struct AcceptedCase
{
    const char* label;
    Container container;
    int channels;
    double rate;
    int bits;
    bool isFloat;
};

class AcceptedFile : public ::testing::TestWithParam<AcceptedCase>
{
};
} // namespace

// Every format keeps the file's samples bit for bit, drops the silent tail and
// brings the loudest output to the embedded rooms' level.
TEST_P(AcceptedFile, KeepsTheSamplesAndNormalises)
{
    const auto& c = GetParam();
#if ! TINDERHALL_READS_FLAC
    if (c.container == Container::flac)
        GTEST_SKIP() << "this build does not read FLAC";
#endif
    const int length = 700;
    const int silentTail = 37;
    const auto fixture = decayingImpulse(c.container, c.channels, c.rate, c.bits, c.isFloat, length, silentTail);
    const auto file = writeFixture(fixture, c.label);

    UserImpulse impulse;
    const auto result = loadUserImpulseFile(file, c.rate, impulse);
    ASSERT_TRUE(result.wasOk()) << result.getErrorMessage();

    const auto& original = impulse.original;
    EXPECT_EQ(original.name, file.getFileName());
    EXPECT_EQ(original.channels, c.channels);
    EXPECT_EQ(original.length, length);
    EXPECT_EQ(original.sampleRate, c.rate);
    EXPECT_EQ(original.isFloat, c.isFloat);
    EXPECT_EQ(original.bitsPerSample, c.isFloat ? 32 : c.bits);
    EXPECT_EQ(original.words, fixture.words);

    // The last frame at or above -120 dB of the peak ends the room; the fixture's
    // silent tail goes, and at a low bit depth some of the faint end before it.
    double peak = 0.0;
    for (int ch = 0; ch < c.channels; ++ch)
        for (int i = 0; i < length; ++i)
            peak = std::max(peak, (double) std::abs(original.sample(ch, i)));
    int lastAudible = 0;
    for (int ch = 0; ch < c.channels; ++ch)
        for (int i = 0; i < length; ++i)
            if ((double) std::abs(original.sample(ch, i)) >= peak * 1e-6)
                lastAudible = std::max(lastAudible, i);
    ASSERT_LE(lastAudible, length - silentTail - 1);
    ASSERT_EQ(impulse.sourceLength(), lastAudible + 1);
    ASSERT_EQ(impulse.normalised.getNumChannels(), c.channels);
    const auto gain = impulse.normalised.getSample(0, 0) / original.sample(0, 0);
    for (int ch = 0; ch < c.channels; ++ch)
        for (int i = 0; i < impulse.sourceLength(); i += 61)
            EXPECT_NEAR(impulse.normalised.getSample(ch, i), original.sample(ch, i) * gain, 1e-6f * std::abs(gain));
    const auto loudest = std::max(outputEnergy(impulse.normalised, 0), outputEnergy(impulse.normalised, 1));
    EXPECT_NEAR(std::sqrt(loudest), 0.125, 1e-6);

    // At its own rate the room is the normalised response itself.
    EXPECT_EQ(impulse.hostRate, c.rate);
    ASSERT_EQ(impulse.atHostRate.getNumSamples(), impulse.sourceLength());
    for (int ch = 0; ch < c.channels; ++ch)
        EXPECT_EQ(std::memcmp(impulse.atHostRate.getReadPointer(ch), impulse.normalised.getReadPointer(ch),
                              sizeof(float) * (size_t) impulse.sourceLength()),
                  0);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, AcceptedFile,
    ::testing::Values(AcceptedCase { "wav8_mono_8k", Container::wav, 1, 8000.0, 8, false },
                      AcceptedCase { "wav16_stereo_44k", Container::wav, 2, 44100.0, 16, false },
                      AcceptedCase { "wav24_true_stereo_48k", Container::wav, 4, 48000.0, 24, false },
                      AcceptedCase { "wav32_stereo_96k", Container::wav, 2, 96000.0, 32, false },
                      AcceptedCase { "wavfloat32_mono_768k", Container::wav, 1, 768000.0, 32, true },
                      AcceptedCase { "wavfloat64_stereo_48k", Container::wav, 2, 48000.0, 64, true },
                      AcceptedCase { "wavextfloat64_mono_8k", Container::wavExtensible, 1, 8000.0, 64, true },
                      AcceptedCase { "wavext24_true_stereo_96k", Container::wavExtensible, 4, 96000.0, 24, false },
                      AcceptedCase { "wavextfloat_stereo_44k", Container::wavExtensible, 2, 44100.0, 32, true },
                      AcceptedCase { "aiff8_mono_22k", Container::aiff, 1, 22050.0, 8, false },
                      AcceptedCase { "aiff16_stereo_48k", Container::aiff, 2, 48000.0, 16, false },
                      AcceptedCase { "aiff24_true_stereo_88k", Container::aiff, 4, 88200.0, 24, false },
                      AcceptedCase { "aiff32_mono_192k", Container::aiff, 1, 192000.0, 32, false },
                      AcceptedCase { "aifc16_stereo_32k", Container::aifc, 2, 32000.0, 16, false },
                      AcceptedCase { "aifcsowt24_stereo_48k", Container::aifcLittle, 2, 48000.0, 24, false },
                      AcceptedCase { "aifcfloat_true_stereo_48k", Container::aifc, 4, 48000.0, 32, true },
                      AcceptedCase { "flac16_stereo_44k", Container::flac, 2, 44100.0, 16, false },
                      AcceptedCase { "flac24_true_stereo_96k", Container::flac, 4, 96000.0, 24, false },
                      AcceptedCase { "flac24_mono_8k", Container::flac, 1, 8000.0, 24, false }),
    [](const auto& testCase)
    { return std::string(testCase.param.label); });

// The Windows and Linux builds link libFLAC; a build that lost it would only skip
// the FLAC rows above, and nobody would notice.
TEST(UserImpulseFile, WindowsAndLinuxBuildsReadFlac)
{
#if JUCE_WINDOWS || JUCE_LINUX
    EXPECT_TRUE(readsFlacFiles());
#else
    GTEST_SKIP() << "this platform's build does not link libFLAC yet";
#endif
}

// The loudest output, not the loudest channel, sets the level: in true stereo each
// output sums two paths; one or two channels are normalised as the embedded rooms.
TEST(UserImpulseFile, NormalisesTheLoudestOutput)
{
    struct Case
    {
        std::vector<float> pathPeaks; // a single impulse of this height per path
        double expectedGain;
    };
    const Case cases[] = {
        { { 0.5f }, 0.25 },
        { { 0.5f, 0.25f }, 0.25 },
        { { 0.25f, 0.5f }, 0.25 },
        { { 0.5f, 0.0f, 0.5f, 0.0f }, 0.125 / std::sqrt(0.5) },
        { { 0.1f, 0.4f, 0.3f, 0.3f }, 0.125 / 0.5 },
        { { 0.5f, 0.0f, 0.0f, 0.25f }, 0.25 },
    };
    for (const auto& c : cases)
    {
        const auto channels = (int) c.pathPeaks.size();
        ImpulseFixture fixture { Container::wav, channels, 48000.0, 32, true, 16, {} };
        for (auto peak : c.pathPeaks)
            for (int i = 0; i < fixture.length; ++i)
            {
                const float value = i == 3 ? peak : 0.0f;
                std::int32_t word;
                std::memcpy(&word, &value, sizeof word);
                fixture.words.push_back(word);
            }
        UserImpulse impulse;
        const auto result = loadUserImpulseFile(writeFixture(fixture, "paths"), 48000.0, impulse);
        ASSERT_TRUE(result.wasOk()) << result.getErrorMessage();
        ASSERT_EQ(impulse.sourceLength(), 4);
        for (int ch = 0; ch < channels; ++ch)
            EXPECT_NEAR(impulse.normalised.getSample(ch, 3), c.pathPeaks[(size_t) ch] * c.expectedGain, 1e-6)
                << channels << " channels, path " << ch;
    }
}

// Another host rate gets the normalised response through the embedded rooms'
// resampler, at the rule's length; a rate of 0 asks for no conversion.
TEST(UserImpulseFile, ConvertsToTheHostRate)
{
    const struct
    {
        double fileRate, hostRate;
    } cases[] = { { 44100.0, 48000.0 }, { 96000.0, 44100.0 }, { 8000.0, 192000.0 }, { 768000.0, 48000.0 }, { 48000.0, 0.0 } };
    for (const auto& c : cases)
    {
        const auto fixture = decayingImpulse(Container::wav, 2, c.fileRate, 24, false, 3000);
        UserImpulse impulse;
        ASSERT_TRUE(loadUserImpulseFile(writeFixture(fixture, "rate"), c.hostRate, impulse).wasOk());
        EXPECT_EQ(impulse.hostRate, c.hostRate);
        EXPECT_EQ(impulse.sourceLength(), 3000);
        if (c.hostRate == 0.0)
        {
            EXPECT_EQ(impulse.atHostRate.getNumSamples(), 0);
            continue;
        }
        const auto expected = ImpulseResampler::convert(impulse.normalised, c.fileRate, c.hostRate);
        ASSERT_EQ(impulse.atHostRate.getNumSamples(), resampledLength(impulse.sourceLength(), c.fileRate, c.hostRate));
        ASSERT_EQ(impulse.atHostRate.getNumSamples(), expected.getNumSamples());
        for (int ch = 0; ch < 2; ++ch)
            EXPECT_EQ(std::memcmp(impulse.atHostRate.getReadPointer(ch), expected.getReadPointer(ch),
                                  sizeof(float) * (size_t) expected.getNumSamples()),
                      0);
    }
}

namespace
{
ImpulseFixture floatFile(std::vector<float> values)
{
    ImpulseFixture fixture { Container::wav, 1, 48000.0, 32, true, (int) values.size(), {} };
    for (auto v : values)
    {
        std::int32_t word;
        std::memcpy(&word, &v, sizeof word);
        fixture.words.push_back(word);
    }
    return fixture;
}

std::vector<std::uint8_t> withDataSize(std::vector<std::uint8_t> wav, std::uint32_t dataBytes)
{
    // The data chunk's size field follows its name, after the 16-byte fmt body.
    const auto at = 12 + 8 + 16 + 4;
    for (int i = 0; i < 4; ++i)
        wav[(size_t) at + (size_t) i] = (std::uint8_t)(dataBytes >> (8 * i));
    return wav;
}

std::vector<std::uint8_t> cutShort(std::vector<std::uint8_t> bytes, size_t dropped)
{
    bytes.resize(bytes.size() - dropped);
    return bytes;
}
} // namespace

// Every file the loader cannot use is refused with its name and the reason, and
// the room loaded before stays as it was.
TEST(UserImpulseFile, RefusesWhatItCannotUse)
{
    const auto mono16 = decayingImpulse(Container::wav, 1, 48000.0, 16, false, 400);
    const auto tooLongHeader = withDataSize(wavBytes(decayingImpulse(Container::wav, 1, 8000.0, 16, false, 4)),
                                            (std::uint32_t)(8000 * 21 * 2));
    const auto nan = std::numeric_limits<float>::quiet_NaN();
    const auto inf = std::numeric_limits<float>::infinity();

    struct Case
    {
        const char* fileName;
        std::function<std::vector<std::uint8_t>()> bytes; // empty function: make no file
        const char* reason;
    };
    const std::vector<Case> cases = {
        { "notes.wav", []
          { std::vector<std::uint8_t> t; putText(t, "just some text, not audio"); return t; },
          "not a WAV" },
        { "empty.wav", []
          { return std::vector<std::uint8_t>(); },
          "not a WAV" },
        { "cut64.wav", []
          { return cutShort(wavBytes(decayingImpulse(Container::wav, 2, 48000.0, 64, true, 50)), 9); },
          "truncated" },
        { "bad-fmt.wav", [&]
          { auto b = wavBytes(mono16); b[20] = 0x77; b[21] = 0x77; return b; },
          "not a WAV" },
        { "cut-header.wav", [&]
          { auto b = wavBytes(mono16); b.resize(30); return b; },
          "not a WAV" },
        { "cut.wav", [&]
          { return cutShort(wavBytes(mono16), 101); },
          "truncated" },
        { "cut.aif", []
          { return cutShort(aiffBytes(decayingImpulse(Container::aiff, 2, 44100.0, 24, false, 300)), 50); },
          "truncated" },
#if TINDERHALL_READS_FLAC
        { "cut.flac", []
          { return cutShort(flacBytes(decayingImpulse(Container::flac, 2, 48000.0, 24, false, 20000)), 3000); },
          "truncated" },
#else
        { "room.flac", []
          { std::vector<std::uint8_t> t; putText(t, "fLaC and then anything"); return t; },
          "a FLAC file, which this build does not read" },
#endif
        { "no-frames.wav", []
          { return wavBytes(ImpulseFixture { Container::wav, 2, 48000.0, 16, false, 0, {} }); },
          "holds no audio" },
        { "long.wav", [&]
          { return tooLongHeader; },
          "at most 20 s" },
        { "three.wav", []
          { return wavBytes(decayingImpulse(Container::wav, 3, 48000.0, 16, false, 100)); },
          "has 3 channels" },
        { "five.aif", []
          { return aiffBytes(decayingImpulse(Container::aiff, 5, 48000.0, 16, false, 100)); },
          "has 5 channels" },
        { "slow.wav", []
          { return wavBytes(decayingImpulse(Container::wav, 1, 7999.0, 16, false, 100)); },
          "outside 8 to 768 kHz" },
        { "fast.wav", []
          { return wavBytes(decayingImpulse(Container::wav, 2, 800000.0, 16, false, 100)); },
          "outside 8 to 768 kHz" },
        { "nan.wav", [&]
          { return wavBytes(floatFile({ 0.5f, nan, 0.1f })); },
          "not numbers or are infinite" },
        { "inf.wav", [&]
          { return wavBytes(floatFile({ 0.5f, 0.2f, -inf })); },
          "not numbers or are infinite" },
        { "zeros.wav", []
          { return wavBytes(floatFile({ 0.0f, 0.0f, 0.0f, -0.0f })); },
          "is silent" },
        { "faint.wav", []
          { return wavBytes(floatFile({ 0.0f, 9e-7f, -5e-7f })); },
          "is silent" },
        { "folder.wav", nullptr, "is a folder" },
        { "vanished.wav", nullptr, "not there" },
    };

    const auto before = decayingImpulse(Container::wav, 2, 48000.0, 24, false, 500);
    UserImpulse heard;
    ASSERT_TRUE(loadUserImpulseFile(writeFixture(before, "heard"), 48000.0, heard).wasOk());

    for (const auto& c : cases)
    {
        auto file = scratchFolder().getChildFile(c.fileName);
        file.deleteRecursively();
        if (c.bytes)
        {
            ASSERT_TRUE(writeBytes(file, c.bytes())) << c.fileName;
        }
        else if (juce::String(c.fileName).startsWith("folder"))
        {
            ASSERT_TRUE(file.createDirectory().wasOk());
        }

        auto impulse = heard;
        const auto result = loadUserImpulseFile(file, 48000.0, impulse);
        ASSERT_TRUE(result.failed()) << c.fileName;
        const auto message = result.getErrorMessage();
        EXPECT_TRUE(message.startsWith(juce::String("\"") + c.fileName + "\" cannot be used: ")) << message;
        EXPECT_TRUE(message.contains(c.reason)) << c.fileName << ": " << message;
        EXPECT_EQ(impulse.original.words, heard.original.words) << c.fileName;
        EXPECT_EQ(impulse.original.name, heard.original.name) << c.fileName;
        EXPECT_EQ(impulse.atHostRate.getNumSamples(), heard.atHostRate.getNumSamples()) << c.fileName;
        file.deleteRecursively();
    }
}

// 20 s at the file's own rate is the limit; "long.wav" above shows a longer header is
// refused before its samples are read (it holds four frames, so reading would have
// found it truncated instead).
TEST(UserImpulseFile, JudgesTheLengthAtTheFilesRate)
{
    const struct
    {
        double rate;
        std::uint32_t frames;
        bool accepted;
    } cases[] = { { 8000.0, 160000, true }, { 8000.0, 160001, false }, { 96000.0, 1920000, true }, { 96000.0, 1920001, false } };
    for (const auto& c : cases)
    {
        ImpulseFixture fixture { Container::wav, 1, c.rate, 8, false, (int) c.frames, {} };
        fixture.words.assign(c.frames, 0);
        fixture.words[0] = 100;
        UserImpulse impulse;
        const auto result = loadUserImpulseFile(writeFixture(fixture, "length"), c.rate, impulse);
        EXPECT_EQ(result.wasOk(), c.accepted) << c.frames << " frames at " << c.rate << ": " << result.getErrorMessage();
    }
}
