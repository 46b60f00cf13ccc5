#pragma once

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace hosttest
{
// The samples of a 16- or 24-bit PCM WAV file as integers, channel after channel:
// enough for the embedded rooms, read without the framework's readers.
struct PcmWav
{
    int channels = 0;
    int bits = 0;
    double rate = 0.0;
    int length = 0;
    std::vector<std::int32_t> words;

    std::int32_t word(int channel, int frame) const { return words[(size_t) channel * (size_t) length + (size_t) frame]; }
};

inline PcmWav readPcmWav(const juce::File& file)
{
    PcmWav wav;
    juce::MemoryBlock bytes;
    if (! file.loadFileAsData(bytes) || bytes.getSize() < 12)
        return wav;
    const auto* data = static_cast<const unsigned char*>(bytes.getData());
    const auto size = bytes.getSize();
    const auto u16 = [&](size_t at)
    { return (int) (data[at] | (data[at + 1] << 8)); };
    const auto u32 = [&](size_t at)
    { return (size_t) data[at] | ((size_t) data[at + 1] << 8) | ((size_t) data[at + 2] << 16) | ((size_t) data[at + 3] << 24); };

    for (size_t at = 12; at + 8 <= size;)
    {
        const auto chunkSize = u32(at + 4);
        const auto body = at + 8;
        if (std::memcmp(data + at, "fmt ", 4) == 0)
        {
            wav.channels = u16(body + 2);
            wav.rate = (double) u32(body + 4);
            wav.bits = u16(body + 14);
        }
        else if (std::memcmp(data + at, "data", 4) == 0 && wav.channels > 0 && (wav.bits == 16 || wav.bits == 24))
        {
            const auto sampleBytes = (size_t) wav.bits / 8;
            const auto frameBytes = sampleBytes * (size_t) wav.channels;
            const auto end = std::min(size, body + chunkSize);
            wav.length = (int) ((end - body) / frameBytes);
            wav.words.resize((size_t) wav.channels * (size_t) wav.length);
            for (int i = 0; i < wav.length; ++i)
                for (int ch = 0; ch < wav.channels; ++ch)
                {
                    const auto p = body + (size_t) i * frameBytes + (size_t) ch * sampleBytes;
                    wav.words[(size_t) ch * (size_t) wav.length + (size_t) i] = wav.bits == 16
                        ? (std::int32_t)(std::int16_t) u16(p)
                        : (std::int32_t)(((std::uint32_t) data[p] << 8) | ((std::uint32_t) data[p + 1] << 16) | ((std::uint32_t) data[p + 2] << 24)) >> 8;
                }
            return wav;
        }
        at = body + chunkSize + (chunkSize & 1);
    }
    return {};
}
} // namespace hosttest
