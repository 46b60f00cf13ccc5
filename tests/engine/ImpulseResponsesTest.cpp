// Measures every shipped impulse response, so a regenerated set cannot silently lose
// what makes it a usable reverb: reverberation times per octave band, a wide tail,
// safe levels, no direct sound, gates that close, and the exact file layout.

#include "ImpulseAnalysis.h"
#include "engine/ImpulseCatalogue.h"

#include <BinaryData.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{
struct IR
{
    const char* resource;
    const char* displayName;
    int frames;
    bool gate;
};

const std::array<IR, 16> irs { {
    { "gate1_wav", "Gate 1", 15789, true },
    { "gate2_wav", "Gate 2", 27399, true },
    { "large1_wav", "Large 1", 67783, false },
    { "large2_wav", "Large 2", 74512, false },
    { "large3_wav", "Large 3", 87921, false },
    { "large4_wav", "Large 4", 178690, false },
    { "medium1_wav", "Medium 1", 35157, false },
    { "medium2_wav", "Medium 2", 37432, false },
    { "medium3_wav", "Medium 3", 48584, false },
    { "medium4_wav", "Medium 4", 72426, false },
    { "medium5_wav", "Medium 5", 54597, false },
    { "medium6_wav", "Medium 6", 64664, false },
    { "small1_wav", "Small 1", 16741, false },
    { "small2_wav", "Small 2", 36268, false },
    { "small3_wav", "Small 3", 38639, false },
    { "small4_wav", "Small 4", 47560, false },
} };

constexpr double sampleRate = 48000.0;

double toDb(double gain) { return 20.0 * std::log10(gain); }

struct Decoded
{
    std::vector<double> left, right;
};

// Decodes through the plug-in's own opener, as the engine does.
Decoded decode(int index)
{
    auto reader = zqv::readerFor(index);
    if (reader == nullptr)
        return {};
    juce::AudioBuffer<float> buffer(2, (int) reader->lengthInSamples);
    if (! reader->read(&buffer, 0, buffer.getNumSamples(), 0, true, true))
        return {};
    Decoded d;
    d.left.assign(buffer.getReadPointer(0), buffer.getReadPointer(0) + buffer.getNumSamples());
    d.right.assign(buffer.getReadPointer(1), buffer.getReadPointer(1) + buffer.getNumSamples());
    return d;
}

std::uint32_t le32(const unsigned char* p) { return (std::uint32_t) p[0] | (std::uint32_t) p[1] << 8 | (std::uint32_t) p[2] << 16 | (std::uint32_t) p[3] << 24; }
std::uint16_t le16(const unsigned char* p) { return (std::uint16_t)(p[0] | (p[1] << 8)); }

class ImpulseResponse : public ::testing::TestWithParam<int>
{
protected:
    const IR& ir() const { return irs[(size_t) GetParam()]; }

    const Decoded& samples() const
    {
        static std::array<Decoded, 16> cache;
        auto& d = cache[(size_t) GetParam()];
        if (d.left.empty())
            d = decode(GetParam());
        return d;
    }

    double fileSeconds() const { return ir().frames / sampleRate; }
};

// Rooms and halls decay; gates hold and close.
class RoomResponse : public ImpulseResponse
{
};
class GatedResponse : public ImpulseResponse
{
};

std::string nameOf(const ::testing::TestParamInfo<int>& info)
{
    std::string name = irs[(size_t) info.param].resource;
    return name.substr(0, name.size() - 4);
}

struct BandTimes
{
    double t500, t1k, t4k;
};

BandTimes bandTimes(const Decoded& s)
{
    return { irtest::bandT30(s.left, s.right, 500.0, sampleRate), irtest::bandT30(s.left, s.right, 1000.0, sampleRate),
             irtest::bandT30(s.left, s.right, 4000.0, sampleRate) };
}

void printMeasurements(const IR& ir, const Decoded& s, const BandTimes& t)
{
    const double peak = std::max(irtest::peakOf(s.left), irtest::peakOf(s.right));
    std::printf("  %-8s %.4f s  T30 500 Hz %.3f s  1 kHz %.3f s  4 kHz %.3f s  (mid / length %.2f)  peak %.2f dBFS\n",
                ir.displayName, ir.frames / sampleRate, t.t500, t.t1k, t.t4k,
                0.5 * (t.t500 + t.t1k) / (ir.frames / sampleRate), toDb(peak));
}
} // namespace

TEST_P(ImpulseResponse, FileHasExactlyFmtBextAndDataChunks)
{
    int size = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(BinaryData::getNamedResource(ir().resource, size));
    ASSERT_NE(bytes, nullptr);
    ASSERT_EQ(size, 654 + 6 * ir().frames);
    ASSERT_EQ(std::memcmp(bytes, "RIFF", 4), 0);
    EXPECT_EQ(le32(bytes + 4), (std::uint32_t) size - 8);
    ASSERT_EQ(std::memcmp(bytes + 8, "WAVE", 4), 0);

    const unsigned char* fmt = bytes + 12;
    ASSERT_EQ(std::memcmp(fmt, "fmt ", 4), 0);
    EXPECT_EQ(le32(fmt + 4), 16u);
    EXPECT_EQ(le16(fmt + 8), 1);       // integer PCM
    EXPECT_EQ(le16(fmt + 10), 2);      // channels
    EXPECT_EQ(le32(fmt + 12), 48000u); // sample rate
    EXPECT_EQ(le32(fmt + 16), 288000u);
    EXPECT_EQ(le16(fmt + 20), 6);  // block align
    EXPECT_EQ(le16(fmt + 22), 24); // bits

    const unsigned char* bext = fmt + 8 + 16;
    ASSERT_EQ(std::memcmp(bext, "bext", 4), 0);
    EXPECT_EQ(le32(bext + 4), 602u);
    const std::string description(reinterpret_cast<const char*>(bext + 8), strnlen(reinterpret_cast<const char*>(bext + 8), 256));
    EXPECT_NE(description.find(std::string("\"") + ir().displayName + "\""), std::string::npos) << description;
    const std::string date(reinterpret_cast<const char*>(bext + 8 + 256 + 64), 10);
    EXPECT_TRUE(date[4] == '-' && date[7] == '-') << date;
    EXPECT_EQ(le16(bext + 8 + 256 + 64 + 18 + 8), 1); // version

    const unsigned char* data = bext + 8 + 602;
    ASSERT_EQ(std::memcmp(data, "data", 4), 0);
    EXPECT_EQ(le32(data + 4), (std::uint32_t)(6 * ir().frames)); // and the file ends with it
}

TEST_P(ImpulseResponse, LevelsAreSafeAndBalanced)
{
    const auto& s = samples();
    ASSERT_EQ(s.left.size(), (size_t) ir().frames);

    const double peak = std::max(irtest::peakOf(s.left), irtest::peakOf(s.right));
    EXPECT_LT(toDb(peak), -1.0);  // headroom, so nothing clips
    EXPECT_GT(toDb(peak), -12.0); // and not so quiet that 24 bits are wasted

    // DC: the mean of each channel far below the signal.
    EXPECT_LT(std::abs(irtest::mean(s.left)), 1.0e-5);
    EXPECT_LT(std::abs(irtest::mean(s.right)), 1.0e-5);

    double left = 0.0, right = 0.0;
    for (size_t i = 0; i < s.left.size(); ++i)
    {
        left += s.left[i] * s.left[i];
        right += s.right[i] * s.right[i];
    }
    EXPECT_LT(std::abs(10.0 * std::log10(left / right)), 3.0) << "one channel much louder than the other";
}

// The dry path supplies the direct sound: the response starts silent and the first
// reflection arrives within a few milliseconds.
TEST_P(ImpulseResponse, StartsWithFirstReflectionNotDirectSound)
{
    const auto& s = samples();
    const double peak = std::max(irtest::peakOf(s.left), irtest::peakOf(s.right));
    size_t first = 0;
    while (first < s.left.size() && std::max(std::abs(s.left[first]), std::abs(s.right[first])) < peak * 0.01)
        ++first;

    const double firstMs = 1000.0 * (double) first / sampleRate;
    EXPECT_GE(firstMs, 0.5);
    EXPECT_LE(firstMs, 10.0);
    for (size_t i = 0; i < 24; ++i) // first half millisecond
        EXPECT_LT(std::max(std::abs(s.left[i]), std::abs(s.right[i])), peak * 0.001) << i;
}

// The tail (a gate's plateau) is decorrelated between the channels: wide, not mono.
TEST_P(ImpulseResponse, TailIsWide)
{
    const auto& s = samples();
    const auto decay = irtest::schroederDecay({ s.left, s.right });
    const size_t begin = ir().gate ? (size_t) (0.03 * sampleRate) : irtest::firstBelow(decay, -10.0);
    const size_t end = irtest::firstBelow(decay, -40.0);
    ASSERT_LT(begin + 4800, end) << "tail shorter than 100 ms";
    const double rho = irtest::correlation(s.left, s.right, begin, end);
    EXPECT_GT(rho, -0.1);
    EXPECT_LT(rho, 0.4);
    std::printf("  %-8s tail correlation %+.3f\n", ir().displayName, rho);
}

TEST_P(RoomResponse, DecayMatchesTheSpace)
{
    const auto t = bandTimes(samples());
    printMeasurements(ir(), samples(), t);

    // About -60 dB shortly before the end of the file.
    const double mid = 0.5 * (t.t500 + t.t1k);
    EXPECT_GE(mid, 0.80 * fileSeconds());
    EXPECT_LE(mid, 0.90 * fileSeconds());
    for (double band : { t.t500, t.t1k })
    {
        EXPECT_GE(band, 0.75 * fileSeconds());
        EXPECT_LE(band, 0.95 * fileSeconds());
    }
    // Highs die away faster than lows.
    EXPECT_LT(t.t4k, 0.95 * t.t500);
    EXPECT_LT(t.t4k, t.t1k);
}

// The tail is faded out, not cut: it ends at zero, far below its loudest part.
TEST_P(RoomResponse, TailEndsInAFade)
{
    const auto& s = samples();
    EXPECT_EQ(s.left.back(), 0.0);
    EXPECT_EQ(s.right.back(), 0.0);
    const auto levels = irtest::windowLevels(s.left, s.right, 480);
    const double loudest = *std::max_element(levels.begin(), levels.end());
    EXPECT_LT(levels.back(), loudest - 50.0);
}

// Gated reverb: a dense, roughly level plateau, then a steep cut that is over well
// before the file ends.
TEST_P(GatedResponse, HoldsThenCloses)
{
    const auto& s = samples();
    printMeasurements(ir(), s, bandTimes(s));

    const auto levels = irtest::windowLevels(s.left, s.right, 480); // 10 ms windows
    const size_t settled = 2;                                       // the first 20 ms are discrete reflections
    double reference = -400.0;
    for (size_t w = settled; w < levels.size(); ++w)
        reference = std::max(reference, levels[w]);

    size_t lastLoud = settled;
    for (size_t w = settled; w < levels.size(); ++w)
        if (levels[w] >= reference - 10.0)
            lastLoud = w;
    size_t firstQuiet = lastLoud;
    while (firstQuiet < levels.size() && levels[firstQuiet] > reference - 50.0)
        ++firstQuiet;
    ASSERT_LT(firstQuiet, levels.size()) << "never closes";

    for (size_t w = settled; w <= lastLoud; ++w)
        EXPECT_GE(levels[w], reference - 10.0) << "plateau dips at " << w * 10 << " ms";
    EXPECT_GE(lastLoud * 10, 150u) << "plateau too short";
    EXPECT_LE((firstQuiet - lastLoud) * 10, 50u) << "cut not steep";
    EXPECT_LE((double) firstQuiet * 0.01, 0.8 * fileSeconds()) << "cut too close to the end";
    for (size_t w = firstQuiet; w < levels.size(); ++w)
        EXPECT_LE(levels[w], reference - 50.0) << "sound after the cut at " << w * 10 << " ms";
    std::printf("  %-8s plateau to %zu ms, silent from %zu ms of %.0f ms\n", ir().displayName, lastLoud * 10 + 10,
                firstQuiet * 10, 1000.0 * fileSeconds());
}

INSTANTIATE_TEST_SUITE_P(Shipped, ImpulseResponse, ::testing::Range(0, 16), nameOf);
INSTANTIATE_TEST_SUITE_P(Shipped, GatedResponse, ::testing::Range(0, 2), nameOf);
INSTANTIATE_TEST_SUITE_P(Shipped, RoomResponse, ::testing::Range(2, 16), nameOf);
