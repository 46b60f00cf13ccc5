#include "engine/UserImpulseFile.h"

#include "engine/ImpulsePreparation.h"
#include "engine/ImpulseResampler.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

namespace zqv
{
namespace
{
// Frames read at a time: memory grows with what the file really holds, not with
// what its header claims.
constexpr int readChunkFrames = 65536;

// Passes reads on and remembers whether the file ran out under a read. The
// framework's readers fill what is missing with silence; this is how a truncated
// file is told from a quiet one.
class WatchedInputStream final : public juce::InputStream
{
public:
    explicit WatchedInputStream(std::unique_ptr<juce::InputStream> source) : input(std::move(source)) {}

    juce::int64 getTotalLength() override { return input->getTotalLength(); }
    bool isExhausted() override
    {
        const auto exhausted = input->isExhausted();
        askedPastEnd = askedPastEnd || exhausted;
        return exhausted;
    }
    int read(void* destination, int bytes) override
    {
        const auto got = input->read(destination, bytes);
        if (got < bytes)
        {
            shortRead = true;
            askedPastEnd = askedPastEnd || got <= 0;
        }
        return got;
    }
    juce::int64 getPosition() override { return input->getPosition(); }
    bool setPosition(juce::int64 position) override { return input->setPosition(position); }

    void forget() noexcept { shortRead = askedPastEnd = false; }

    // A read came back short: the end of a WAV or AIFF file's data lies past its end.
    bool shortRead = false;
    // A read found nothing left: a FLAC stream ended inside a frame or before its
    // last one (a complete stream is never read past its last frame).
    bool askedPastEnd = false;

private:
    std::unique_ptr<juce::InputStream> input;
};

juce::Result refusal(const juce::String& name, const juce::String& reason)
{
    return juce::Result::fail("\"" + name + "\" cannot be used: " + reason);
}

bool startsWithFlacMarker(const juce::File& file)
{
    juce::FileInputStream in(file);
    char marker[4] {};
    return in.openedOk() && in.read(marker, 4) == 4 && std::memcmp(marker, "fLaC", 4) == 0;
}

juce::String describeRate(double rate)
{
    return std::isfinite(rate) ? juce::String(juce::roundToInt(rate)) + " Hz" : juce::String("not a number");
}

std::uint32_t littleEndian(const std::uint8_t* bytes, int count)
{
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i)
        value |= (std::uint32_t) bytes[i] << (8 * i);
    return value;
}

// 64-bit float WAV, which the framework's WAV reader leaves out. Its samples are
// rounded to the 32-bit floats the plug-in plays.
class Float64WavReader final : public juce::AudioFormatReader
{
public:
    Float64WavReader(juce::InputStream* stream, juce::int64 dataStart, juce::int64 dataBytes, int channelCount, double rate)
        : juce::AudioFormatReader(stream, juce::WavAudioFormat().getFormatName()),
          dataChunkStart(dataStart)
    {
        sampleRate = rate;
        numChannels = (unsigned) channelCount;
        bitsPerSample = 64;
        usesFloatingPointData = true;
        lengthInSamples = dataBytes / (8 * channelCount);
    }

    bool readSamples(int* const* destinations, int destinationCount, int destinationOffset, juce::int64 startFrame,
                     int frames) override
    {
        clearSamplesBeyondAvailableLength(destinations, destinationCount, destinationOffset, startFrame, frames,
                                          lengthInSamples);
        if (frames <= 0)
            return true;
        const auto channels = (int) numChannels;
        const auto frameBytes = 8 * channels;
        frameBuffer.resize((size_t) frames * (size_t) frameBytes);
        input->setPosition(dataChunkStart + startFrame * frameBytes);
        const auto got = std::max(0, input->read(frameBuffer.data(), (int) frameBuffer.size()));
        std::fill(frameBuffer.begin() + got, frameBuffer.end(), (std::uint8_t) 0);
        for (int i = 0; i < frames; ++i)
            for (int ch = 0; ch < destinationCount; ++ch)
            {
                if (destinations[ch] == nullptr)
                    continue;
                double wide = 0.0;
                if (ch < channels)
                {
                    const auto* at = frameBuffer.data() + (size_t) i * (size_t) frameBytes + (size_t) ch * 8;
                    const auto bits = (std::uint64_t) littleEndian(at, 4) | ((std::uint64_t) littleEndian(at + 4, 4) << 32);
                    std::memcpy(&wide, &bits, sizeof wide);
                }
                const auto narrow = (float) wide;
                std::memcpy(destinations[ch] + destinationOffset + i, &narrow, sizeof narrow);
            }
        return true;
    }

private:
    juce::int64 dataChunkStart;
    std::vector<std::uint8_t> frameBuffer;
};

class Float64WavFormat final : public juce::AudioFormat
{
public:
    Float64WavFormat() : juce::AudioFormat(juce::WavAudioFormat().getFormatName(), ".wav") {}

    juce::Array<int> getPossibleSampleRates() override { return {}; }
    juce::Array<int> getPossibleBitDepths() override { return { 64 }; }
    bool canDoStereo() override { return true; }
    bool canDoMono() override { return true; }
    juce::AudioFormatWriter* createWriterFor(juce::OutputStream*, double, unsigned int, int, const juce::StringPairArray&,
                                             int) override
    {
        return nullptr;
    }

    // Walks the RIFF chunks for a float format of 64 bits and the data chunk.
    juce::AudioFormatReader* createReaderFor(juce::InputStream* stream, bool deleteStreamIfOpeningFails) override
    {
        std::uint8_t riff[12];
        int channels = 0;
        double rate = 0.0;
        bool float64 = false;
        juce::int64 dataStart = -1, dataBytes = 0;
        if (stream->read(riff, 12) == 12 && std::memcmp(riff, "RIFF", 4) == 0 && std::memcmp(riff + 8, "WAVE", 4) == 0)
        {
            std::uint8_t chunk[8];
            while (dataStart < 0 && stream->read(chunk, 8) == 8)
            {
                const auto size = (juce::int64) littleEndian(chunk + 4, 4);
                const auto next = stream->getPosition() + size + (size & 1);
                if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16 && size <= 64)
                {
                    std::uint8_t fmt[64] {};
                    if (stream->read(fmt, (int) size) != (int) size)
                        break;
                    const auto tag = littleEndian(fmt, 2);
                    const auto subTag = size >= 26 ? littleEndian(fmt + 24, 2) : 0u;
                    channels = (int) littleEndian(fmt + 2, 2);
                    rate = (double) littleEndian(fmt + 4, 4);
                    float64 = (tag == 3 || (tag == 0xfffe && subTag == 3)) && littleEndian(fmt + 14, 2) == 64
                        && littleEndian(fmt + 12, 2) == (std::uint32_t)(8 * channels);
                }
                else if (std::memcmp(chunk, "data", 4) == 0)
                {
                    dataStart = stream->getPosition();
                    dataBytes = size;
                }
                if (dataStart < 0 && ! stream->setPosition(next))
                    break;
            }
        }
        if (float64 && channels > 0 && rate > 0.0 && dataStart >= 0)
            return new Float64WavReader(stream, dataStart, dataBytes, channels, rate);
        if (deleteStreamIfOpeningFails)
            delete stream;
        return nullptr;
    }
};

// The format's reader for the stream, trying WAV, AIFF and FLAC only: a platform
// codec must not decide what a room file is.
std::unique_ptr<juce::AudioFormatReader> readerFor(std::unique_ptr<juce::InputStream> stream)
{
    juce::AudioFormatManager formats;
    formats.registerFormat(new juce::WavAudioFormat(), true);
    formats.registerFormat(new Float64WavFormat(), false);
    formats.registerFormat(new juce::AiffAudioFormat(), false);
#if TINDERHALL_READS_FLAC
    formats.registerFormat(new juce::FlacAudioFormat(), false);
#endif
    return std::unique_ptr<juce::AudioFormatReader>(formats.createReaderFor(std::move(stream)));
}

bool isUncompressed(const juce::AudioFormatReader& reader)
{
    return reader.getFormatName() == juce::WavAudioFormat().getFormatName()
        || reader.getFormatName() == juce::AiffAudioFormat().getFormatName();
}
} // namespace

float UserImpulseSamples::sample(int channel, int frame) const noexcept
{
    const auto w = word(channel, frame);
    if (isFloat)
    {
        float value;
        std::memcpy(&value, &w, sizeof value);
        return value;
    }
    return (float) std::ldexp((double) w, 1 - bitsPerSample);
}

bool readsFlacFiles() noexcept
{
    return TINDERHALL_READS_FLAC != 0;
}

juce::Result readUserImpulseFile(const juce::File& file, UserImpulseSamples& samples)
{
    const auto name = file.getFileName();
    if (file.isDirectory())
        return refusal(name, "it is a folder, not a file.");
    if (! file.existsAsFile())
        return refusal(name, "the file is not there (moved or deleted?).");

    auto fileStream = std::make_unique<juce::FileInputStream>(file);
    if (! fileStream->openedOk())
        return refusal(name, "the file cannot be opened for reading.");
    if (! readsFlacFiles() && startsWithFlacMarker(file))
        return refusal(name, "it is a FLAC file, which this build does not read; use WAV or AIFF.");

    auto watchedStream = std::make_unique<WatchedInputStream>(std::move(fileStream));
    auto& watched = *watchedStream;
    const auto reader = readerFor(std::move(watchedStream));
    if (reader == nullptr)
        return refusal(name, "it is not a WAV, AIFF or FLAC file, or its header is damaged.");

    const auto channels = (int) reader->numChannels;
    const auto rate = reader->sampleRate;
    const auto length = reader->lengthInSamples;
    if (length <= 0)
        return refusal(name, "it holds no audio.");
    if (! UserImpulseLimits::isChannelCount(channels))
        return refusal(name, "it has " + juce::String(channels) + " channels; a room takes 1, 2 or 4.");
    if (! UserImpulseLimits::isRate(rate))
        return refusal(name, "its sample rate (" + describeRate(rate) + ") is outside 8 to 768 kHz.");
    if (! UserImpulseLimits::isLength(length, rate))
        return refusal(name, "it is " + juce::String((double) length / rate, 1) + " s long; a room is at most 20 s.");

    const auto bits = (int) reader->bitsPerSample;
    const auto isFloat = reader->usesFloatingPointData;
    if (isFloat ? (bits != 32 && bits != 64)
                : (bits < UserImpulseLimits::minIntegerBits || bits > UserImpulseLimits::maxIntegerBits))
        return refusal(name, "its sample format (" + juce::String(bits) + " bit) is not one a room can use.");

    const auto bytesPerFrame = (juce::int64) channels * (juce::int64)((bits + 7) / 8);
    if (isUncompressed(*reader) && length > watched.getTotalLength() / bytesPerFrame)
        return refusal(name, "the file is truncated: it ends before its audio does.");

    UserImpulseSamples read;
    read.name = name;
    read.sampleRate = rate;
    read.channels = channels;
    read.length = (int) length;
    read.bitsPerSample = isFloat ? 32 : bits;
    read.isFloat = isFloat;

    const auto shift = isFloat ? 0 : 32 - bits;
    juce::HeapBlock<int> chunk((size_t) channels * (size_t) readChunkFrames);
    int* destinations[4] {};
    for (int ch = 0; ch < channels; ++ch)
        destinations[ch] = chunk.get() + (size_t) ch * (size_t) readChunkFrames;

    // Channel after channel, sized once from the header's length (checked above).
    read.words.resize((size_t) channels * (size_t) read.length);
    watched.forget();
    const bool flac = ! isUncompressed(*reader);
    for (int start = 0; start < read.length; start += readChunkFrames)
    {
        const auto frames = std::min(readChunkFrames, read.length - start);
        if (! reader->read(destinations, channels, start, frames, false))
            return refusal(name, "its audio cannot be read.");
        if (flac ? watched.askedPastEnd : watched.shortRead)
            return refusal(name, "the file is truncated: it ends before its audio does.");
        for (int ch = 0; ch < channels; ++ch)
        {
            auto* to = read.words.data() + (size_t) ch * (size_t) read.length + (size_t) start;
            for (int i = 0; i < frames; ++i)
                to[i] = destinations[ch][i] >> shift;
        }
    }

    samples = std::move(read);
    return juce::Result::ok();
}

juce::Result prepareUserImpulse(UserImpulseSamples samples, double hostRate, UserImpulse& impulse)
{
    const auto& name = samples.name;
    const auto channels = samples.channels;
    const auto length = samples.length;
    if (! UserImpulseLimits::isChannelCount(channels) || ! UserImpulseLimits::isRate(samples.sampleRate)
        || ! UserImpulseLimits::isLength(length, samples.sampleRate)
        || samples.words.size() != (size_t) channels * (size_t) length)
        return refusal(name, "its audio is damaged.");

    double peak = 0.0;
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < length; ++i)
        {
            const auto value = samples.sample(ch, i);
            if (! std::isfinite(value))
                return refusal(name, "it holds samples that are not numbers or are infinite.");
            peak = std::max(peak, (double) std::abs(value));
        }
    if (peak < UserImpulseLimits::silenceRatio)
        return refusal(name, "it is silent.");

    const auto floor = peak * UserImpulseLimits::silenceRatio;
    int kept = length;
    auto audible = [&](int frame)
    {
        for (int ch = 0; ch < channels; ++ch)
            if ((double) std::abs(samples.sample(ch, frame)) >= floor)
                return true;
        return false;
    };
    while (kept > 1 && ! audible(kept - 1))
        --kept;

    juce::AudioBuffer<float> normalised(channels, kept);
    for (int ch = 0; ch < channels; ++ch)
    {
        auto* to = normalised.getWritePointer(ch);
        for (int i = 0; i < kept; ++i)
            to[i] = samples.sample(ch, i);
    }

    // The loudest output's energy for a unit impulse on both inputs: a path's own for
    // one or two channels; in true stereo each output sums two paths (left to left
    // with right to left, left to right with right to right).
    std::vector<double> energy((size_t) channels, 0.0);
    for (int ch = 0; ch < channels; ++ch)
    {
        const auto* data = normalised.getReadPointer(ch);
        for (int i = 0; i < kept; ++i)
            energy[(size_t) ch] += (double) data[i] * (double) data[i];
    }
    const auto loudest = channels == 4 ? std::max(energy[0] + energy[2], energy[1] + energy[3])
                                       : *std::max_element(energy.begin(), energy.end());
    normalised.applyGain((float) (normalisedImpulseLevel / std::sqrt(loudest)));

    juce::AudioBuffer<float> converted;
    const bool sameRate = isConvertibleRate(hostRate) && ! needsConversion(samples.sampleRate, hostRate);
    if (isConvertibleRate(hostRate) && ! sameRate)
        converted = ImpulseResampler::convert(normalised, samples.sampleRate, hostRate);
    else if (! sameRate)
        hostRate = 0.0;

    impulse.original = std::move(samples);
    impulse.normalised = std::move(normalised);
    // At the file's own rate the response is not held twice: atHostRate refers to
    // normalised's samples (a copy of the struct copies them).
    impulse.atHostRate = sameRate ? juce::AudioBuffer<float>(impulse.normalised.getArrayOfWritePointers(),
                                                             impulse.normalised.getNumChannels(),
                                                             impulse.normalised.getNumSamples())
                                  : std::move(converted);
    impulse.hostRate = hostRate;
    return juce::Result::ok();
}

juce::Result loadUserImpulseFile(const juce::File& file, double hostRate, UserImpulse& impulse)
{
    UserImpulseSamples samples;
    const auto read = readUserImpulseFile(file, samples);
    if (read.failed())
        return read;
    return prepareUserImpulse(std::move(samples), hostRate, impulse);
}
} // namespace zqv
