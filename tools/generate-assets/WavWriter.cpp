#include "WavWriter.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace assetgen
{
namespace
{
class ByteWriter
{
public:
    explicit ByteWriter(std::vector<std::uint8_t>& target) : bytes(target) {}

    void tag(const char (&fourCC)[5])
    {
        for (int i = 0; i < 4; ++i)
            bytes.push_back((std::uint8_t) fourCC[i]);
    }

    void u16(std::uint32_t v)
    {
        bytes.push_back((std::uint8_t)(v & 0xFF));
        bytes.push_back((std::uint8_t)((v >> 8) & 0xFF));
    }

    void u32(std::uint32_t v)
    {
        u16(v & 0xFFFF);
        u16(v >> 16);
    }

    void s24(std::int32_t v)
    {
        const auto u = (std::uint32_t) v;
        bytes.push_back((std::uint8_t)(u & 0xFF));
        bytes.push_back((std::uint8_t)((u >> 8) & 0xFF));
        bytes.push_back((std::uint8_t)((u >> 16) & 0xFF));
    }

    // A fixed-width ASCII field, NUL-padded.
    void text(const std::string& s, std::size_t width)
    {
        if (s.size() > width)
            throw std::length_error("broadcast wave field too long: " + s);
        for (char c : s)
            bytes.push_back((std::uint8_t) c);
        zeros(width - s.size());
    }

    void zeros(std::size_t count) { bytes.insert(bytes.end(), count, 0); }

private:
    std::vector<std::uint8_t>& bytes;
};

constexpr std::uint32_t sampleRate = 48000;
constexpr std::uint32_t channels = 2;
constexpr std::uint32_t bytesPerFrame = 6;
constexpr std::uint32_t bextSize = 602;
} // namespace

std::int32_t quantise24(double sample) noexcept
{
    const double scaled = std::nearbyint(sample * 8388608.0);
    return (std::int32_t) std::clamp(scaled, -8388608.0, 8388607.0);
}

std::vector<std::uint8_t> makeBroadcastWave(const std::vector<double>& left,
                                            const std::vector<double>& right,
                                            const BroadcastInfo& info)
{
    if (left.size() != right.size())
        throw std::invalid_argument("channels differ in length");

    const auto frames = (std::uint32_t) left.size();
    const std::uint32_t dataSize = frames * bytesPerFrame;
    const std::uint32_t riffSize = 4 + (8 + 16) + (8 + bextSize) + (8 + dataSize);

    std::vector<std::uint8_t> bytes;
    bytes.reserve(8 + riffSize);
    ByteWriter out(bytes);

    out.tag("RIFF");
    out.u32(riffSize);
    out.tag("WAVE");

    out.tag("fmt ");
    out.u32(16);
    out.u16(1); // integer PCM
    out.u16(channels);
    out.u32(sampleRate);
    out.u32(sampleRate * bytesPerFrame);
    out.u16(bytesPerFrame);
    out.u16(24);

    // Broadcast Wave extension, version 1: the loudness fields of version 2 stay
    // in the reserved area as zeros.
    out.tag("bext");
    out.u32(bextSize);
    out.text(info.description, 256);
    out.text(info.originator, 32);
    out.text(info.originatorReference, 32);
    out.text(info.date, 10);
    out.text(info.time, 8);
    out.u32(0);     // time reference, low
    out.u32(0);     // time reference, high
    out.u16(1);     // version
    out.zeros(64);  // UMID
    out.zeros(190); // reserved (loudness fields included)

    out.tag("data");
    out.u32(dataSize);
    for (std::size_t i = 0; i < left.size(); ++i)
    {
        out.s24(quantise24(left[i]));
        out.s24(quantise24(right[i]));
    }
    return bytes;
}
} // namespace assetgen
