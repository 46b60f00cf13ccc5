#include "RenderLoop.h"

#include "Errors.h"
#include "OutputFormat.h"
#include "Progress.h"
#include "SafeOutput.h"
#include "TailEnd.h"
#include "engine/ImpulseCatalogue.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <unistd.h>

namespace render
{
namespace
{
constexpr int blockSize = 512;
constexpr double quietSeconds = 0.1;

// A RIFF WAV's sizes are 32-bit: audio data past this (4 GiB less room for the
// headers) goes into an RF64 file instead. The tests lower the limit through the
// environment variable TINDERHALL_RENDER_RIFF_LIMIT (bytes of audio data) to check
// the switch-over without writing gigabytes.
constexpr std::uint64_t riffDataLimit = 0xFFFFFFFFull - 65536;

struct SoundFile
{
    SNDFILE* file = nullptr;
    SF_INFO info {};

    ~SoundFile()
    {
        if (file != nullptr)
            sf_close(file);
    }

    int close()
    {
        const auto result = sf_close(file);
        file = nullptr;
        return result;
    }
};

juce::String formatSeconds(double seconds)
{
    return juce::String(seconds, 2) + " s";
}

std::uint64_t riffLimit()
{
    const char* text = std::getenv("TINDERHALL_RENDER_RIFF_LIMIT");
    if (text == nullptr)
        return riffDataLimit;
    char* end = nullptr;
    errno = 0;
    const auto limit = std::strtoull(text, &end, 10);
    if (*text < '0' || *text > '9' || *end != 0 || errno != 0)
        throw RenderError("TINDERHALL_RENDER_RIFF_LIMIT must be a number of bytes, not " + inQuotes(text));
    return limit;
}

std::string channelName(int channel, int channels)
{
    const auto number = "channel " + std::to_string(channel + 1);
    if (channels != 2)
        return number;
    return number + (channel == 0 ? " (left)" : " (right)");
}

// Refuses input the reverb cannot render: NaN and infinite samples (a double file's
// values beyond the float range arrive here as infinities).
void checkFinite(const std::string& path, const float* frames, int count, int channels, sf_count_t firstFrame, double rate)
{
    for (int i = 0; i < count; ++i)
        for (int c = 0; c < channels; ++c)
        {
            const auto sample = frames[(size_t) (i * channels + c)];
            if (std::isfinite(sample))
                continue;
            const auto frame = firstFrame + i;
            throw RenderError(inQuotes(path) + ", " + channelName(c, channels) + ": frame " + std::to_string(frame) + " ("
                              + formatSeconds((double) frame / rate).toStdString() + ") is "
                              + (std::isnan(sample) ? "NaN" : (sample > 0.0f ? "+inf" : "-inf"))
                              + "; only finite samples can be rendered");
        }
}

void openInput(const std::string& path, SoundFile& input)
{
    checkInputPath(path);
    input.file = sf_open(path.c_str(), SFM_READ, &input.info);
    if (input.file == nullptr)
        throw Refusal(inQuotes(path) + " is not in a supported audio format (" + sf_strerror(nullptr) + ")");
    if (input.info.channels < 1 || input.info.channels > 2)
        throw Refusal(inQuotes(path) + " has " + std::to_string(input.info.channels)
                      + " channels; the reverb takes mono or stereo");
    if (! PluginProcessor::supportsSampleRate(input.info.samplerate))
        throw Refusal(inQuotes(path) + " is at " + std::to_string(input.info.samplerate) + " Hz; the reverb runs at "
                      + std::to_string((int) PluginProcessor::minSampleRate) + " to "
                      + std::to_string((int) PluginProcessor::maxSampleRate) + " Hz");
    if (input.info.frames == 0)
        throw Refusal(inQuotes(path) + " has no frames: there is nothing to render");
}

juce::AudioParameterFloat& parameter(PluginProcessor& processor, const char* id)
{
    return *dynamic_cast<juce::AudioParameterFloat*>(processor.getTreeState().getParameter(id));
}

// The longest the room can ring after the input at the parameters' values: the
// pre-delay, then what Decay keeps of the room's response.
struct Room
{
    juce::String name;
    double preDelaySeconds, keptSeconds;
};

Room roomOf(PluginProcessor& processor)
{
    const auto decayPercent = (double) parameter(processor, OrvexParameters::decayID).get();
    const auto preDelaySeconds = parameter(processor, OrvexParameters::preDelayID).get() / 1000.0;
    if (const auto user = processor.getUserImpulse())
        return { inQuotes(user->original.name.toStdString()), preDelaySeconds,
                 std::floor(decayPercent * user->sourceLength() / 100.0) / user->sourceRate() };

    const auto index = zqv::controls::irIndexFromValue(parameter(processor, OrvexParameters::irChoiceID).get());
    const auto reader = zqv::readerFor(index);
    return { zqv::controls::irNames[index], preDelaySeconds,
             std::floor(decayPercent * (double) reader->lengthInSamples / 100.0) / reader->sampleRate };
}

TailEnd planTail(const TailChoice& choice, PluginProcessor& processor, double rate)
{
    const auto frames = [rate](double seconds)
    { return (std::int64_t) std::ceil(seconds * rate - 1.0e-9); };
    switch (choice.kind)
    {
        case TailChoice::Kind::full:
            return TailEnd::fixedLength(frames(processor.getTailLengthSeconds()), TailEnd::Reason::reported);
        case TailChoice::Kind::fixed:
            return TailEnd::fixedLength(frames(choice.seconds), TailEnd::Reason::fixed);
        case TailChoice::Kind::untilQuiet:
            break;
    }
    const auto room = roomOf(processor);
    return TailEnd::untilQuiet(frames(room.preDelaySeconds), frames(quietSeconds),
                               frames(room.preDelaySeconds + room.keptSeconds + quietSeconds));
}

std::string whyTheTailEnded(const TailEnd& tail, PluginProcessor& processor)
{
    switch (tail.reason())
    {
        case TailEnd::Reason::quiet:
            return "the reverb stayed below -120 dBFS for 100 ms";
        case TailEnd::Reason::reported:
            return "--tail full, the tail the plug-in reports";
        case TailEnd::Reason::fixed:
            return "--tail as asked";
        case TailEnd::Reason::roomLength:
            break;
    }
    const auto room = roomOf(processor);
    return "the longest the room rings: " + room.name.toStdString() + " at its Decay "
        + formatSeconds(room.keptSeconds).toStdString() + ", after "
        + formatSeconds(room.preDelaySeconds).toStdString() + " pre-delay, + 100 ms";
}

// --ir's file becomes the user room before the processor is prepared, so it is the
// room prepared; a file the processor cannot use is refused with its reason.
void loadUserRoom(const std::string& path, PluginProcessor& processor)
{
    if (path.empty())
        return;
    const auto result = processor.loadUserImpulse(juce::File::getCurrentWorkingDirectory().getChildFile(juce::String(path)));
    if (result.failed())
        throw Refusal(result.getErrorMessage().replaceCharacters("\r\n", "  ").toStdString());
}

void applySettings(const Request& request, PluginProcessor& processor)
{
    for (const auto& [p, value] : request.settings)
        p->setValueNotifyingHost(p->convertTo0to1(value));
    loadUserRoom(request.userImpulse, processor);
}

bool isFloat(const SF_INFO& info)
{
    const auto subtype = info.format & SF_FORMAT_SUBMASK;
    return subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE;
}
} // namespace

void render(const Request& request, PluginProcessor& processor)
{
    SoundFile input;
    openInput(request.input, input);
    const double rate = input.info.samplerate;
    const int inputChannels = input.info.channels;

    applySettings(request, processor);
    auto tail = planTail(request.tail, processor, rate);

    const auto longestFrames = input.info.frames >= 0 && input.info.frames < SF_COUNT_MAX - tail.longest()
        ? input.info.frames + tail.longest()
        : (sf_count_t) -1;
    const auto target = checkOutputPath(request.output, request.input, request.force);
    checkNotTheRoom(request.output, request.userImpulse);
    const auto format = chooseOutputFormat(request.output, request.bits, isFloat(input.info), input.info.samplerate,
                                           longestFrames, riffLimit());
    PendingOutput pending(target, request.output);

    SoundFile output;
    output.info.samplerate = input.info.samplerate;
    output.info.channels = 2;
    output.info.format = format.sndfileFormat;
    output.file = sf_open_fd(pending.releaseDescriptor(), SFM_WRITE, &output.info, SF_TRUE);
    if (output.file == nullptr)
        throw RenderError("cannot write " + inQuotes(request.output) + ": " + sf_strerror(nullptr));
    // Saturate instead of wrapping around when a sample goes past full scale.
    sf_command(output.file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    if ((format.sndfileFormat & SF_FORMAT_TYPEMASK) == SF_FORMAT_RF64)
        std::cerr << "note: the output is too large for a RIFF WAV (4 GiB); writing " << format.name << "\n";

    processor.setNonRealtime(true);
    processor.setRateAndBufferSizeDetails(rate, blockSize);
    processor.prepareToPlay(rate, blockSize);

    sf_count_t inputFrames = 0, clipped = 0, written = 0;
    bool inputDone = false;
    ProgressLine progress(longestFrames, rate);
    progress.update(0);

    juce::AudioBuffer<float> block(2, blockSize);
    std::vector<float> frames((size_t) blockSize * 2);
    juce::MidiBuffer midi;

    while (! (inputDone && tail.ended()))
    {
        int count = 0;
        if (! inputDone)
        {
            count = (int) sf_readf_float(input.file, frames.data(), blockSize);
            if (count < blockSize)
            {
                if (sf_error(input.file) != SF_ERR_NO_ERROR)
                    throw RenderError("cannot read " + inQuotes(request.input) + ": " + sf_strerror(input.file));
                inputDone = true;
            }
            checkFinite(request.input, frames.data(), count, inputChannels, inputFrames, rate);
            for (int i = 0; i < count; ++i)
            {
                block.setSample(0, i, frames[(size_t) (i * inputChannels)]);
                block.setSample(1, i, frames[(size_t) (i * inputChannels + inputChannels - 1)]);
            }
            inputFrames += count;
        }

        // After the input, silence for as long as the tail may still run.
        const auto silent = inputDone ? (int) std::min<std::int64_t>(blockSize - count, tail.longest() - tail.frames()) : 0;
        for (int c = 0; c < 2; ++c)
            block.clear(c, count, silent);
        if (count + silent == 0)
            break;

        juce::AudioBuffer<float> view(block.getArrayOfWritePointers(), 2, count + silent);
        processor.processBlock(view, midi);
        const auto kept = count + tail.take(view.getReadPointer(0, count), view.getReadPointer(1, count), silent);

        for (int i = 0; i < kept; ++i)
            for (int c = 0; c < 2; ++c)
            {
                const auto sample = view.getSample(c, i);
                // libsndfile would write a NaN as full scale; the processor never
                // sends one, and a file that says otherwise is not written.
                if (std::isnan(sample))
                    throw RenderError("the processor produced NaN at frame " + std::to_string(written + i) + " of "
                                      + channelName(c, 2) + "; nothing written");
                clipped += std::abs(sample) > 1.0f ? 1 : 0;
                frames[(size_t) (i * 2 + c)] = sample;
            }
        if (sf_writef_float(output.file, frames.data(), kept) != kept)
            throw RenderError("cannot write " + inQuotes(request.output) + ": " + sf_strerror(output.file));
        written += kept;
        progress.update(written);
    }
    processor.releaseResources();
    progress.finish(written);

    sf_write_sync(output.file);
    if (output.close() != 0)
        throw RenderError("cannot write " + inQuotes(request.output) + ": " + sf_strerror(nullptr));
    pending.commit();

    std::cout << "Wrote " << request.output << ": " << format.name << " at " << input.info.samplerate << " Hz, "
              << formatSeconds((double) written / rate) << " (" << formatSeconds((double) inputFrames / rate)
              << " input + " << formatSeconds((double) tail.frames() / rate) << " tail: " << whyTheTailEnded(tail, processor)
              << ")";
    for (const auto& [p, value] : request.settings)
        std::cout << "; " << (p->getName(100) + " " + p->getCurrentValueAsText() + " " + p->getLabel()).trimEnd();
    if (const auto user = processor.getUserImpulse())
        std::cout << "; user room " << inQuotes(user->original.name.toStdString());
    std::cout << "\n";
    if (clipped > 0 && ! format.floatSamples)
        std::cerr << "warning: " << clipped << " samples went past full scale and were clipped; lower --output or --mix\n";
}

void saveState(const Request& request, PluginProcessor& processor)
{
    applySettings(request, processor);
    const auto target = checkOutputPath(request.savedStateFile, std::string(), request.force);
    checkNotTheRoom(request.savedStateFile, request.userImpulse);
    juce::MemoryBlock block;
    processor.getStateInformation(block);

    PendingOutput pending(target, request.savedStateFile);
    const auto fd = pending.releaseDescriptor();
    const auto* bytes = static_cast<const char*>(block.getData());
    size_t done = 0;
    while (done < block.getSize())
    {
        const auto wrote = ::write(fd, bytes + done, block.getSize() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
        {
            const auto why = std::string(std::strerror(errno));
            ::close(fd);
            throw RenderError("cannot write " + inQuotes(request.savedStateFile) + ": " + why);
        }
        done += (size_t) wrote;
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0)
        throw RenderError("cannot write " + inQuotes(request.savedStateFile) + ": " + std::strerror(errno));
    pending.commit();

    std::cout << "Wrote " << request.savedStateFile << ": the saved block, " << block.getSize() << " bytes";
    if (const auto user = processor.getUserImpulse())
        std::cout << ", with the user room " << inQuotes(user->original.name.toStdString());
    std::cout << "\n";
}
} // namespace render
