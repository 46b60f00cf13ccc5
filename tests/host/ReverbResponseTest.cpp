// The impulse response of the built bundles, heard through JUCE's VST3 and LV2 hosting:
// at 100 % mix with open filters the reverb starts where the impulse response
// starts (no latency), dies away within the tail the plug-in reports, and the
// Decay control shortens it.
#include "HostedPlugin.h"
#include "PcmWav.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace hosttest;

namespace
{
constexpr double rate = 48000.0;
constexpr int blockSize = 512;

// Channel 0 of an embedded impulse response, read straight from its PCM WAV file.
std::vector<float> firstChannelOfWav(const juce::File& file)
{
    const auto wav = readPcmWav(file);
    std::vector<float> samples;
    for (int i = 0; i < wav.length; ++i)
        samples.push_back((float) wav.word(0, i));
    return samples;
}

// First sample louder than `relative` times the peak.
int onsetOf(const std::vector<float>& samples, float relative)
{
    float peak = 0.0f;
    for (auto s : samples)
        peak = std::max(peak, std::abs(s));
    for (size_t i = 0; i < samples.size(); ++i)
        if (std::abs(samples[i]) > relative * peak)
            return (int) i;
    return -1;
}

// The shift of `signal` against `reference` with the largest correlation, over
// the first `length` samples, to a fraction of a sample (a parabola through the best
// lag and its neighbours): the open filters delay the highs by about half a sample,
// which is not latency but can tip a whole-sample answer either way.
double bestLag(const std::vector<float>& reference, const std::vector<float>& signal, int maxLag, size_t length)
{
    auto correlationAt = [&](int lag)
    {
        double sum = 0.0;
        for (size_t n = (size_t) maxLag; n < length; ++n)
            sum += (double) reference[n] * (double) signal[(size_t) ((int) n + lag)];
        return sum;
    };
    int best = 0;
    double bestSum = -1.0e300;
    for (int lag = -maxLag + 1; lag < maxLag; ++lag)
    {
        const double sum = correlationAt(lag);
        if (sum > bestSum)
        {
            bestSum = sum;
            best = lag;
        }
    }
    const double before = correlationAt(best - 1), after = correlationAt(best + 1);
    const double curvature = before - 2.0 * bestSum + after;
    return best + (curvature < 0.0 ? 0.5 * (before - after) / curvature : 0.0);
}

// The plug-in's answer as the VST3 host reads it (JUCE's LV2 hosting does not ask).
double reportedTailSeconds()
{
    auto plugin = instantiate(Format::vst3, rate, blockSize);
    return plugin->getTailLengthSeconds();
}

struct Response
{
    std::vector<float> left, right;
    float peak = 0.0f;

    // First frame louder than `relative` times the peak, and the last one.
    int firstAbove(float relative) const
    {
        for (size_t i = 0; i < left.size(); ++i)
            if (std::max(std::abs(left[i]), std::abs(right[i])) > relative * peak)
                return (int) i;
        return -1;
    }

    int lastAbove(float relative) const
    {
        for (size_t i = left.size(); i-- > 0;)
            if (std::max(std::abs(left[i]), std::abs(right[i])) > relative * peak)
                return (int) i;
        return -1;
    }
};

void set(juce::AudioPluginInstance& plugin, Format format, const char* id, float normalised)
{
    findParameter(plugin, format, id)->setValueNotifyingHost(normalised);
}

// One impulse, then silence for the given time.
Response measure(juce::AudioPluginInstance& plugin, double seconds)
{
    juce::AudioBuffer<float> buffer(2, blockSize);
    juce::MidiBuffer midi;
    Response response;
    const auto blocks = (int) std::ceil(seconds * rate / blockSize);
    for (int block = 0; block < blocks; ++block)
    {
        buffer.clear();
        if (block == 0)
        {
            buffer.setSample(0, 0, 1.0f);
            buffer.setSample(1, 0, 1.0f);
        }
        plugin.processBlock(buffer, midi);
        for (int i = 0; i < blockSize; ++i)
        {
            response.left.push_back(buffer.getSample(0, i));
            response.right.push_back(buffer.getSample(1, i));
            response.peak = std::max({ response.peak, std::abs(buffer.getSample(0, i)), std::abs(buffer.getSample(1, i)) });
        }
    }
    return response;
}

bool sameResponse(const Response& a, const Response& b)
{
    if (a.left.size() != b.left.size())
        return false;
    for (size_t i = 0; i < a.left.size(); ++i)
        if (std::abs(a.left[i] - b.left[i]) > 1.0e-4f * a.peak || std::abs(a.right[i] - b.right[i]) > 1.0e-4f * a.peak)
            return false;
    return true;
}

// The response as a host renders it offline ("bounce"): the plug-in then builds any
// impulse response it is asked for before processing, so the answer does not depend
// on thread timing. An LV2 host hands parameter values over only with the processed
// blocks, so a few silent blocks go first and let the mix ramp settle. A second
// impulse must give the same response.
Response impulseResponse(Format format, float decayPercent, double seconds)
{
    auto plugin = instantiate(format, rate, blockSize);
    set(*plugin, format, "mixID", 1.0f);
    set(*plugin, format, "lpID", 1.0f); // 20 kHz
    set(*plugin, format, "hpID", 0.0f); // 20 Hz
    set(*plugin, format, "preDelayID", 0.0f);
    set(*plugin, format, "saturationID", 0.0f);
    set(*plugin, format, "irChoiceID", 5.0f / 15.0f); // Large 4
    set(*plugin, format, "decayID", decayPercent / 100.0f);
    plugin->setNonRealtime(true);
    plugin->prepareToPlay(rate, blockSize);
    EXPECT_EQ(plugin->getLatencySamples(), 0);

    juce::AudioBuffer<float> silence(2, blockSize);
    juce::MidiBuffer midi;
    for (int block = 0; block < 10; ++block)
    {
        silence.clear();
        plugin->processBlock(silence, midi);
    }

    const auto first = measure(*plugin, seconds);
    const auto second = measure(*plugin, seconds);
    EXPECT_TRUE(sameResponse(first, second)) << "the second impulse sounds different";
    plugin->releaseResources();
    return first;
}

class HostedResponse : public ::testing::TestWithParam<Format>
{
};

std::string formatName(const ::testing::TestParamInfo<Format>& info)
{
    return info.param == Format::vst3 ? "VST3" : "LV2";
}
} // namespace

TEST_P(HostedResponse, StartsWithTheImpulseResponseAndDiesWithinTheTail)
{
    const auto tail = reportedTailSeconds();
    const auto ir = firstChannelOfWav(juce::File(TINDERHALL_RESOURCE_DIR).getChildFile("impulses/large4.wav"));
    ASSERT_GT(ir.size(), 48000u);
    ASSERT_GT(tail, (double) ir.size() / rate);

    const auto full = impulseResponse(GetParam(), 100.0f, tail + 1.0);
    ASSERT_GT(full.peak, 0.01f);

    // No latency: the wet signal lines up with the impulse response to within the
    // filters' own fraction of a sample; a sample of latency would show as 1 or more.
    const auto lag = bestLag(ir, full.left, 256, 24000);
    EXPECT_GT(lag, -0.5);
    EXPECT_LT(lag, 0.9);
    EXPECT_NEAR(full.firstAbove(1.0e-4f), onsetOf(ir, 1.0e-4f), 2);

    // It rings for as long as the impulse response, and after the reported tail nothing is left.
    EXPECT_GT(full.lastAbove(1.0e-5f), (int) ((double) ir.size() * 0.9));
    const auto tailEnd = (size_t) (tail * rate);
    float after = 0.0f;
    for (size_t i = tailEnd; i < full.left.size(); ++i)
        after = std::max({ after, std::abs(full.left[i]), std::abs(full.right[i]) });
    EXPECT_LT(after, 1.0e-5f * full.peak) << "still sounding after " << tail << " s";
}

TEST_P(HostedResponse, DecayShortensTheResponse)
{
    const auto full = impulseResponse(GetParam(), 100.0f, 4.5);
    const auto shortened = impulseResponse(GetParam(), 30.0f, 2.0);
    const auto fullLength = full.lastAbove(1.0e-5f);
    const auto shortLength = shortened.lastAbove(1.0e-5f);
    ASSERT_GT(fullLength, 0);
    ASSERT_LT(fullLength, (int) (4.4 * rate)) << "measured to its end";
    // 30 % of the impulse response, give or take its fade-out and the filters' ringing.
    EXPECT_NEAR((double) shortLength / fullLength, 0.3, 0.05) << shortLength << " of " << fullLength << " frames";
    EXPECT_EQ(shortened.firstAbove(1.0e-4f), full.firstAbove(1.0e-4f)) << "same start";
}

INSTANTIATE_TEST_SUITE_P(Bundles, HostedResponse, ::testing::Values(Format::vst3, Format::lv2), formatName);
