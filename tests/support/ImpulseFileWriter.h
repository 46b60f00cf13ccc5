#pragma once

// Writes small impulse-response files byte by byte, so tests and the fuzzer's seed
// maker control every header field, including the ones the framework's writers
// never produce (32-bit integer and 64-bit float WAV, AIFC floats, broken headers).

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace zqv::testing
{
enum class Container
{
    wav,
    wavExtensible,
    aiff,
    aifc,       // uncompressed, big-endian ("NONE"); 32-bit floats as "fl32"
    aifcLittle, // "sowt"
    flac
};

// Samples as the loader keeps them: integers right-aligned, or float bit patterns;
// channel after channel. A 64-bit float file stores each float widened.
struct ImpulseFixture
{
    Container container = Container::wav;
    int channels = 1;
    double rate = 48000.0;
    int bits = 16;
    bool isFloat = false;
    int length = 0;
    std::vector<std::int32_t> words;
};

inline void putLe(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back((std::uint8_t)(value >> (8 * i)));
}

inline void putBe(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes)
{
    for (int i = bytes; --i >= 0;)
        out.push_back((std::uint8_t)(value >> (8 * i)));
}

inline void putText(std::vector<std::uint8_t>& out, const char* text)
{
    // A byte at a time: GCC 12 at -O3 warns falsely on a range insert into an empty vector.
    for (; *text != '\0'; ++text)
        out.push_back((std::uint8_t) *text);
}

// The 80-bit extended float AIFF keeps its rate in (positive rates only).
inline void putExtended(std::vector<std::uint8_t>& out, double rate)
{
    int exponent = 0;
    const auto fraction = std::frexp(rate, &exponent); // rate = fraction * 2^exponent, fraction in [0.5, 1)
    const auto mantissa = (std::uint64_t) std::ldexp(fraction, 64);
    putBe(out, (std::uint64_t)(16383 + exponent - 1), 2);
    putBe(out, mantissa, 8);
}

// One sample's bytes as the container stores it (little or big endian).
inline void putSample(std::vector<std::uint8_t>& out, const ImpulseFixture& fixture, std::int32_t word, bool bigEndian)
{
    if (fixture.isFloat && fixture.bits == 64)
    {
        float value;
        std::memcpy(&value, &word, sizeof value);
        const double wide = value;
        std::uint64_t bits;
        std::memcpy(&bits, &wide, sizeof bits);
        bigEndian ? putBe(out, bits, 8) : putLe(out, bits, 8);
        return;
    }
    const auto bytes = (fixture.bits + 7) / 8;
    // Integers are left-aligned in their bytes; 8-bit WAV is unsigned.
    auto stored = fixture.isFloat ? (std::uint32_t) word : (std::uint32_t) word << (8 * bytes - fixture.bits);
    if (! fixture.isFloat && bytes == 1 && ! bigEndian && fixture.container != Container::aifcLittle)
        stored = (std::uint32_t)(word + 128);
    bigEndian ? putBe(out, stored, bytes) : putLe(out, stored, bytes);
}

inline std::int32_t wordAt(const ImpulseFixture& fixture, int channel, int frame)
{
    return fixture.words[(size_t) channel * (size_t) fixture.length + (size_t) frame];
}

inline std::vector<std::uint8_t> wavBytes(const ImpulseFixture& fixture)
{
    const auto extensible = fixture.container == Container::wavExtensible;
    const auto bytes = (fixture.bits + 7) / 8;
    const auto formatTag = fixture.isFloat ? 3 : 1;
    std::vector<std::uint8_t> fmt;
    putLe(fmt, extensible ? 0xfffe : (std::uint64_t) formatTag, 2);
    putLe(fmt, (std::uint64_t) fixture.channels, 2);
    putLe(fmt, (std::uint64_t) fixture.rate, 4);
    putLe(fmt, (std::uint64_t)(fixture.rate * fixture.channels * bytes), 4);
    putLe(fmt, (std::uint64_t)(fixture.channels * bytes), 2);
    putLe(fmt, (std::uint64_t)(8 * bytes), 2);
    if (extensible)
    {
        putLe(fmt, 22, 2);
        putLe(fmt, (std::uint64_t) fixture.bits, 2);
        putLe(fmt, 0, 4);
        const std::uint8_t guidTail[14] = { 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71 };
        putLe(fmt, (std::uint64_t) formatTag, 2);
        fmt.insert(fmt.end(), guidTail, guidTail + 14);
    }
    std::vector<std::uint8_t> data;
    for (int i = 0; i < fixture.length; ++i)
        for (int ch = 0; ch < fixture.channels; ++ch)
            putSample(data, fixture, wordAt(fixture, ch, i), false);

    std::vector<std::uint8_t> out;
    putText(out, "RIFF");
    putLe(out, 4 + 8 + fmt.size() + 8 + data.size() + (data.size() & 1), 4);
    putText(out, "WAVE");
    putText(out, "fmt ");
    putLe(out, fmt.size(), 4);
    out.insert(out.end(), fmt.begin(), fmt.end());
    putText(out, "data");
    putLe(out, data.size(), 4);
    out.insert(out.end(), data.begin(), data.end());
    if (data.size() & 1)
        out.push_back(0);
    return out;
}

inline std::vector<std::uint8_t> aiffBytes(const ImpulseFixture& fixture)
{
    const auto compressed = fixture.container != Container::aiff;
    const auto little = fixture.container == Container::aifcLittle;
    std::vector<std::uint8_t> comm;
    putBe(comm, (std::uint64_t) fixture.channels, 2);
    putBe(comm, (std::uint64_t) fixture.length, 4);
    putBe(comm, (std::uint64_t) fixture.bits, 2);
    putExtended(comm, fixture.rate);
    if (compressed)
    {
        putText(comm, fixture.isFloat ? "fl32" : (little ? "sowt" : "NONE"));
        putBe(comm, 0, 2); // an empty name, padded to an even length
    }
    std::vector<std::uint8_t> ssnd;
    putBe(ssnd, 0, 4);
    putBe(ssnd, 0, 4);
    for (int i = 0; i < fixture.length; ++i)
        for (int ch = 0; ch < fixture.channels; ++ch)
            putSample(ssnd, fixture, wordAt(fixture, ch, i), ! little);

    std::vector<std::uint8_t> out;
    putText(out, "FORM");
    putBe(out, 4 + 8 + comm.size() + 8 + ssnd.size() + (ssnd.size() & 1), 4);
    putText(out, compressed ? "AIFC" : "AIFF");
    putText(out, "COMM");
    putBe(out, comm.size(), 4);
    out.insert(out.end(), comm.begin(), comm.end());
    putText(out, "SSND");
    putBe(out, ssnd.size(), 4);
    out.insert(out.end(), ssnd.begin(), ssnd.end());
    if (ssnd.size() & 1)
        out.push_back(0);
    return out;
}

#if TINDERHALL_READS_FLAC
inline std::vector<std::uint8_t> flacBytes(const ImpulseFixture& fixture)
{
    juce::MemoryBlock block;
    {
        auto* stream = new juce::MemoryOutputStream(block, false);
        std::unique_ptr<juce::AudioFormatWriter> writer(
            juce::FlacAudioFormat().createWriterFor(stream, fixture.rate, (unsigned) fixture.channels, fixture.bits, {}, 0));
        if (writer == nullptr)
        {
            delete stream;
            return {};
        }
        // The writer takes integers left-aligned in 32 bits.
        std::vector<std::vector<int>> aligned((size_t) fixture.channels, std::vector<int>((size_t) fixture.length));
        std::vector<const int*> pointers;
        for (int ch = 0; ch < fixture.channels; ++ch)
        {
            for (int i = 0; i < fixture.length; ++i)
                aligned[(size_t) ch][(size_t) i] = (int) ((std::uint32_t) wordAt(fixture, ch, i) << (32 - fixture.bits));
            pointers.push_back(aligned[(size_t) ch].data());
        }
        pointers.push_back(nullptr);
        writer->write(pointers.data(), fixture.length);
    }
    return { static_cast<const std::uint8_t*>(block.getData()),
             static_cast<const std::uint8_t*>(block.getData()) + block.getSize() };
}
#endif

inline std::vector<std::uint8_t> impulseFileBytes(const ImpulseFixture& fixture)
{
    switch (fixture.container)
    {
        case Container::wav:
        case Container::wavExtensible:
            return wavBytes(fixture);
        case Container::aiff:
        case Container::aifc:
        case Container::aifcLittle:
            return aiffBytes(fixture);
        case Container::flac:
#if TINDERHALL_READS_FLAC
            return flacBytes(fixture);
#else
            return {};
#endif
    }
    return {};
}

inline bool writeBytes(const juce::File& file, const std::vector<std::uint8_t>& bytes)
{
    file.deleteFile();
    if (bytes.empty())
        return file.create().wasOk();
    return file.replaceWithData(bytes.data(), bytes.size());
}

// A decaying, sign-alternating response that fills its bit depth: word i of channel
// ch, with `silentTail` frames of silence at the end.
inline ImpulseFixture decayingImpulse(Container container, int channels, double rate, int bits, bool isFloat,
                                      int length, int silentTail = 0)
{
    ImpulseFixture fixture { container, channels, rate, bits, isFloat, length, {} };
    const auto fullScale = isFloat ? 1.0 : std::ldexp(1.0, bits - 1) - 1.0;
    std::uint32_t noise = 12345u;
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < length; ++i)
        {
            noise = noise * 1664525u + 1013904223u;
            const auto random = (double) (noise >> 8) / (double) (1u << 24) * 2.0 - 1.0;
            const auto level = i >= length - silentTail ? 0.0
                                                        : random * std::exp(-6.0 * i / length) / (1.0 + 0.5 * ch);
            if (isFloat)
            {
                const auto value = (float) level;
                std::int32_t word;
                std::memcpy(&word, &value, sizeof word);
                fixture.words.push_back(word);
            }
            else
                fixture.words.push_back((std::int32_t) std::lround(level * fullScale));
        }
    return fixture;
}
} // namespace zqv::testing
