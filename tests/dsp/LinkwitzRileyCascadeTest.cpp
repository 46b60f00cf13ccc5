#include "dsp/LinkwitzRileyCascade.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{
enum class Kernel
{
    vector,
    scalar
};

// The framework's low-pass then high-pass, per channel, over the same calls.
struct FrameworkPair
{
    juce::dsp::LinkwitzRileyFilter<float> lowPass, highPass;

    FrameworkPair(double rate, int channels)
    {
        const juce::dsp::ProcessSpec spec { rate, 4096u, (juce::uint32) channels };
        lowPass.prepare(spec);
        highPass.prepare(spec);
        lowPass.setType(juce::dsp::LinkwitzRileyFilterType::lowpass);
        highPass.setType(juce::dsp::LinkwitzRileyFilterType::highpass);
    }

    void process(juce::AudioBuffer<float>& buffer, int n)
    {
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < buffer.getNumChannels(); ++c)
                buffer.setSample(c, i, highPass.processSample(c, lowPass.processSample(c, buffer.getSample(c, i))));
    }
};
} // namespace

// Same bits as the framework's filters, for both kernels, mono and stereo, over
// cut-off changes, resets and block lengths from 1 (all pipeline edge) up.
TEST(LinkwitzRileyCascade, BothKernelsGiveTheFrameworkFiltersBits)
{
    for (const auto kernel : { Kernel::vector, Kernel::scalar })
        for (const int channels : { 1, 2 })
            for (const double rate : { 44100.0, 96000.0 })
            {
                SCOPED_TRACE(testing::Message() << (kernel == Kernel::vector ? "vector" : "scalar") << ", " << channels
                                                << " channels, " << rate << " Hz");
                zqv::LinkwitzRileyCascade cascade;
                cascade.prepare(rate);
                FrameworkPair framework(rate, channels);
                juce::Random random(7);

                for (int block = 0; block < 300; ++block)
                {
                    if (block % 25 == 0)
                    {
                        const auto low = 500.0f + 15000.0f * random.nextFloat();
                        const auto high = 20.0f + 480.0f * random.nextFloat();
                        cascade.setCutoffs(low, high);
                        framework.lowPass.setCutoffFrequency(low);
                        framework.highPass.setCutoffFrequency(high);
                    }
                    if (block == 150)
                    {
                        cascade.reset();
                        framework.lowPass.reset();
                        framework.highPass.reset();
                    }
                    const int n = block % 10 == 0 ? 1 + random.nextInt(3) : 1 + random.nextInt(700);
                    juce::AudioBuffer<float> ours(channels, n);
                    for (int c = 0; c < channels; ++c)
                        for (int i = 0; i < n; ++i)
                            ours.setSample(c, i, random.nextFloat() * 2.0f - 1.0f);
                    auto theirs = ours;

                    float* right = channels > 1 ? ours.getWritePointer(1) : nullptr;
                    if (kernel == Kernel::vector)
                        cascade.process(ours.getWritePointer(0), right, n);
                    else
                        cascade.processScalar(ours.getWritePointer(0), right, n);
                    framework.process(theirs, n);

                    for (int c = 0; c < channels; ++c)
                        for (int i = 0; i < n; ++i)
                            ASSERT_EQ(ours.getSample(c, i), theirs.getSample(c, i)) << "block " << block << " channel " << c << " sample " << i;
                }
            }
}

TEST(LinkwitzRileyCascade, MonoLeavesTheSecondChannelWhereItWas)
{
    // Stereo, then mono, then stereo again: channel 1 continues as if the mono
    // blocks had not happened to it.
    zqv::LinkwitzRileyCascade cascade, untouched;
    for (auto* c : { &cascade, &untouched })
    {
        c->prepare(48000.0);
        c->setCutoffs(5000.0f, 200.0f);
    }
    std::vector<float> left(512), right(512);
    juce::Random random(3);
    const auto fill = [&]
    {
        for (size_t i = 0; i < 512; ++i)
            left[i] = random.nextFloat() - 0.5f, right[i] = random.nextFloat() - 0.5f;
    };
    fill();
    auto l2 = left, r2 = right;
    cascade.process(left.data(), right.data(), 512);
    untouched.process(l2.data(), r2.data(), 512);

    fill();
    cascade.process(left.data(), nullptr, 512);

    fill();
    l2 = left, r2 = right;
    cascade.process(left.data(), right.data(), 512);
    untouched.process(l2.data(), r2.data(), 512);
    EXPECT_EQ(right, r2);
    EXPECT_NE(left, l2);
}
