#include "OutputFormat.h"

#include "Errors.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

namespace render
{
namespace
{
constexpr int outputChannels = 2;

struct Container
{
    const char* extension;
    const char* name;
    int major;
    bool lossy;
    bool holdsFloat;
    bool sizesAre32Bit; // a RIFF WAV or AIFF: 4 GiB of audio at most
};

// Every format the renderer knows; a build whose libsndfile lacks one (Opus, Vorbis)
// leaves it out of the list.
constexpr std::array<Container, 6> containers { {
    { ".wav", "WAV", SF_FORMAT_WAV, false, true, true },
    { ".flac", "FLAC", SF_FORMAT_FLAC, false, false, false },
    { ".aif", "AIFF", SF_FORMAT_AIFF, false, true, true },
    { ".aiff", "AIFF", SF_FORMAT_AIFF, false, true, true },
    { ".ogg", "Ogg Vorbis", SF_FORMAT_OGG | SF_FORMAT_VORBIS, true, false, false },
    { ".opus", "Ogg Opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, true, false, false },
} };

int subtypeOf(SampleBits bits)
{
    switch (bits)
    {
        case SampleBits::pcm16:
            return SF_FORMAT_PCM_16;
        case SampleBits::pcm24:
            return SF_FORMAT_PCM_24;
        case SampleBits::float32:
            return SF_FORMAT_FLOAT;
    }
    return SF_FORMAT_PCM_24;
}

const char* bitsName(SampleBits bits)
{
    switch (bits)
    {
        case SampleBits::pcm16:
            return "16-bit";
        case SampleBits::pcm24:
            return "24-bit";
        case SampleBits::float32:
            return "32-bit float";
    }
    return "";
}

int bytesPerSample(SampleBits bits)
{
    return bits == SampleBits::pcm16 ? 2 : (bits == SampleBits::pcm24 ? 3 : 4);
}

bool available(const Container& container)
{
    SF_INFO info {};
    info.samplerate = 48000;
    info.channels = outputChannels;
    info.format = container.major | (container.lossy ? 0 : SF_FORMAT_PCM_16);
    return sf_format_check(&info) == SF_TRUE;
}

std::vector<const Container*> availableContainers()
{
    std::vector<const Container*> found;
    for (const auto& container : containers)
        if (available(container))
            found.push_back(&container);
    return found;
}

std::string lowerCase(std::string text)
{
    for (auto& c : text)
        c = (char) std::tolower((unsigned char) c);
    return text;
}

std::string extensionOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    const auto name = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto dot = name.find_last_of('.');
    return dot == std::string::npos || dot == 0 ? std::string() : lowerCase(name.substr(dot));
}

// What libsndfile says when it cannot start this format at this rate (Opus takes
// only some rates, FLAC has a highest rate), found by opening it into memory
// before anything is rendered.
std::optional<std::string> encoderProblem(int sndfileFormat, int sampleRate)
{
    struct Memory
    {
        std::vector<char> bytes;
        sf_count_t position = 0;
    } memory;
    SF_VIRTUAL_IO io {};
    io.get_filelen = [](void* data)
    { return (sf_count_t) static_cast<Memory*>(data)->bytes.size(); };
    io.seek = [](sf_count_t offset, int whence, void* data)
    {
        auto& m = *static_cast<Memory*>(data);
        m.position = whence == SEEK_SET ? offset : (whence == SEEK_CUR ? m.position + offset : (sf_count_t) m.bytes.size() + offset);
        return m.position;
    };
    io.read = [](void*, sf_count_t, void*)
    { return (sf_count_t) 0; };
    io.write = [](const void* source, sf_count_t count, void* data)
    {
        auto& m = *static_cast<Memory*>(data);
        if ((size_t) (m.position + count) > m.bytes.size())
            m.bytes.resize((size_t) (m.position + count));
        std::copy_n(static_cast<const char*>(source), count, m.bytes.begin() + m.position);
        m.position += count;
        return count;
    };
    io.tell = [](void* data)
    { return static_cast<Memory*>(data)->position; };

    SF_INFO info {};
    info.samplerate = sampleRate;
    info.channels = outputChannels;
    info.format = sndfileFormat;
    auto* file = sf_open_virtual(&io, SFM_WRITE, &info, &memory);
    if (file == nullptr)
        return std::string(sf_strerror(nullptr));
    sf_close(file);
    return std::nullopt;
}
} // namespace

SampleBits parseBits(const std::string& text)
{
    if (text == "16")
        return SampleBits::pcm16;
    if (text == "24")
        return SampleBits::pcm24;
    if (text == "32f")
        return SampleBits::float32;
    throw UsageError("--bits takes 16, 24 or 32f (32-bit float), not " + inQuotes(text));
}

std::string writableExtensions()
{
    std::string list;
    for (const auto* container : availableContainers())
        list += (list.empty() ? "" : ", ") + inQuotes(container->extension);
    return list;
}

OutputFormat chooseOutputFormat(const std::string& outputPath, std::optional<SampleBits> bits, bool inputIsFloat,
                                int sampleRate, std::int64_t frames, std::uint64_t riffDataLimit)
{
    const auto extension = extensionOf(outputPath);
    const Container* container = nullptr;
    for (const auto* candidate : availableContainers())
        if (extension == candidate->extension)
            container = candidate;
    if (container == nullptr)
        throw Refusal(inQuotes(outputPath) + ": "
                      + (extension.empty() ? std::string("no extension to choose the format by")
                                           : "unknown output format " + inQuotes(extension))
                      + "; the renderer writes " + writableExtensions());

    OutputFormat format;
    format.lossy = container->lossy;
    if (container->lossy)
    {
        if (bits)
            throw UsageError("--bits does not apply to " + std::string(container->name) + ", a lossy format");
        format.sndfileFormat = container->major;
        format.name = std::string("stereo ") + container->name;
    }
    else
    {
        const auto chosen = bits.value_or(inputIsFloat && container->holdsFloat ? SampleBits::float32 : SampleBits::pcm24);
        if (chosen == SampleBits::float32 && ! container->holdsFloat)
            throw Refusal(inQuotes(outputPath) + ": " + container->name + " holds 16 or 24 bits, not 32-bit float");
        const auto dataBytes = (std::uint64_t) outputChannels * (std::uint64_t) bytesPerSample(chosen);
        const bool tooLarge = container->sizesAre32Bit && (frames < 0 || (std::uint64_t) frames > riffDataLimit / dataBytes);
        auto major = container->major;
        auto containerName = std::string(container->name);
        if (tooLarge && major == SF_FORMAT_WAV)
        {
            major = SF_FORMAT_RF64;
            containerName = "RF64 WAV";
        }
        else if (tooLarge)
            throw Refusal(inQuotes(outputPath) + ": the audio is too large for " + containerName
                          + " (4 GiB); write '.wav' (RF64 past 4 GiB) or '.flac'");
        format.sndfileFormat = major | subtypeOf(chosen);
        format.floatSamples = chosen == SampleBits::float32;
        format.name = std::string(bitsName(chosen)) + " stereo " + containerName;
    }

    if (const auto problem = encoderProblem(format.sndfileFormat, sampleRate))
        throw Refusal(inQuotes(outputPath) + ": " + format.name + " cannot be written at " + std::to_string(sampleRate)
                      + " Hz (" + *problem + ")");
    return format;
}
} // namespace render
