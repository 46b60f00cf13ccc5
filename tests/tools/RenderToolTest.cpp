// Runs the built tinderhall-render program as a user would.
#include "../../tools/render/TailEnd.h"
#include "engine/ImpulseCatalogue.h"
#include "engine/UserImpulseFile.h"
#include "plugin/PluginProcessor.h"

#include <gtest/gtest.h>
#include <juce_dsp/juce_dsp.h>
#include <pty.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <tuple>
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
        // One folder a process: two copies of this program may run at once.
        directory = juce::File::getSpecialLocation(juce::File::tempDirectory)
                        .getNonexistentChildFile("tinderhall-render-test-" + juce::String((int) ::getpid()), "");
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

    // Every entry with its kind, permissions and bytes: what a refused render must not change.
    juce::String snapshot() const
    {
        juce::StringArray entries;
        for (const auto& entry : juce::RangedDirectoryIterator(directory, false, "*", juce::File::findFilesAndDirectories))
        {
            const auto path = entry.getFile().getFullPathName();
            struct stat info
            {};
            ::lstat(path.toRawUTF8(), &info);
            juce::String line = entry.getFile().getFileName() + " " + juce::String::toHexString((int) info.st_mode);
            if (S_ISREG(info.st_mode))
            {
                juce::MemoryBlock bytes;
                entry.getFile().loadFileAsData(bytes);
                line << " " << juce::String::toHexString((juce::int64) std::hash<std::string>()(bytes.toString().toStdString()));
            }
            entries.add(line);
        }
        entries.sort(false);
        return entries.joinIntoString("\n");
    }

    juce::File directory;
};
} // namespace

TEST_F(RenderTool, DryRoundTripIsExactAndEndsWithSilentTail)
{
    const auto input = noise(2, 13000, 44100, 1);
    writeAudio(file("in.wav"), input, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    const auto written = readAudio(file("in.wav")).audio; // the 24-bit values the renderer sees

    const auto result = runRenderer({ "--mix", "0", "--Output=0dB", "--tail", "full", file("in.wav").getFullPathName(), file("out.wav").getFullPathName() });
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
                                      "--pre-delay", "5", "--lpf", "9000", "--tail", "full", file("in.flac").getFullPathName(),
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

    writeAudio(file("empty.wav"), noise(2, 0, 48000, 9), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    writeAudio(file("44k.wav"), noise(2, 2000, 44100, 10), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    file("read-only.wav").replaceWithText("keep me too");
    ::chmod(file("read-only.wav").getFullPathName().toRawUTF8(), 0444);
    ::symlink(file("in.wav").getFullPathName().toRawUTF8(), file("link.wav").getFullPathName().toRawUTF8());
    ::link(file("in.wav").getFullPathName().toRawUTF8(), file("hard.wav").getFullPathName().toRawUTF8());
    ::mkfifo(file("pipe.wav").getFullPathName().toRawUTF8(), 0644);
    const auto at = [&](const char* name)
    { return file(name).getFullPathName(); };

    struct Case
    {
        juce::StringArray arguments;
        int exitCode;
        const char* message;
    };
    // Bad command lines: the reason, then one usage line.
    const Case usageErrors[] = {
        { { "--foo", "1", in, out }, 2, "unknown option --foo" },
        { { "--mix", "101", in, out }, 2, "Mix: 101 is out of range (0.0 to 100.0 %)" },
        { { "--gainID", "-31", in, out }, 2, "Input: -31 is out of range" },
        { { "--dirt", "120%", in, out }, 2, "Dirt: 120% is out of range (0.0 to 100.0 %)" },
        { { "--decay", "lots", in, out }, 2, "'lots' is not a number" },
        { { "--hpf", "100 kHz", in, out }, 2, "HPF: 100 kHz is out of range (20.0 to 500.0 Hz)" },
        { { "--type", "Cathedral", in, out }, 2, "'Cathedral' is neither a type name" },
        { { "--type", "16", in, out }, 2, "nor a number from 0 to 15" },
        { { "--mix", "20", "--mixID", "30", in, out }, 2, "Mix is set more than once" },
        { { in, out, "--mix" }, 2, "--mix needs a value" },
        { { in }, 2, "expected an input file and an output file" },
        { { in, out, in }, 2, "expected an input file and an output file, not 3 file names: '" },
        { { "--lpf", "8ms", in, out }, 2, "LPF: 'ms' is not a unit of LPF (Hz or kHz)" },
        { { "--mix", "40dB", in, out }, 2, "Mix: 'dB' is not a unit of Mix (%)" },
        { { "--pre-delay", "20 parsecs", in, out }, 2, "Pre-Delay: '20 parsecs' is not a number followed by a unit (ms or s)" },
        { { "--type", "3 dB", in, out }, 2, "'3 dB' is neither a type name" },
        { { "--output", "out.wav", in }, 2, "Output: 'out.wav' is not a number; 'out.wav' looks like a file name: --output sets the Output parameter" },
        { { "-m", "20", in, out }, 2, "unknown option -m: options are written with two hyphens" },
        { { "--bits", "12", in, out }, 2, "--bits takes 16, 24 or 32f" },
        { { "--bits", "16", in, at("out.ogg") }, 2, "--bits does not apply to Ogg Vorbis, a lossy format" },
        { { "--tail", "2kHz", in, out }, 2, "--tail takes auto, full or a length from 0 to 3600 s" },
        { { "--tail", "-1", in, out }, 2, "--tail takes auto, full" },
        { { "--tail", "1", "--tail=full", in, out }, 2, "--tail is given more than once" },
    };
    // Files refused before rendering, and failures while rendering: no usage line.
    const Case refusals[] = {
        { { file("missing.wav").getFullPathName(), out }, 2, "missing.wav': no such file" },
        { { file("text.wav").getFullPathName(), out }, 2, "text.wav' is not in a supported audio format" },
        { { file("surround.wav").getFullPathName(), out }, 2, "has 3 channels" },
        { { nanRight, out }, 1, "nan.wav', channel 2 (right): frame 1000 (0.02 s) is NaN; only finite samples can be rendered" },
        { { infLeft, out }, 1, "inf.wav', channel 1 (left): frame 700 (0.01 s) is +inf" },
        { { minusInfMono, out }, 1, "mono.wav', channel 1: frame 1999 (0.04 s) is -inf" },
        { { hugeDouble, out }, 1, "huge.wav', channel 1 (left): frame 600 (0.01 s) is +inf" },
        { { file("4k.wav").getFullPathName(), out }, 2, "4k.wav' is at 4000 Hz; the reverb runs at 8000 to 768000 Hz" },
        { { file("1M.wav").getFullPathName(), out }, 2, "1M.wav' is at 1000000 Hz; the reverb runs at 8000 to 768000 Hz" },
        { { in, file("no/such/dir/out.wav").getFullPathName() }, 2, "/no/such/dir' does not exist" },
        { { in, file("folder.wav").getFullPathName() }, 2, "folder.wav' is a folder; name the output file" },
        { { file("missing.wav").getFullPathName(), file("existing.wav").getFullPathName() }, 2, "missing.wav': no such file" },
        { { in, in }, 2, "in.wav' is the input file: writing it would destroy the input" },
        { { in, at("link.wav") }, 2, "link.wav' is the input file '" },
        { { at("hard.wav"), in }, 2, "in.wav' is the input file '" },
        { { in, at("read-only.wav") }, 2, "read-only.wav' is read-only; --force replaces it" },
        { { in, "/dev/null" }, 2, "'/dev/null' is a device: the renderer writes regular files only and never replaces one" },
        { { in, at("pipe.wav") }, 2, "pipe.wav' is a pipe: the renderer writes regular files only" },
        { { in, "-" }, 2, "'-': the renderer writes files, not standard output" },
        { { "-", out }, 2, "'-': the renderer reads files, not standard input" },
        { { at("folder.wav"), out }, 2, "folder.wav' is a folder, not an audio file" },
        { { at("empty.wav"), out }, 2, "empty.wav' has no frames: there is nothing to render" },
        { { in, at("out.mp3") }, 2, "out.mp3': unknown output format '.mp3'; the renderer writes '.wav', '.flac', '.aif', '.aiff'" },
        { { in, at("out") }, 2, "out': no extension to choose the format by" },
        { { "--bits", "32f", in, at("out.flac") }, 2, "out.flac': FLAC holds 16 or 24 bits, not 32-bit float" },
        { { at("44k.wav"), at("out.opus") }, 2, "out.opus': stereo Ogg Opus cannot be written at 44100 Hz" },
    };

    const auto before = snapshot();
    const auto check = [&](const Case& c, bool usageLine)
    {
        SCOPED_TRACE(c.arguments.joinIntoString(" "));
        const auto result = runRenderer(c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
        EXPECT_TRUE(result.output.contains(c.message)) << result.output;
        EXPECT_EQ(result.output.contains("Usage: tinderhall-render ["), usageLine) << result.output;
        EXPECT_EQ(juce::StringArray::fromLines(result.output.trimEnd()).size(), usageLine ? 2 : 1) << result.output;
        EXPECT_EQ(snapshot(), before) << "nothing written, nothing changed, nothing left behind";
    };
    for (const auto& c : usageErrors)
        check(c, true);
    for (const auto& c : refusals)
        check(c, false);
    EXPECT_EQ(file("existing.wav").loadFileAsString(), "keep me");
    EXPECT_TRUE(file("folder.wav").isDirectory());
    struct stat null
    {};
    EXPECT_TRUE(::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode)) << "the device stays a device";
}

TEST_F(RenderTool, WritesTheFormatTheNameAsksFor)
{
    // Half-scale noise, so no format clips; the float input is the reference.
    writeAudio(file("in.wav"), noise(2, 2400, 48000, 12), SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    writeAudio(file("float.wav"), noise(2, 2400, 48000, 12), SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    // Each input rendered to float once: what every other format must hold.
    std::map<juce::String, Audio> references;
    for (const auto* name : { "in.wav", "float.wav" })
    {
        const auto reference = directory.getChildFile("reference").getNonexistentChildFile(name, ".wav");
        reference.getParentDirectory().createDirectory();
        const auto result = runRenderer({ "--tail", "0.2", "--bits", "32f", file(name).getFullPathName(), reference.getFullPathName() });
        ASSERT_EQ(result.exitCode, 0) << result.output;
        const auto read = readAudio(reference);
        ASSERT_EQ(read.info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        ASSERT_EQ(read.audio.frames(), 2400 + 9600);
        references[name] = read.audio;
    }

    struct Case
    {
        const char* input;
        const char* output;
        const char* bits; // null: the default
        int format;
        const char* name;
        float tolerance; // against the float render; lossy formats are only read back
    };
    const Case cases[] = {
        { "in.wav", "out.wav", nullptr, SF_FORMAT_WAV | SF_FORMAT_PCM_24, "24-bit stereo WAV", 2.0e-7f },
        { "in.wav", "out-16.wav", "16", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "16-bit stereo WAV", 4.0e-5f },
        { "in.wav", "out-32f.WAV", "32f", SF_FORMAT_WAV | SF_FORMAT_FLOAT, "32-bit float stereo WAV", 1.0e-7f },
        { "in.wav", "out.flac", nullptr, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, "24-bit stereo FLAC", 2.0e-7f },
        { "float.wav", "float.flac", nullptr, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, "24-bit stereo FLAC", 2.0e-7f },
        { "in.wav", "out-16.flac", "16", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "16-bit stereo FLAC", 4.0e-5f },
        { "in.wav", "out.aiff", nullptr, SF_FORMAT_AIFF | SF_FORMAT_PCM_24, "24-bit stereo AIFF", 2.0e-7f },
        { "float.wav", "float.aif", nullptr, SF_FORMAT_AIFF | SF_FORMAT_FLOAT, "32-bit float stereo AIFF", 1.0e-7f },
        { "in.wav", "out.ogg", nullptr, SF_FORMAT_OGG | SF_FORMAT_VORBIS, "stereo Ogg Vorbis", 0.0f },
        { "in.wav", "out.opus", nullptr, SF_FORMAT_OGG | SF_FORMAT_OPUS, "stereo Ogg Opus", 0.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.output);
        juce::StringArray arguments { "--tail", "0.2" };
        if (c.bits != nullptr)
            arguments.addArray({ "--bits", c.bits });
        arguments.addArray({ file(c.input).getFullPathName(), file(c.output).getFullPathName() });
        const auto before = snapshot();
        const auto result = runRenderer(arguments);
        ASSERT_EQ(result.exitCode, 0) << result.output;
        EXPECT_TRUE(result.output.contains(juce::String(": ") + c.name + " at 48000 Hz, 0.25 s (0.05 s input + 0.20 s tail"))
            << result.output;

        const auto out = readAudio(file(c.output));
        EXPECT_EQ(out.info.format, c.format);
        EXPECT_EQ(out.info.samplerate, 48000);
        ASSERT_EQ(out.info.channels, 2);
        const auto& expected = references[c.input];
        if (c.tolerance > 0.0f)
        {
            ASSERT_EQ(out.audio.frames(), expected.frames());
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < out.audio.frames(); ++i)
                    ASSERT_NEAR(out.audio.channels[(size_t) ch][(size_t) i], expected.channels[(size_t) ch][(size_t) i],
                                c.tolerance)
                        << "channel " << ch << " frame " << i;
        }
        else
            EXPECT_GT(out.audio.frames(), 0);
        // Only the output was added: the inputs are untouched and no temporary file is left.
        EXPECT_TRUE(file(c.output).deleteFile());
        EXPECT_EQ(snapshot(), before);
    }
}

TEST_F(RenderTool, UnitsAndNamesAsTheHelpGivesThem)
{
    writeAudio(file("in.wav"), noise(2, 500, 48000, 13), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    struct Case
    {
        juce::StringArray option;
        const char* summary;
    };
    const Case cases[] = {
        { { "--lpf", "8kHz" }, "; LPF 8000.0 Hz" },
        { { "--lpf", "8k" }, "; LPF 8000.0 Hz" },
        { { "--low-pass", "9500 Hz" }, "; LPF 9500.0 Hz" },
        { { "--high-pass=0.12kHz" }, "; HPF 120.0 Hz" },
        { { "--pre-delay", "0.5s" }, "; Pre-Delay 500.0 ms" },
        { { "--pre-delay", "25ms" }, "; Pre-Delay 25.0 ms" },
        { { "--input", "-6dB" }, "; Input -6.0 dB" },
        { { "--mix", "40 %" }, "; Mix 40.0 %" },
        { { "--dirt", "50%" }, "; Dirt 50.0 %" },
        { { "--reverb-type", "small 3" }, "; Reverb type Small 3" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.option.joinIntoString(" "));
        auto arguments = c.option;
        arguments.addArray({ "--tail", "0", file("in.wav").getFullPathName(), file("out.wav").getFullPathName() });
        const auto result = runRenderer(arguments);
        EXPECT_EQ(result.exitCode, 0) << result.output;
        EXPECT_TRUE(result.output.contains(c.summary)) << result.output;
    }

    const auto version = runRenderer({ "--version" });
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_TRUE(version.output.startsWith("tinderhall-render " JucePlugin_VersionString " ")) << version.output;
}

TEST_F(RenderTool, ReplacesAFileOnlyAsAsked)
{
    writeAudio(file("in.wav"), noise(2, 500, 48000, 14), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const auto in = file("in.wav").getFullPathName();

    // --force replaces a read-only file and keeps it read-only.
    file("kept.wav").replaceWithText("old");
    ::chmod(file("kept.wav").getFullPathName().toRawUTF8(), 0444);
    auto result = runRenderer({ "--force", "--tail", "0", in, file("kept.wav").getFullPathName() });
    ASSERT_EQ(result.exitCode, 0) << result.output;
    struct stat info
    {};
    ASSERT_EQ(::stat(file("kept.wav").getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0444u);
    EXPECT_EQ(readAudio(file("kept.wav")).audio.frames(), 500);

    // Through a link, the file it names is replaced and the link stays.
    file("target.wav").replaceWithText("old");
    ::chmod(file("target.wav").getFullPathName().toRawUTF8(), 0640);
    ::symlink("target.wav", file("link.wav").getFullPathName().toRawUTF8());
    result = runRenderer({ "--tail", "0", in, file("link.wav").getFullPathName() });
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_TRUE(file("link.wav").isSymbolicLink());
    ASSERT_EQ(::stat(file("target.wav").getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(readAudio(file("target.wav")).audio.frames(), 500);
    EXPECT_EQ(filesInDirectory(), "in.wav, kept.wav, link.wav, target.wav");
}

TEST_F(RenderTool, HelpListsEveryParameter)
{
    const auto result = runRenderer({ "--help" });
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(result.output.contains("Usage: tinderhall-render"));
    for (const auto* id : { "gainID", "outputID", "mixID", "preDelayID", "decayID", "lpID", "hpID", "saturationID", "irChoiceID", "dirtChoiceID" })
        EXPECT_TRUE(result.output.contains(juce::String("--") + id)) << id;
    EXPECT_TRUE(result.output.contains("Large 4"));
    for (const auto* option : { "--ir FILE", "--save-state BLOCK" })
        EXPECT_TRUE(result.output.contains(option)) << option;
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
        const auto result = runRenderer({ "--mix", "30", "--tail", "full", file("in.wav").getFullPathName(), file("out.wav").getFullPathName() });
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

TEST_F(RenderTool, TailEndsWhenTheReverbHasDiedAway)
{
    constexpr int rate = 48000, inputFrames = 4800, quietFrames = rate / 10;
    constexpr float quietLevel = 1.0e-6f; // -120 dBFS
    writeAudio(file("in.wav"), noise(2, inputFrames, rate, 15), SF_FORMAT_WAV | SF_FORMAT_FLOAT);

    struct Case
    {
        juce::StringArray options;
        int irIndex;
        double preDelaySeconds, decayPercent;
    };
    const Case cases[] = {
        { { "--type", "Gate 1" }, 0, 0.0, 100.0 },
        { { "--type", "Large 4" }, 5, 0.0, 100.0 },
        // The pre-delay holds the sound back: quiet counts only after it.
        { { "--type", "Gate 1", "--pre-delay", "300ms", "--mix", "100" }, 0, 0.3, 100.0 },
        { { "--type", "Large 4", "--decay", "0", "--mix", "100" }, 5, 0.0, 0.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.options.joinIntoString(" "));
        auto ruled = c.options, full = c.options;
        ruled.addArray({ file("in.wav").getFullPathName(), file("ruled.wav").getFullPathName() });
        full.addArray({ "--tail", "full", file("in.wav").getFullPathName(), file("full.wav").getFullPathName() });
        const auto result = runRenderer(ruled);
        ASSERT_EQ(result.exitCode, 0) << result.output;
        ASSERT_EQ(runRenderer(full).exitCode, 0);
        EXPECT_EQ(filesInDirectory(), "full.wav, in.wav, ruled.wav") << "no temporary files left";
        const auto cut = readAudio(file("ruled.wav")).audio, whole = readAudio(file("full.wav")).audio;

        const auto reader = zqv::readerFor(c.irIndex);
        const auto keptSeconds = std::floor(c.decayPercent * (double) reader->lengthInSamples / 100.0) / reader->sampleRate;
        const auto longest = (int) std::ceil((c.preDelaySeconds + keptSeconds + 0.1) * rate - 1.0e-9);
        const auto preDelayFrames = (int) std::ceil(c.preDelaySeconds * rate - 1.0e-9);
        const auto tail = cut.frames() - inputFrames;
        ASSERT_LE(tail, longest) << "at most the room's length";
        ASSERT_GE(tail, std::min(longest, preDelayFrames + quietFrames)) << "not before the pre-delay and 100 ms of quiet";
        ASSERT_LE(cut.frames(), whole.frames());

        const auto loudest = [&](const Audio& audio, int from, int to)
        {
            float peak = 0.0f;
            for (const auto& channel : audio.channels)
                for (int i = from; i < to; ++i)
                    peak = std::max(peak, std::abs(channel[(size_t) i]));
            return peak;
        };
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < cut.frames(); ++i)
                ASSERT_EQ(cut.channels[(size_t) ch][(size_t) i], whole.channels[(size_t) ch][(size_t) i])
                    << "the same render, cut: channel " << ch << " frame " << i;

        const auto tailText = " + " + juce::String(tail / (double) rate, 2) + " s tail: ";
        // A room that still sounds at its end stops there; which one does depends on the room.
        if (result.output.contains(tailText + "the longest the room rings"))
        {
            EXPECT_NE(c.decayPercent, 0.0) << "Decay 0 is silent at once";
            EXPECT_EQ(tail, longest);
            continue;
        }
        EXPECT_TRUE(result.output.contains(tailText + "the reverb stayed below -120 dBFS for 100 ms)")) << result.output;
        EXPECT_LT(loudest(cut, cut.frames() - quietFrames, cut.frames()), quietLevel) << "ends on 100 ms of quiet";
        if (tail > preDelayFrames + quietFrames)
        {
            EXPECT_GE(loudest(cut, cut.frames() - quietFrames - 1, cut.frames() - quietFrames), quietLevel)
                << "ends as soon as 100 ms were quiet";
        }
        EXPECT_LT(loudest(whole, cut.frames(), whole.frames()), quietLevel) << "nothing audible is cut off";
        if (c.decayPercent == 0.0)
        {
            EXPECT_EQ(loudest(cut, inputFrames, cut.frames()), 0.0f) << "Decay 0 leaves no reverb";
        }
    }
}

TEST(TailEnd, EndsOnceAHundredMillisecondsWereBelowMinus120dBFS)
{
    using Reason = render::TailEnd::Reason;
    constexpr float loud = 1.0e-6f, quiet = 0.99e-6f; // -120 dBFS is loud, just below it is quiet
    struct Run
    {
        int frames;
        float left, right;
    };
    struct Case
    {
        const char* what;
        render::TailEnd tail;
        std::vector<Run> signal;
        int frames;
        Reason reason;
    };
    const Case cases[] = {
        { "quiet after the sound", render::TailEnd::untilQuiet(0, 5, 100), { { 10, loud, 0 }, { 20, quiet, -quiet } }, 15, Reason::quiet },
        { "either channel keeps it going", render::TailEnd::untilQuiet(0, 5, 100), { { 8, 0, -loud }, { 20, 0, 0 } }, 13, Reason::quiet },
        { "a loud frame starts the count again", render::TailEnd::untilQuiet(0, 5, 100), { { 4, 0, 0 }, { 1, loud, 0 }, { 20, 0, 0 } }, 10, Reason::quiet },
        { "quiet counts only after the pre-delay", render::TailEnd::untilQuiet(12, 5, 100), { { 40, 0, 0 } }, 17, Reason::quiet },
        { "sound to the end stops at the room's length", render::TailEnd::untilQuiet(0, 5, 30), { { 40, loud, loud } }, 30, Reason::roomLength },
        { "a fixed length ignores the quiet", render::TailEnd::fixedLength(12, Reason::fixed), { { 40, 0, 0 } }, 12, Reason::fixed },
        { "no tail at all", render::TailEnd::fixedLength(0, Reason::fixed), { { 40, loud, loud } }, 0, Reason::fixed },
    };
    for (auto c : cases)
    {
        SCOPED_TRACE(c.what);
        std::vector<float> left, right;
        for (const auto& run : c.signal)
        {
            left.insert(left.end(), (size_t) run.frames, run.left);
            right.insert(right.end(), (size_t) run.frames, run.right);
        }
        // Blocks of 7 frames, so an end falls inside a block as well as at its edge.
        int kept = 0;
        for (size_t at = 0; at < left.size() && ! c.tail.ended(); at += 7)
            kept += c.tail.take(left.data() + at, right.data() + at, (int) std::min<size_t>(7, left.size() - at));
        EXPECT_TRUE(c.tail.ended());
        EXPECT_EQ(kept, c.frames);
        EXPECT_EQ(c.tail.frames(), c.frames);
        EXPECT_EQ(c.tail.reason(), c.reason);
    }
}

namespace
{
// What the reverb does at full wet with nothing else in the way: the room's response,
// the wet side's lift and the two filters at their widest, frame by frame in doubles.
std::vector<std::vector<double>> fullyWet(const Audio& input, const zqv::UserImpulse& room, int total)
{
    constexpr double wetLift = 7.0;
    const auto& h = room.atHostRate;
    // Which response carries input channel `from` to output `to`.
    const auto path = [&](int from, int to) -> const float*
    {
        switch (h.getNumChannels())
        {
            case 1:
                return from == to ? h.getReadPointer(0) : nullptr;
            case 2:
                return from == to ? h.getReadPointer(to) : nullptr;
            default:
                return h.getReadPointer(2 * from + to);
        }
    };
    std::vector<std::vector<double>> out(2, std::vector<double>((size_t) total, 0.0));
    for (int to = 0; to < 2; ++to)
    {
        for (int from = 0; from < 2; ++from)
            if (const auto* response = path(from, to))
            {
                const auto& x = input.channels[std::min<size_t>((size_t) from, input.channels.size() - 1)];
                for (int i = 0; i < (int) x.size(); ++i)
                    for (int k = 0; k < h.getNumSamples() && i + k < total; ++k)
                        out[(size_t) to][(size_t) (i + k)] += wetLift * x[(size_t) i] * response[k];
            }
        juce::dsp::LinkwitzRileyFilter<double> lowPass, highPass;
        const juce::dsp::ProcessSpec oneChannel { (double) input.rate, 512, 1 };
        lowPass.prepare(oneChannel);
        highPass.prepare(oneChannel);
        lowPass.setType(juce::dsp::LinkwitzRileyFilterType::lowpass);
        highPass.setType(juce::dsp::LinkwitzRileyFilterType::highpass);
        lowPass.setCutoffFrequency(20000.0);
        highPass.setCutoffFrequency(20.0);
        for (auto& sample : out[(size_t) to])
            sample = highPass.processSample(0, lowPass.processSample(0, sample));
    }
    return out;
}

// Every setting that would colour the comparison, at its clean value.
const juce::StringArray cleanWetSettings { "--mix", "100", "--pre-delay", "0", "--dirt", "0", "--decay", "100",
                                           "--lpf", "20000", "--hpf", "20", "--input", "0", "--output", "0" };
} // namespace

TEST_F(RenderTool, UserRoomSoundsLikeADirectConvolutionWithIt)
{
    constexpr int rate = 48000, inputFrames = 2400;
    auto input = noise(2, inputFrames, rate, 21);
    for (auto& channel : input.channels)
        for (auto& sample : channel)
            sample *= 0.05f; // the wet side's lift stays below full scale
    input.channels[0][100] = 0.3f;
    input.channels[1][900] = -0.3f;
    writeAudio(file("in.wav"), input, SF_FORMAT_WAV | SF_FORMAT_FLOAT);

    struct Case
    {
        const char* name;
        int channels, rate, format;
    };
    // The rate differs from the input's where the response must be converted.
    const Case rooms[] = {
        { "stereo-44k.wav", 2, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_24 },
        { "true-stereo.wav", 4, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT },
        { "mono-96k.aiff", 1, 96000, SF_FORMAT_AIFF | SF_FORMAT_PCM_16 },
    };
    for (const auto& room : rooms)
    {
        SCOPED_TRACE(room.name);
        // A decaying noise response, each channel its own.
        auto response = noise(room.channels, room.rate / 20, room.rate, 22 + room.channels);
        for (auto& channel : response.channels)
            for (size_t i = 0; i < channel.size(); ++i)
                channel[i] *= 1.8f * std::exp(-6.0f * (float) i / (float) channel.size());
        writeAudio(file(room.name), response, room.format);

        auto arguments = cleanWetSettings;
        arguments.addArray({ "--ir", file(room.name).getFullPathName(), "--bits", "32f", "--tail", "0.1",
                             file("in.wav").getFullPathName(), file("out.wav").getFullPathName() });
        const auto result = runRenderer(arguments);
        ASSERT_EQ(result.exitCode, 0) << result.output;
        EXPECT_TRUE(result.output.contains(juce::String("; user room '") + room.name + "'")) << result.output;

        zqv::UserImpulse loaded;
        const auto read = zqv::loadUserImpulseFile(file(room.name), rate, loaded);
        ASSERT_TRUE(read.wasOk()) << read.getErrorMessage();
        const auto out = readAudio(file("out.wav")).audio;
        ASSERT_EQ(out.channels.size(), 2u);
        ASSERT_EQ(out.frames(), inputFrames + rate / 10);
        const auto expected = fullyWet(input, loaded, out.frames());

        double peak = 0.0, worst = 0.0;
        int worstChannel = 0, worstFrame = 0;
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < out.frames(); ++i)
            {
                peak = std::max(peak, std::abs(expected[(size_t) c][(size_t) i]));
                const auto difference = std::abs(out.channels[(size_t) c][(size_t) i] - expected[(size_t) c][(size_t) i]);
                if (difference > worst)
                    std::tie(worst, worstChannel, worstFrame) = std::tuple(difference, c, i);
            }
        EXPECT_GT(peak, 0.01);
        EXPECT_LE(worst, 1.0e-5 * peak) << "channel " << worstChannel << " frame " << worstFrame << ", peak " << peak;
    }
}

TEST_F(RenderTool, RefusesAUserRoomItCannotUseWithoutWritingAnything)
{
    writeAudio(file("in.wav"), noise(2, 2000, 48000, 31), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const auto room = [&](const char* name, Audio audio, int format)
    {
        writeAudio(file(name), audio, format);
        return file(name).getFullPathName();
    };
    auto withNaN = noise(2, 500, 48000, 32);
    withNaN.channels[1][250] = std::numeric_limits<float>::quiet_NaN();
    auto slow = noise(1, 500, 4000, 33);
    const juce::String usable = room("good.wav", noise(2, 500, 48000, 34), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const juce::String rooms[] = {
        room("nan.wav", withNaN, SF_FORMAT_WAV | SF_FORMAT_FLOAT),
        room("three.wav", noise(3, 500, 48000, 35), SF_FORMAT_WAV | SF_FORMAT_PCM_16),
        room("4k.wav", slow, SF_FORMAT_WAV | SF_FORMAT_PCM_16),
        room("empty.wav", noise(2, 0, 48000, 36), SF_FORMAT_WAV | SF_FORMAT_PCM_16),
        room(
            "silent.wav", []
            { auto a = noise(2, 500, 48000, 37); for (auto& c : a.channels) std::fill(c.begin(), c.end(), 0.0f); return a; }(),
            SF_FORMAT_WAV | SF_FORMAT_PCM_24),
    };
    file("text.wav").replaceWithText("not audio at all");
    file("folder.wav").createDirectory();
    const auto in = file("in.wav").getFullPathName(), out = file("out.wav").getFullPathName();
    const auto at = [&](const char* name)
    { return file(name).getFullPathName(); };

    struct Case
    {
        juce::StringArray arguments;
        const char* message;
    };
    const Case refusals[] = {
        { { "--ir", at("text.wav"), in, out }, "\"text.wav\" cannot be used: it is not a WAV, AIFF or FLAC file" },
        { { "--ir", at("empty.wav"), in, out }, "\"empty.wav\" cannot be used: it holds no audio." },
        { { "--ir", rooms[1], in, out }, "\"three.wav\" cannot be used: it has 3 channels; a room takes 1, 2 or 4." },
        { { "--ir", rooms[2], in, out }, "\"4k.wav\" cannot be used: its sample rate (4000 Hz) is outside 8 to 768 kHz." },
        { { "--ir", rooms[0], in, out }, "\"nan.wav\" cannot be used: it holds samples that are not numbers or are infinite." },
        { { "--ir", rooms[4], in, out }, "\"silent.wav\" cannot be used: it is silent." },
        { { "--ir", at("folder.wav"), in, out }, "\"folder.wav\" cannot be used: it is a folder, not a file." },
        { { "--ir", at("missing.wav"), in, out }, "\"missing.wav\" cannot be used: the file is not there" },
        { { "--ir", rooms[0], "--save-state", at("out.block") }, "\"nan.wav\" cannot be used: it holds samples" },
        // The output may not replace the room it plays.
        { { "--ir", usable, in, usable }, "good.wav' is the --ir room: writing it would destroy the room" },
    };
    const auto before = snapshot();
    for (const auto& c : refusals)
    {
        SCOPED_TRACE(c.arguments.joinIntoString(" "));
        const auto result = runRenderer(c.arguments);
        EXPECT_EQ(result.exitCode, 2) << result.output;
        EXPECT_TRUE(result.output.contains(c.message)) << result.output;
        EXPECT_EQ(juce::StringArray::fromLines(result.output.trimEnd()).size(), 1) << result.output;
        EXPECT_EQ(snapshot(), before) << "nothing written, nothing changed, nothing left behind";
    }

    // Both choose the room, or the block is asked for with audio files: a usage error.
    for (const auto& arguments : { juce::StringArray { "--ir", usable, "--type", "Large 4", in, out },
                                   juce::StringArray { "--ir", usable, "--save-state", at("out.block"), in, out } })
    {
        const auto result = runRenderer(arguments);
        EXPECT_EQ(result.exitCode, 2) << result.output;
        EXPECT_TRUE(result.output.contains("Usage: tinderhall-render [")) << result.output;
        EXPECT_EQ(snapshot(), before);
    }
}

TEST_F(RenderTool, SavesTheBlockAHostKeepsWithTheUserRoomInside)
{
    writeAudio(file("My Hall.wav"), noise(2, 700, 44100, 41), SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    const auto result = runRenderer({ "--mix", "35", "--ir", file("My Hall.wav").getFullPathName(), "--save-state",
                                      file("hall.block").getFullPathName() });
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_TRUE(result.output.contains("with the user room 'My Hall.wav'")) << result.output;
    EXPECT_EQ(filesInDirectory(), "My Hall.wav, hall.block");

    // The same as a host's project holds after the same steps in the plug-in.
    PluginProcessor processor;
    *dynamic_cast<juce::AudioParameterFloat*>(processor.getTreeState().getParameter(OrvexParameters::mixID)) = 35.0f;
    ASSERT_TRUE(processor.loadUserImpulse(file("My Hall.wav")).wasOk());
    juce::MemoryBlock expected, written;
    processor.getStateInformation(expected);
    ASSERT_TRUE(file("hall.block").loadFileAsData(written));
    EXPECT_EQ(written, expected);

    PluginProcessor reopened;
    reopened.setStateInformation(written.getData(), (int) written.getSize());
    ASSERT_TRUE(reopened.hasUserImpulse());
    EXPECT_EQ(reopened.getUserImpulse()->original.name, "My Hall.wav");
}
