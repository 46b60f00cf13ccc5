// Runs the built tinderhall-render program as a user would.
#include "plugin/PluginProcessor.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

// A cross-built renderer runs through the emulator the build names (no binfmt handler).
#ifndef TINDERHALL_RENDER_LAUNCHER
#define TINDERHALL_RENDER_LAUNCHER ""
#endif

namespace
{
juce::StringArray rendererCommand()
{
    auto command = juce::StringArray::fromTokens(TINDERHALL_RENDER_LAUNCHER, false);
    command.removeEmptyStrings();
    command.add(TINDERHALL_RENDER_BINARY);
    return command;
}

struct Result
{
    int exitCode;
    juce::String output;
};

Result runRenderer(const juce::StringArray& arguments)
{
    auto command = rendererCommand();
    command.addArray(arguments);
    juce::ChildProcess process;
    if (! process.start(command))
        return { -1, "could not start " TINDERHALL_RENDER_BINARY };
    auto text = process.readAllProcessOutput();
    process.waitForProcessToFinish(60000);
    return { (int) process.getExitCode(), text };
}

struct Audio
{
    int rate = 48000;
    std::vector<std::vector<float>> channels;

    int frames() const { return channels.empty() ? 0 : (int) channels[0].size(); }
};

void writeAudio(const juce::File& file, const Audio& audio, int format)
{
    SF_INFO info {};
    info.samplerate = audio.rate;
    info.channels = (int) audio.channels.size();
    info.format = format;
    auto* sound = sf_open(file.getFullPathName().toRawUTF8(), SFM_WRITE, &info);
    ASSERT_NE(sound, nullptr) << sf_strerror(nullptr);
    std::vector<float> frames((size_t) audio.frames() * audio.channels.size());
    for (int i = 0; i < audio.frames(); ++i)
        for (size_t c = 0; c < audio.channels.size(); ++c)
            frames[(size_t) i * audio.channels.size() + c] = audio.channels[c][(size_t) i];
    EXPECT_EQ(sf_writef_float(sound, frames.data(), audio.frames()), audio.frames());
    sf_close(sound);
}

struct ReadBack
{
    SF_INFO info {};
    Audio audio;
};

ReadBack readAudio(const juce::File& file)
{
    ReadBack result;
    auto* sound = sf_open(file.getFullPathName().toRawUTF8(), SFM_READ, &result.info);
    if (sound == nullptr)
        return result;
    std::vector<float> frames((size_t) (result.info.frames * result.info.channels));
    sf_readf_float(sound, frames.data(), result.info.frames);
    sf_close(sound);
    result.audio.rate = result.info.samplerate;
    result.audio.channels.assign((size_t) result.info.channels, std::vector<float>((size_t) result.info.frames));
    for (sf_count_t i = 0; i < result.info.frames; ++i)
        for (int c = 0; c < result.info.channels; ++c)
            result.audio.channels[(size_t) c][(size_t) i] = frames[(size_t) (i * result.info.channels + c)];
    return result;
}

Audio noise(int channels, int frames, int rate, juce::int64 seed)
{
    juce::Random random(seed);
    Audio audio;
    audio.rate = rate;
    audio.channels.assign((size_t) channels, std::vector<float>((size_t) frames));
    for (auto& channel : audio.channels)
        for (auto& sample : channel)
            sample = 0.5f * (random.nextFloat() * 2.0f - 1.0f);
    return audio;
}

int tailFrames(int rate)
{
    return (int) std::ceil(PluginProcessor().getTailLengthSeconds() * rate);
}

class RenderTool : public ::testing::Test
{
protected:
    void SetUp() override
    {
        directory = juce::File::getSpecialLocation(juce::File::tempDirectory).getNonexistentChildFile("tinderhall-render-test", "");
        ASSERT_TRUE(directory.createDirectory());
    }

    void TearDown() override { directory.deleteRecursively(); }

    juce::File file(const char* name) const { return directory.getChildFile(name); }

    // Hidden files included: a left-over temporary output would be one.
    juce::String filesInDirectory() const
    {
        juce::StringArray names;
        for (const auto& entry : juce::RangedDirectoryIterator(directory, false, "*", juce::File::findFilesAndDirectories))
            names.add(entry.getFile().getFileName());
        names.sort(false);
        return names.joinIntoString(", ");
    }

    juce::File directory;
};
} // namespace

TEST_F(RenderTool, DryRoundTripIsExactAndEndsWithSilentTail)
{
    const auto input = noise(2, 13000, 44100, 1);
    writeAudio(file("in.wav"), input, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    const auto written = readAudio(file("in.wav")).audio; // the 24-bit values the renderer sees

    const auto result = runRenderer({ "--mix", "0", "--Output=0dB", file("in.wav").getFullPathName(), file("out.wav").getFullPathName() });
    ASSERT_EQ(result.exitCode, 0) << result.output;
    // Not on a terminal: no progress bar, only the one summary line.
    EXPECT_TRUE(result.output.startsWith("Wrote ")) << result.output;
    EXPECT_EQ(juce::StringArray::fromLines(result.output.trimEnd()).size(), 1) << result.output;

    const auto out = readAudio(file("out.wav"));
    EXPECT_EQ(out.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    EXPECT_EQ(out.info.samplerate, 44100);
    ASSERT_EQ(out.info.channels, 2);
    ASSERT_EQ(out.audio.frames(), 13000 + tailFrames(44100));
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < out.audio.frames(); ++i)
            ASSERT_EQ(out.audio.channels[(size_t) c][(size_t) i], i < 13000 ? written.channels[(size_t) c][(size_t) i] : 0.0f)
                << "channel " << c << " frame " << i;
    EXPECT_EQ(filesInDirectory(), "in.wav, out.wav") << "no temporary files left";
}

TEST_F(RenderTool, MonoFlacSoundsLikeTheProcessorOffline)
{
    Audio input = noise(1, 6000, 48000, 2);
    for (int i = 3000; i < 6000; ++i)
        input.channels[0][(size_t) i] = 0.0f;
    input.channels[0][3000] = 0.9f;
    writeAudio(file("in.flac"), input, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    const auto written = readAudio(file("in.flac")).audio;

    const auto result = runRenderer({ "--mixID", "100", "--irChoiceID", "12", "--decay", "60", "--dirt", "25%",
                                      "--pre-delay", "5", "--lpf", "9000", file("in.flac").getFullPathName(),
                                      file("out.wav").getFullPathName() });
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_TRUE(result.output.contains("Small 1")) << result.output;

    // The same settings through the processor in this process, the way a host renders offline.
    PluginProcessor processor;
    const std::pair<const char*, float> settings[] = {
        { OrvexParameters::mixID, 100.0f },
        { OrvexParameters::irChoiceID, 12.0f },
        { OrvexParameters::decayID, 60.0f },
        { OrvexParameters::saturationID, 10.0f },
        { OrvexParameters::preDelayID, 5.0f },
        { OrvexParameters::lpID, 9000.0f },
    };
    for (const auto& [id, value] : settings)
        *dynamic_cast<juce::AudioParameterFloat*>(processor.getTreeState().getParameter(id)) = value;
    processor.setNonRealtime(true);
    processor.prepareToPlay(48000.0, 512);

    const auto total = 6000 + tailFrames(48000);
    juce::AudioBuffer<float> expected(2, total);
    expected.clear();
    for (int c = 0; c < 2; ++c)
        expected.copyFrom(c, 0, written.channels[0].data(), 6000);
    juce::MidiBuffer midi;
    for (int start = 0; start < total; start += 512)
    {
        juce::AudioBuffer<float> view(expected.getArrayOfWritePointers(), 2, start, std::min(512, total - start));
        processor.processBlock(view, midi);
    }

    const auto out = readAudio(file("out.wav"));
    ASSERT_EQ(out.info.channels, 2);
    ASSERT_EQ(out.audio.frames(), total);
    float loudest = 0.0f;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < total; ++i)
        {
            const auto want = juce::jlimit(-1.0f, 1.0f, expected.getSample(c, i));
            loudest = std::max(loudest, std::abs(want));
            ASSERT_NEAR(out.audio.channels[(size_t) c][(size_t) i], want, 2.0e-6f) << "channel " << c << " frame " << i;
        }
    EXPECT_GT(loudest, 0.05f);
}

TEST_F(RenderTool, RefusesWithoutWritingAnything)
{
    writeAudio(file("in.wav"), noise(2, 2000, 48000, 3), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // Bad samples after the first block, so rendering has begun when they come.
    const auto withSample = [&](const char* name, int channels, int channel, int frame, double value, int format) -> juce::String
    {
        auto audio = noise(channels, 2000, 48000, 5);
        audio.channels[(size_t) channel][(size_t) frame] = (float) value;
        writeAudio(file(name), audio, format);
        if (std::isfinite(value) && (format & SF_FORMAT_SUBMASK) == SF_FORMAT_DOUBLE)
        {
            // Finite in the file but beyond the float range: written as a double by hand.
            SF_INFO info {};
            auto* sound = sf_open(file(name).getFullPathName().toRawUTF8(), SFM_RDWR, &info);
            EXPECT_NE(sound, nullptr) << sf_strerror(nullptr);
            if (sound == nullptr)
                return {};
            sf_seek(sound, frame, SEEK_SET);
            std::vector<double> frameValues((size_t) channels, 0.0);
            frameValues[(size_t) channel] = value;
            sf_writef_double(sound, frameValues.data(), 1);
            sf_close(sound);
        }
        return file(name).getFullPathName();
    };
    const auto floatWav = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    const auto nanRight = withSample("nan.wav", 2, 1, 1000, std::nan(""), floatWav);
    const auto infLeft = withSample("inf.wav", 2, 0, 700, HUGE_VAL, floatWav);
    const auto minusInfMono = withSample("mono.wav", 1, 0, 1999, -HUGE_VAL, floatWav);
    const auto hugeDouble = withSample("huge.wav", 2, 0, 600, 1.0e300, SF_FORMAT_WAV | SF_FORMAT_DOUBLE);
    auto slow = noise(2, 2000, 4000, 6);
    writeAudio(file("4k.wav"), slow, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    slow.rate = 1000000;
    writeAudio(file("1M.wav"), slow, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    writeAudio(file("surround.wav"), noise(3, 2000, 48000, 4), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    file("text.wav").replaceWithText("not audio");
    file("existing.wav").replaceWithText("keep me");
    file("folder.wav").createDirectory();
    const auto in = file("in.wav").getFullPathName();
    const auto out = file("out.wav").getFullPathName();

    struct Case
    {
        juce::StringArray arguments;
        int exitCode;
        const char* message;
    };
    const Case cases[] = {
        { { "--foo", "1", in, out }, 2, "unknown parameter --foo" },
        { { "--mix", "101", in, out }, 2, "Mix: 101 is out of range (0.0 to 100.0 %)" },
        { { "--gainID", "-31", in, out }, 2, "Input: -31 is out of range" },
        { { "--dirt", "120%", in, out }, 2, "Dirt: 120% is out of range (0.0 to 100.0 %)" },
        { { "--decay", "lots", in, out }, 2, "'lots' is not a number" },
        { { "--hpf", "100 kHz", in, out }, 2, "is not a number" },
        { { "--type", "Cathedral", in, out }, 2, "'Cathedral' is neither a type name" },
        { { "--type", "16", in, out }, 2, "nor a number from 0 to 15" },
        { { "--mix", "20", "--mixID", "30", in, out }, 2, "Mix is set more than once" },
        { { in, out, "--mix" }, 2, "--mix needs a value" },
        { { in }, 2, "expected an input file and an output file" },
        { { in, out, in }, 2, "too many file names" },
        { { file("missing.wav").getFullPathName(), out }, 1, "cannot read" },
        { { file("text.wav").getFullPathName(), out }, 1, "cannot read" },
        { { file("surround.wav").getFullPathName(), out }, 1, "has 3 channels" },
        { { nanRight, out }, 1, "nan.wav', channel 2 (right): frame 1000 (0.02 s) is NaN; only finite samples can be rendered" },
        { { infLeft, out }, 1, "inf.wav', channel 1 (left): frame 700 (0.01 s) is +inf" },
        { { minusInfMono, out }, 1, "mono.wav', channel 1: frame 1999 (0.04 s) is -inf" },
        { { hugeDouble, out }, 1, "huge.wav', channel 1 (left): frame 600 (0.01 s) is +inf" },
        { { file("4k.wav").getFullPathName(), out }, 1, "4k.wav' is at 4000 Hz; the reverb runs at 8000 to 768000 Hz" },
        { { file("1M.wav").getFullPathName(), out }, 1, "1M.wav' is at 1000000 Hz; the reverb runs at 8000 to 768000 Hz" },
        { { in, file("no/such/dir/out.wav").getFullPathName() }, 1, "cannot write" },
        { { in, file("folder.wav").getFullPathName() }, 1, "cannot write" },
        { { file("missing.wav").getFullPathName(), file("existing.wav").getFullPathName() }, 1, "cannot read" },
    };

    const auto before = filesInDirectory();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.arguments.joinIntoString(" "));
        const auto result = runRenderer(c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
        EXPECT_TRUE(result.output.contains(c.message)) << result.output;
        EXPECT_EQ(filesInDirectory(), before) << "nothing written, nothing left behind";
    }
    EXPECT_EQ(file("existing.wav").loadFileAsString(), "keep me");
    EXPECT_TRUE(file("folder.wav").isDirectory());
}

TEST_F(RenderTool, HelpListsEveryParameter)
{
    const auto result = runRenderer({ "--help" });
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(result.output.contains("Usage: tinderhall-render"));
    for (const auto* id : { "gainID", "outputID", "mixID", "preDelayID", "decayID", "lpID", "hpID", "saturationID", "irChoiceID", "dirtChoiceID" })
        EXPECT_TRUE(result.output.contains(juce::String("--") + id)) << id;
    EXPECT_TRUE(result.output.contains("Large 4"));
}

TEST_F(RenderTool, TooLargeForRiffIsWrittenAsRf64)
{
    // At the lowest rate the tail is short; the audio data is frames x 2 channels x 3 bytes.
    const auto input = noise(2, 3000, 8000, 7);
    writeAudio(file("in.wav"), input, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    const auto dataBytes = (juce::int64)(3000 + tailFrames(8000)) * 6;

    struct Case
    {
        juce::int64 limit;
        int format;
    };
    std::vector<float> firstLeft;
    for (const auto& c : { Case { dataBytes, SF_FORMAT_WAV }, Case { dataBytes - 1, SF_FORMAT_RF64 } })
    {
        SCOPED_TRACE(c.limit);
        ::setenv("TINDERHALL_RENDER_RIFF_LIMIT", juce::String(c.limit).toRawUTF8(), 1);
        const auto result = runRenderer({ "--mix", "30", file("in.wav").getFullPathName(), file("out.wav").getFullPathName() });
        ::unsetenv("TINDERHALL_RENDER_RIFF_LIMIT");
        ASSERT_EQ(result.exitCode, 0) << result.output;
        const bool rf64 = c.format == SF_FORMAT_RF64;
        EXPECT_EQ(result.output.contains("note: the output is too large for a RIFF WAV"), rf64) << result.output;
        EXPECT_EQ(result.output.contains("24-bit stereo RF64 WAV at 8000 Hz"), rf64) << result.output;

        const auto out = readAudio(file("out.wav"));
        EXPECT_EQ(out.info.format, c.format | SF_FORMAT_PCM_24);
        EXPECT_EQ(out.info.samplerate, 8000);
        ASSERT_EQ(out.audio.frames(), 3000 + tailFrames(8000));
        // libsndfile's headers: 44 bytes for WAV; RF64 adds a ds64 chunk and an extensible format chunk.
        EXPECT_EQ(file("out.wav").getSize(), dataBytes + (rf64 ? 104 : 44)) << "headers and audio, nothing more";
        if (firstLeft.empty())
            firstLeft = out.audio.channels[0];
        else
            EXPECT_TRUE(out.audio.channels[0] == firstLeft) << "the same audio in either container";
    }

    ::setenv("TINDERHALL_RENDER_RIFF_LIMIT", "lots", 1);
    const auto result = runRenderer({ file("in.wav").getFullPathName(), file("bad.wav").getFullPathName() });
    ::unsetenv("TINDERHALL_RENDER_RIFF_LIMIT");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.output.contains("TINDERHALL_RENDER_RIFF_LIMIT must be a number of bytes")) << result.output;
    EXPECT_FALSE(file("bad.wav").exists());
}

TEST_F(RenderTool, ProgressBarOnATerminal)
{
    writeAudio(file("in.wav"), noise(2, 48000, 48000, 8), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const auto in = file("in.wav").getFullPathName().toStdString();
    const auto out = file("out.wav").getFullPathName().toStdString();

    // The renderer's stdout and stderr on a pseudo-terminal, as in an interactive shell.
    std::vector<std::string> words;
    for (const auto& word : rendererCommand())
        words.push_back(word.toStdString());
    for (const auto* word : { "--mix", "40", in.c_str(), out.c_str() })
        words.emplace_back(word);
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    int terminal = -1;
    const auto child = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    std::string screen;
    char chunk[4096];
    for (;;)
    {
        const auto n = ::read(terminal, chunk, sizeof(chunk));
        if (n <= 0)
            break; // EIO once the child has closed the terminal
        screen.append(chunk, (size_t) n);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(terminal);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;

    EXPECT_NE(screen.find("\r[------------------------------]   0%  0:00 elapsed"), std::string::npos) << screen;
    const auto done = screen.find("\r[##############################] 100%  ");
    ASSERT_NE(done, std::string::npos) << screen;
    const auto line = screen.substr(done + 1, screen.find('\n', done) - done - 1);
    EXPECT_TRUE(line.find(" elapsed  ") != std::string::npos && line.find("x real time") != std::string::npos) << line;
    EXPECT_NE(screen.find("Wrote "), std::string::npos) << screen;
    EXPECT_TRUE(file("out.wav").existsAsFile());
}
