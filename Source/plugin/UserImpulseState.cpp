#include "plugin/UserImpulseState.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zqv
{
namespace
{
constexpr char marker[4] = { 'Z', 'Q', 'V', 'U' };
constexpr std::uint8_t formatVersion = 1;
constexpr std::uint8_t integerFormat = 0;
constexpr std::uint8_t floatFormat = 1;
constexpr size_t headerBytes = (size_t) UserImpulseTextLimits::headerBytes;
// zlib's framing: a two-byte header, and the Adler-32 of the data closing the stream.
constexpr size_t zlibHeaderBytes = 2;
constexpr size_t checksumBytes = 4;
// Each channel's samples are stored as byte planes, lowest byte first: the upper
// bytes of a decaying response are nearly constant and compress well, and apart
// from the noisy low bytes.
constexpr int compressionLevel = 6;
// Decompressed a piece at a time, so a small text claiming a long room costs no
// more memory than it really holds.
constexpr int inflateChunkBytes = 65536;

int bytesPerSample(int bits)
{
    return (bits + 7) / 8;
}

bool isStorableFormat(bool isFloat, int bits)
{
    return isFloat ? bits == 32 : bits >= UserImpulseLimits::minIntegerBits && bits <= UserImpulseLimits::maxIntegerBits;
}

void putUint32(std::uint8_t* to, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        to[i] = (std::uint8_t)(value >> (8 * i));
}

std::uint32_t getUint32(const std::uint8_t* from)
{
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= (std::uint32_t) from[i] << (8 * i);
    return value;
}

void putRate(std::uint8_t* to, double rate)
{
    std::uint64_t bits;
    std::memcpy(&bits, &rate, sizeof bits);
    putUint32(to, (std::uint32_t) bits);
    putUint32(to + 4, (std::uint32_t)(bits >> 32));
}

double getRate(const std::uint8_t* from)
{
    const auto bits = (std::uint64_t) getUint32(from) | ((std::uint64_t) getUint32(from + 4) << 32);
    double rate;
    std::memcpy(&rate, &bits, sizeof rate);
    return rate;
}

// Sign-extends the low `bytes` bytes of a stored sample.
std::int32_t widen(std::uint32_t stored, int bytes)
{
    const auto unused = 32 - 8 * bytes;
    return (std::int32_t)(stored << unused) >> unused;
}

std::uint32_t adler32(const std::vector<std::uint8_t>& data)
{
    // 5552 bytes is the most the sums take before they could overflow 32 bits.
    constexpr std::uint32_t modulus = 65521;
    constexpr size_t run = 5552;
    std::uint32_t a = 1, b = 0;
    for (size_t start = 0; start < data.size(); start += run)
    {
        const auto end = std::min(data.size(), start + run);
        for (size_t i = start; i < end; ++i)
        {
            a += data[i];
            b += a;
        }
        a %= modulus;
        b %= modulus;
    }
    return (b << 16) | a;
}

bool endsWithChecksum(const std::uint8_t* stream, size_t size, std::uint32_t checksum)
{
    if (size < zlibHeaderBytes + checksumBytes)
        return false;
    const auto* trailer = stream + size - checksumBytes;
    const auto stored = ((std::uint32_t) trailer[0] << 24) | ((std::uint32_t) trailer[1] << 16)
        | ((std::uint32_t) trailer[2] << 8) | (std::uint32_t) trailer[3];
    return stored == checksum;
}

bool fitsBits(std::int32_t value, int bits)
{
    if (bits >= 32)
        return true;
    const auto limit = (std::int64_t) 1 << (bits - 1);
    return value >= -limit && value < limit;
}
} // namespace

juce::String encodeUserImpulseAudio(const UserImpulseSamples& samples)
{
    std::uint8_t header[headerBytes] {};
    std::memcpy(header, marker, sizeof marker);
    header[4] = formatVersion;
    header[5] = samples.isFloat ? floatFormat : integerFormat;
    header[6] = (std::uint8_t) samples.bitsPerSample;
    header[7] = (std::uint8_t) samples.channels;
    putUint32(header + 8, (std::uint32_t) samples.length);
    putRate(header + 12, samples.sampleRate);

    const auto bytes = bytesPerSample(samples.bitsPerSample);
    // Sized for the samples as they are: compressed they rarely take more, so the
    // stream seldom grows (a chain of freed copies stays resident in many allocators).
    juce::MemoryOutputStream block((size_t) headerBytes + (size_t) samples.channels * (size_t) samples.length * (size_t) bytesPerSample(samples.bitsPerSample));
    block.write(header, headerBytes);
    {
        juce::GZIPCompressorOutputStream compressed(block, compressionLevel);
        // Each channel as byte planes (every sample's lowest byte, then the next...),
        // packed a piece at a time.
        constexpr int piece = 65536;
        std::vector<std::uint8_t> packed((size_t) std::min(piece, samples.length));
        for (int ch = 0; ch < samples.channels; ++ch)
            for (int b = 0; b < bytes; ++b)
                for (int from = 0; from < samples.length; from += piece)
                {
                    const auto count = std::min(piece, samples.length - from);
                    for (int i = 0; i < count; ++i)
                        packed[(size_t) i] = (std::uint8_t)((std::uint32_t) samples.word(ch, from + i) >> (8 * b));
                    compressed.write(packed.data(), (size_t) count);
                }
        compressed.flush();
    }
    return juce::Base64::toBase64(block.getData(), block.getDataSize());
}

std::optional<UserImpulseSamples> decodeUserImpulseAudio(const juce::String& encoded)
{
    juce::MemoryOutputStream decoded;
    if (! juce::Base64::convertFromBase64(decoded, encoded) || decoded.getDataSize() < headerBytes)
        return std::nullopt;
    // One spelling of the bytes: the reader would also take line breaks or no padding.
    if (juce::Base64::toBase64(decoded.getData(), decoded.getDataSize()) != encoded)
        return std::nullopt;
    const auto* header = static_cast<const std::uint8_t*>(decoded.getData());

    UserImpulseSamples samples;
    const auto format = header[5];
    samples.isFloat = format == floatFormat;
    samples.bitsPerSample = header[6];
    samples.channels = header[7];
    const auto length = getUint32(header + 8);
    samples.sampleRate = getRate(header + 12);
    if (std::memcmp(header, marker, sizeof marker) != 0 || header[4] != formatVersion
        || (format != integerFormat && format != floatFormat) || ! isStorableFormat(samples.isFloat, samples.bitsPerSample)
        || ! UserImpulseLimits::isChannelCount(samples.channels) || ! UserImpulseLimits::isRate(samples.sampleRate)
        || ! UserImpulseLimits::isLength((juce::int64) length, samples.sampleRate))
        return std::nullopt;
    samples.length = (int) length;

    const auto bytes = bytesPerSample(samples.bitsPerSample);
    const auto expected = (size_t) samples.channels * (size_t) samples.length * (size_t) bytes;
    juce::MemoryInputStream compressed(header + headerBytes, decoded.getDataSize() - headerBytes, false);
    juce::GZIPDecompressorInputStream inflater(compressed);
    std::vector<std::uint8_t> packed;
    std::vector<std::uint8_t> piece((size_t) inflateChunkBytes);
    for (;;)
    {
        const auto got = inflater.read(piece.data(), inflateChunkBytes);
        if (got <= 0)
            break;
        if (packed.size() + (size_t) got > expected)
            return std::nullopt;
        packed.insert(packed.end(), piece.begin(), piece.begin() + got);
    }
    // The reader stops at the samples and never looks at the checksum: checked here,
    // it also makes sure nothing was cut off or appended after the stream.
    const auto* stream = header + headerBytes;
    if (packed.size() != expected || ! endsWithChecksum(stream, decoded.getDataSize() - headerBytes, adler32(packed)))
        return std::nullopt;

    samples.words.resize((size_t) samples.channels * (size_t) samples.length);
    for (size_t n = 0; n < samples.words.size(); ++n)
    {
        const auto* planes = packed.data() + (n / (size_t) samples.length) * (size_t) samples.length * (size_t) bytes;
        const auto frame = n % (size_t) samples.length;
        std::uint32_t stored = 0;
        for (int b = 0; b < bytes; ++b)
            stored |= (std::uint32_t) planes[(size_t) b * (size_t) samples.length + frame] << (8 * b);
        auto& word = samples.words[n];
        word = widen(stored, bytes);
        if (samples.isFloat)
        {
            float value;
            std::memcpy(&value, &word, sizeof value);
            if (! std::isfinite(value))
                return std::nullopt;
        }
        else if (! fitsBits(word, samples.bitsPerSample))
            return std::nullopt;
    }
    return samples;
}

StoredUserImpulse readUserImpulse(const juce::ValueTree& variables)
{
    const auto hasName = variables.hasProperty(UserImpulseStateKeys::name);
    const auto hasAudio = variables.hasProperty(UserImpulseStateKeys::audio);
    StoredUserImpulse stored;
    if (! hasName && ! hasAudio)
        return stored;

    stored.kind = StoredUserImpulse::Kind::damaged;
    const auto& name = variables.getProperty(UserImpulseStateKeys::name);
    const auto& audio = variables.getProperty(UserImpulseStateKeys::audio);
    if (! hasName || ! hasAudio || ! name.isString() || ! audio.isString() || name.toString().isEmpty())
        return stored;
    auto samples = decodeUserImpulseAudio(audio.toString());
    if (! samples)
        return stored;
    samples->name = name.toString();
    stored.samples = std::move(*samples);
    stored.kind = StoredUserImpulse::Kind::room;
    return stored;
}

void writeUserImpulse(juce::ValueTree& variables, const UserImpulseSamples& samples)
{
    writeUserImpulse(variables, samples.name, encodeUserImpulseAudio(samples));
}

void writeUserImpulse(juce::ValueTree& variables, const juce::String& name, const juce::String& encodedAudio)
{
    variables.setProperty(UserImpulseStateKeys::name, name, nullptr);
    variables.setProperty(UserImpulseStateKeys::audio, encodedAudio, nullptr);
}

void removeUserImpulse(juce::ValueTree& variables)
{
    variables.removeProperty(UserImpulseStateKeys::name, nullptr);
    variables.removeProperty(UserImpulseStateKeys::audio, nullptr);
}
} // namespace zqv
