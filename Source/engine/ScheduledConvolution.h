#pragma once

#include <juce_dsp/juce_dsp.h>

#include <array>
#include <memory>
#include <vector>

namespace zqv
{
// Zero-latency convolution of one or two channels with a long impulse response.
// IR samples 0..511 run through the framework's non-uniform convolution; 512..8191
// and 8192.. through uniformly partitioned tiers whose frame work is spread over the
// following frame, so no single callback pays for a whole large partition.
class ScheduledConvolution
{
public:
    class Tier
    {
    public:
        Tier(const float* ir, int length, int blockSize, int phase);

        // Consumes numSamples of input and adds this tier's output for them into output.
        void process(const float* input, float* output, int numSamples) noexcept;
        void reset() noexcept;

        int getBlockSize() const noexcept { return blockSize; }
        int getNumPartitions() const noexcept { return numPartitions; }

    private:
        void doScheduledWork() noexcept;
        void finishFrame() noexcept;

        int blockSize = 0;
        int spectrumSize = 0;
        int numPartitions = 0;
        int phase = 0;
        int deadline = 0;
        juce::dsp::FFT fft;
        std::vector<float> irSpectra;
        std::vector<float> inputSpectra;
        std::vector<float> inputFrame;
        std::vector<float> accumulator;
        std::vector<float> outputFrame;
        std::vector<float> overlap;
        int fill = 0;
        int newest = 0;
        int validSpectra = 0;
        int workDone = 0;
        bool outputReady = false;
    };

    ScheduledConvolution();
    ~ScheduledConvolution();

    // Makes this convolver ready for ir (any channel count, at irSampleRate) at the
    // host's rate, block size and channel count (at most two).
    void load(juce::AudioBuffer<float>&& ir, double irSampleRate, const juce::dsp::ProcessSpec& spec);

    // Convolves the block in place; any length up to the prepared maximum.
    void process(juce::dsp::AudioBlock<float> block) noexcept;

    // Forgets all signal history, keeping the loaded IR.
    void reset() noexcept;

    const std::vector<std::unique_ptr<Tier>>& getTiers(int channel) const noexcept { return tiers[(size_t) channel]; }

private:
    void processChunk(juce::dsp::AudioBlock<float> block) noexcept;

    std::array<std::vector<std::unique_ptr<Tier>>, 2> tiers;
    juce::dsp::Convolution head;
    juce::AudioBuffer<float> tailSum;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ScheduledConvolution)
};
} // namespace zqv
