#include "engine/ScheduledConvolution.h"

#include "dsp/FloatCompare.h"
#include "engine/ImpulseResampler.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace zqv
{
namespace
{
// The head convolution covers IR samples [0, headLength); a tier of block size B
// starts at IR sample 2B because its output arrives 2B samples after its input.
constexpr int headLength = 512;
constexpr juce::uint32 maxChunk = 256;
constexpr int smallBlock = 256;
constexpr int largeBlock = 4096;
constexpr int largeTierStart = 2 * largeBlock;

int fftOrderFor(int blockSize) noexcept
{
    int order = 0;
    while ((1 << order) < 2 * blockSize)
        ++order;
    return order;
}

// acc += x * h over interleaved (re, im) bins. Kept free of aliasing and of any
// branch so the compiler turns it into packed SIMD code.
void multiplyAccumulate(float* __restrict acc, const float* __restrict x, const float* __restrict h, int numBins) noexcept
{
    for (int j = 0; j < numBins; ++j)
    {
        const auto xr = x[2 * j];
        const auto xi = x[2 * j + 1];
        const auto hr = h[2 * j];
        const auto hi = h[2 * j + 1];
        acc[2 * j] += xr * hr - xi * hi;
        acc[2 * j + 1] += xr * hi + xi * hr;
    }
}

bool isUsableRate(double rate) noexcept
{
    return std::isfinite(rate) && rate > 0.0;
}
} // namespace

//==============================================================================
ScheduledConvolution::Tier::Tier(const float* ir, int length, int blockSize_, int phase_)
    : blockSize(blockSize_),
      spectrumSize(2 * blockSize_ + 2),
      numPartitions((int) (((std::uint32_t) std::max(0, length) + (std::uint32_t) blockSize_ - 1u) / (std::uint32_t) blockSize_)),
      phase(phase_),
      deadline(blockSize_ - blockSize_ / 8),
      fft(fftOrderFor(blockSize_)),
      irSpectra((size_t) numPartitions * (size_t) spectrumSize, 0.0f),
      inputSpectra((size_t) numPartitions * (size_t) spectrumSize, 0.0f),
      inputFrame((size_t) (4 * blockSize_), 0.0f),
      accumulator((size_t) (4 * blockSize_), 0.0f),
      outputFrame((size_t) blockSize_, 0.0f),
      overlap((size_t) blockSize_, 0.0f)
{
    jassert(juce::isPowerOfTwo(blockSize) && blockSize >= 8);
    jassert(phase >= 0 && phase < deadline);

    for (int p = 0; p < numPartitions; ++p)
    {
        std::fill(inputFrame.begin(), inputFrame.end(), 0.0f);
        const auto count = std::min(blockSize, length - p * blockSize);
        std::copy(ir + p * blockSize, ir + p * blockSize + count, inputFrame.begin());
        fft.performRealOnlyForwardTransform(inputFrame.data(), true);
        std::copy(inputFrame.begin(), inputFrame.begin() + spectrumSize,
                  irSpectra.begin() + (std::ptrdiff_t) p * spectrumSize);
    }

    reset();
}

void ScheduledConvolution::Tier::reset() noexcept
{
    outputReady = false;
    fill = phase;
    newest = numPartitions - 1;
    validSpectra = 0;
    workDone = 0;
    std::fill(inputFrame.begin(), inputFrame.begin() + phase, 0.0f);
}

void ScheduledConvolution::Tier::process(const float* input, float* output, int numSamples) noexcept
{
    // A tier without partitions has nothing to add (and no ring to advance).
    if (numPartitions == 0)
        return;

    while (numSamples > 0)
    {
        const auto count = std::min(blockSize - fill, numSamples);

        std::copy(input, input + count, inputFrame.begin() + fill);
        if (outputReady)
            juce::FloatVectorOperations::add(output, outputFrame.data() + fill, count);

        const auto oldFill = fill;
        fill += count;

        doScheduledWork();

        // The frame's products are all summed by the deadline: back to time domain once.
        if (oldFill < deadline && fill >= deadline && validSpectra > 0)
            fft.performRealOnlyInverseTransform(accumulator.data());

        if (fill == blockSize)
            finishFrame();

        input += count;
        output += count;
        numSamples -= count;
    }
}

void ScheduledConvolution::Tier::doScheduledWork() noexcept
{
    // Work is paced by the fill level so that every callback does its share of the
    // frame and none pays for a whole partition product.
    const auto binsPerPartition = blockSize + 1;
    const auto totalWork = (std::int64_t) validSpectra * binsPerPartition;
    const auto target = (int) (totalWork * std::min(fill, deadline) / deadline);

    while (workDone < target)
    {
        const auto partition = workDone / binsPerPartition;
        const auto firstBin = workDone % binsPerPartition;
        const auto count = std::min(binsPerPartition - firstBin, target - workDone);

        auto slot = newest - partition;
        if (slot < 0)
            slot += numPartitions;

        multiplyAccumulate(accumulator.data() + 2 * firstBin,
                           inputSpectra.data() + (std::ptrdiff_t) slot * spectrumSize + 2 * firstBin,
                           irSpectra.data() + (std::ptrdiff_t) partition * spectrumSize + 2 * firstBin,
                           count);
        workDone += count;
    }
}

void ScheduledConvolution::Tier::finishFrame() noexcept
{
    if (validSpectra > 0)
    {
        if (outputReady)
            juce::FloatVectorOperations::add(outputFrame.data(), accumulator.data(), overlap.data(), blockSize);
        else
            juce::FloatVectorOperations::copy(outputFrame.data(), accumulator.data(), blockSize);

        juce::FloatVectorOperations::copy(overlap.data(), accumulator.data() + blockSize, blockSize);
        outputReady = true;
    }

    std::fill(inputFrame.begin() + blockSize, inputFrame.begin() + 2 * blockSize, 0.0f);
    fft.performRealOnlyForwardTransform(inputFrame.data(), true);

    newest = (newest + 1) % numPartitions;
    std::copy(inputFrame.begin(), inputFrame.begin() + spectrumSize,
              inputSpectra.begin() + (std::ptrdiff_t) newest * spectrumSize);

    std::fill(accumulator.begin(), accumulator.begin() + spectrumSize, 0.0f);

    validSpectra = std::min(numPartitions, validSpectra + 1);
    workDone = 0;
    fill = 0;
}

//==============================================================================
ScheduledConvolution::ScheduledConvolution() : head(juce::dsp::Convolution::NonUniform { 128 }) {}
ScheduledConvolution::~ScheduledConvolution() = default;

void ScheduledConvolution::load(juce::AudioBuffer<float>&& ir, double irSampleRate, const juce::dsp::ProcessSpec& spec)
{
    jassert(spec.numChannels >= 1 && spec.numChannels <= 2);

    // An empty response convolves to silence. The framework convolution would
    // otherwise substitute a unit impulse and pass the input through.
    if (ir.getNumChannels() == 0 || ir.getNumSamples() == 0)
    {
        ir.setSize(1, 1);
        ir.clear();
    }

    if (isUsableRate(irSampleRate) && isUsableRate(spec.sampleRate)
        && ! approximatelyEqual(spec.sampleRate, irSampleRate))
        ir = ImpulseResampler::convert(std::move(ir), irSampleRate, spec.sampleRate);

    for (auto& list : tiers)
        list.clear();

    const auto length = ir.getNumSamples();
    const auto numChannels = (int) std::min<juce::uint32>(spec.numChannels, (juce::uint32) tiers.size());

    for (int channel = 0; channel < numChannels; ++channel)
    {
        const auto* source = ir.getReadPointer(std::min(channel, ir.getNumChannels() - 1));
        // Channels finish their frames half a block apart, so their transforms
        // never land in the same callback.
        const auto phaseFor = [channel](int blockSize) { return channel == 0 ? blockSize / 4 : 3 * blockSize / 4; };

        if (length > headLength)
            tiers[(size_t) channel].push_back(std::make_unique<Tier>(source + headLength,
                                                                     std::min(length, largeTierStart) - headLength,
                                                                     smallBlock, phaseFor(smallBlock)));
        if (length > largeTierStart)
            tiers[(size_t) channel].push_back(std::make_unique<Tier>(source + largeTierStart,
                                                                     length - largeTierStart,
                                                                     largeBlock, phaseFor(largeBlock)));
    }

    ir.setSize(ir.getNumChannels(), std::min(length, headLength), true, false, false);

    // Passing the host rate keeps the framework from resampling or rescaling the
    // head; prepare runs the queued load here, so the head is ready on return.
    head.loadImpulseResponse(std::move(ir), spec.sampleRate, juce::dsp::Convolution::Stereo::yes,
                             juce::dsp::Convolution::Trim::no, juce::dsp::Convolution::Normalise::no);

    // The framework sizes the head's transforms by the prepared block size, so a
    // host that prepares a large maximum would make every small callback pay for
    // big transforms. Work in chunks of at most maxChunk samples instead; the
    // output is the same.
    auto chunkSpec = spec;
    chunkSpec.maximumBlockSize = std::max<juce::uint32>(1, std::min<juce::uint32>(spec.maximumBlockSize, maxChunk));
    head.prepare(chunkSpec);

    tailSum.setSize((int) spec.numChannels, (int) chunkSpec.maximumBlockSize);
    tailSum.clear();
}

void ScheduledConvolution::process(juce::dsp::AudioBlock<float> block) noexcept
{
    // Blocks are processed in chunks no longer than the head was prepared for.
    const auto chunk = (size_t) tailSum.getNumSamples();
    if (chunk == 0)
        return;

    const auto numSamples = block.getNumSamples();
    for (size_t start = 0; start < numSamples; start += chunk)
        processChunk(block.getSubBlock(start, std::min(chunk, numSamples - start)));
}

void ScheduledConvolution::processChunk(juce::dsp::AudioBlock<float> block) noexcept
{
    const auto numSamples = (int) block.getNumSamples();
    const auto numChannels = std::min({ (int) block.getNumChannels(), tailSum.getNumChannels(), (int) tiers.size() });

    // The tiers must read the dry input before the head replaces it.
    for (int channel = 0; channel < numChannels; ++channel)
    {
        auto* sum = tailSum.getWritePointer(channel);
        juce::FloatVectorOperations::clear(sum, numSamples);
        const auto* input = block.getChannelPointer((size_t) channel);
        for (auto& tier : tiers[(size_t) channel])
            tier->process(input, sum, numSamples);
    }

    juce::dsp::ProcessContextReplacing<float> context(block);
    head.process(context);

    for (int channel = 0; channel < numChannels; ++channel)
        juce::FloatVectorOperations::add(block.getChannelPointer((size_t) channel), tailSum.getReadPointer(channel), numSamples);
}

void ScheduledConvolution::reset() noexcept
{
    head.reset();
    for (auto& list : tiers)
        for (auto& tier : list)
            tier->reset();
}
} // namespace zqv
