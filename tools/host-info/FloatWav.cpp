#include "FloatWav.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tinderhall::wav
{
namespace
{
constexpr uint16_t formatPcm = 1;
constexpr uint16_t formatFloat = 3;
constexpr uint16_t formatExtensible = 0xFFFE;

uint32_t little32(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t little16(const unsigned char* p)
{
    return uint16_t(p[0] | p[1] << 8);
}

float sampleAt(const unsigned char* p, uint16_t format, uint16_t bits)
{
    if (format == formatFloat)
    {
        float value;
        const uint32_t word = little32(p);
        std::memcpy(&value, &word, sizeof value);
        return value;
    }
    switch (bits)
    {
        case 16:
            return float(int16_t(little16(p))) / 32768.0f;
        case 24:
            return float(int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8) / 8388608.0f;
        default:
            return float(double(int32_t(little32(p))) / 2147483648.0);
    }
}

void put32(std::string& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out += char((value >> (8 * i)) & 0xFF);
}

void put16(std::string& out, uint16_t value)
{
    out += char(value & 0xFF);
    out += char(value >> 8);
}
} // namespace

Audio read(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (! file)
        throw std::runtime_error("cannot open " + path);
    const std::vector<unsigned char> bytes { std::istreambuf_iterator<char>(file), {} };
    const auto fail = [&](const std::string& why)
    { return std::runtime_error(path + ": " + why); };

    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        throw fail("not a RIFF WAVE file");

    uint16_t format = 0, channelCount = 0, bits = 0;
    uint32_t rate = 0;
    const unsigned char* data = nullptr;
    size_t dataSize = 0;
    for (size_t at = 12; at + 8 <= bytes.size();)
    {
        const auto* chunk = bytes.data() + at;
        const size_t size = little32(chunk + 4);
        const size_t available = std::min(size, bytes.size() - at - 8);
        if (std::memcmp(chunk, "fmt ", 4) == 0 && available >= 16)
        {
            format = little16(chunk + 8);
            channelCount = little16(chunk + 10);
            rate = little32(chunk + 12);
            bits = little16(chunk + 22);
            if (format == formatExtensible && available >= 26)
                format = little16(chunk + 32);
        }
        else if (std::memcmp(chunk, "data", 4) == 0)
        {
            data = chunk + 8;
            dataSize = available;
        }
        at += 8 + size + (size & 1);
    }

    const bool pcm = format == formatPcm && (bits == 16 || bits == 24 || bits == 32);
    if (! pcm && ! (format == formatFloat && bits == 32))
        throw fail("only 16-, 24- and 32-bit PCM and 32-bit float WAV files are read");
    if (channelCount < 1 || channelCount > 2)
        throw fail("only mono and stereo files are read");
    if (rate == 0 || data == nullptr)
        throw fail("no sample rate or no audio data");

    const size_t bytesPerSample = bits / 8;
    const size_t frames = dataSize / (bytesPerSample * channelCount);
    Audio audio;
    audio.sampleRate = rate;
    audio.channels.assign(channelCount, std::vector<float>(frames));
    for (size_t frame = 0; frame < frames; ++frame)
        for (size_t channel = 0; channel < channelCount; ++channel)
            audio.channels[channel][frame] =
                sampleAt(data + (frame * channelCount + channel) * bytesPerSample, format, bits);
    return audio;
}

void writeFloat(const std::string& path, const Audio& audio)
{
    const auto channelCount = uint16_t(audio.channels.size());
    const auto frames = audio.frames();
    const uint64_t dataSize = uint64_t(frames) * channelCount * 4;
    if (channelCount == 0 || dataSize > 0xFFFFFFFFull - 64)
        throw std::runtime_error(path + ": nothing to write, or too long for a WAV file");

    std::string out;
    out.reserve(size_t(dataSize) + 64);
    out += "RIFF";
    put32(out, uint32_t(4 + 8 + 18 + 8 + 4 + 8 + dataSize));
    out += "WAVEfmt ";
    put32(out, 18);
    put16(out, formatFloat);
    put16(out, channelCount);
    put32(out, uint32_t(audio.sampleRate));
    put32(out, uint32_t(audio.sampleRate) * channelCount * 4);
    put16(out, uint16_t(channelCount * 4));
    put16(out, 32);
    put16(out, 0);
    // Non-PCM formats carry the frame count in a fact chunk.
    out += "fact";
    put32(out, 4);
    put32(out, uint32_t(frames));
    out += "data";
    put32(out, uint32_t(dataSize));
    for (size_t frame = 0; frame < frames; ++frame)
        for (const auto& channel : audio.channels)
        {
            uint32_t word;
            std::memcpy(&word, &channel[frame], sizeof word);
            put32(out, word);
        }

    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(out.data(), std::streamsize(out.size()));
    if (! file.flush())
        throw std::runtime_error("cannot write " + path);
}
} // namespace tinderhall::wav
