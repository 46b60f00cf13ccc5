#include "UniformTier.h"

#include <algorithm>
#include <cassert>

namespace zqv::conv
{
namespace
{
// Bins times partitions per multiply-accumulate unit: about as dear as one FFT unit.
constexpr int macBinsPerUnit = 2048;
// Small blocks put several partitions in one unit (at most this many).
constexpr int maxPartitionsPerUnit = macBinsPerUnit / 64;
} // namespace

void UniformTier::prepare(const FftPlan& plan, const float* const* responses, int outputs, int length, int blockSize,
                          int partitions, int phaseOffset)
{
    assert(plan.size() == 2 * blockSize && partitions > 0 && phaseOffset >= 0 && phaseOffset < blockSize);
    assert(outputs >= 1 && outputs <= maxOutputs);
    fft = &plan;
    kernels = &plan.kernelSet();
    block = blockSize;
    numPartitions = partitions;
    numOutputs = outputs;
    phase = phaseOffset;
    forwardUnits = plan.forwardUnits();
    inverseUnits = plan.inverseUnits();
    macChunk = std::min(block, macBinsPerUnit);
    macChunksPerPartition = (block + macChunk - 1) / macChunk;
    macPartitionsPerUnit = std::clamp(macBinsPerUnit / block, 1, maxPartitionsPerUnit);

    const auto spectrumSize = (std::size_t)(2 * block);
    sizeBuffers(block, partitions, outputs, &AlignedBuffer::allocate);

    // The forward and inverse transforms together scale by 2N, and each spectrum
    // carries the forward gain of 2: fold 1 / (2 * 2N) into the response.
    const float scale = 1.0f / (FftPlan::forwardGain * plan.roundTripGain());
    float* segment = inputFrames.data();
    for (int k = 0; k < outputs; ++k)
        for (int p = 0; p < partitions; ++p)
        {
            if (interruptRequested())
                throw WorkInterrupted(); // one transform a check; the caller loads again later
            const int begin = std::min(length, p * block);
            const int count = std::min(length - begin, block);
            std::fill(segment, segment + block, 0.0f);
            std::copy(responses[k] + begin, responses[k] + begin + count, segment);
            float* spectrum = responseSpectra.data() + (std::size_t)(k * partitions + p) * spectrumSize;
            plan.forward(segment, true, spectrum);
            for (std::size_t i = 0; i < spectrumSize; ++i)
                spectrum[i] *= scale;
        }
    std::fill(segment, segment + block, 0.0f);

    reset();
}

void UniformTier::reserve(int blockSize, int partitions, int outputs)
{
    sizeBuffers(blockSize, partitions, outputs, &AlignedBuffer::reserve);
}

void UniformTier::sizeBuffers(int blockSize, int partitions, int outputs, void (AlignedBuffer::*size)(std::size_t))
{
    const auto spectrumSize = (std::size_t)(2 * blockSize);
    (responseSpectra.*size)(spectrumSize * (std::size_t) partitions * (std::size_t) outputs);
    (delayLine.*size)(spectrumSize * (std::size_t) partitions);
    (accumulator.*size)(spectrumSize);
    (timeFrames.*size)(3 * spectrumSize * (std::size_t) outputs);
    (inputFrames.*size)(2 * (std::size_t) blockSize);
}

void UniformTier::reset() noexcept
{
    frame = 0;
    fill = phase;
    startFrame();
    // The first frame starts with `phase` samples of silence.
    std::fill(inputFrames.data(), inputFrames.data() + phase, 0.0f);
}

void UniformTier::clear() noexcept
{
    const auto spectrumSize = (std::size_t)(2 * block);
    std::fill(delayLine.data(), delayLine.data() + spectrumSize * (std::size_t) numPartitions, 0.0f);
    std::fill(accumulator.data(), accumulator.data() + spectrumSize, 0.0f);
    std::fill(timeFrames.data(), timeFrames.data() + 3 * spectrumSize * (std::size_t) numOutputs, 0.0f);
    std::fill(inputFrames.data(), inputFrames.data() + 2 * (std::size_t) block, 0.0f);
    reset();
}

float* UniformTier::spectrumSlot(std::int64_t frameIndex) noexcept
{
    return delayLine.data() + (std::size_t)(frameIndex % numPartitions) * (std::size_t)(2 * block);
}

float* UniformTier::timeFrame(std::int64_t frameIndex) noexcept
{
    return timeFrames.data() + (std::size_t)(frameIndex % 3) * (std::size_t)(2 * block * numOutputs);
}

void UniformTier::startFrame() noexcept
{
    validPartitions = (int) std::min<std::int64_t>(numPartitions, frame);
    const int partitionGroups = (validPartitions + macPartitionsPerUnit - 1) / macPartitionsPerUnit;
    macUnits = partitionGroups * macChunksPerPartition;
    // One forward transform for the input, then each output's products and inverse transform in turn.
    unitsThisFrame = validPartitions > 0 ? forwardUnits + numOutputs * (macUnits + inverseUnits) : 0;
    unitsDone = 0;

    // Where this frame's data live, worked out once per frame.
    filling = inputFrames.data() + (frame & 1) * block;
    transforming = inputFrames.data() + ((frame + 1) & 1) * block;
    newestSlot = frame >= 1 ? (int) ((frame - 1) % numPartitions) : 0;
    making = timeFrame(frame);
    heardFirstHalf = frame >= 2 ? timeFrame(frame - 1) : nullptr;
    heardSecondHalf = frame >= 3 ? timeFrame(frame - 2) + block : nullptr;
}

void UniformTier::process(const float* input, float* const* outputs, int count) noexcept
{
    int done = 0;
    while (count > 0)
    {
        const int n = std::min(block - fill, count);
        std::copy(input, input + n, filling + fill);

        // Heard now: the first half of the previous frame's result and the second
        // half of the one before, once they exist.
        if (heardFirstHalf != nullptr)
            for (int k = 0; k < numOutputs; ++k)
            {
                float* output = outputs[k] + done;
                const float* recent = heardFirstHalf + (std::size_t) k * (std::size_t)(2 * block) + fill;
                if (heardSecondHalf != nullptr)
                {
                    const float* older = heardSecondHalf + (std::size_t) k * (std::size_t)(2 * block) + fill;
                    for (int i = 0; i < n; ++i)
                        output[i] += recent[i] + older[i];
                }
                else
                {
                    for (int i = 0; i < n; ++i)
                        output[i] += recent[i];
                }
            }

        fill += n;
        // Work is paced by the fill level alone, so every callback does its share.
        runUnitsUntil((int) (((std::int64_t) unitsThisFrame * fill + block - 1) / block));

        if (fill == block)
        {
            ++frame;
            fill = 0;
            startFrame();
        }
        input += n;
        done += n;
        count -= n;
    }
}

void UniformTier::skipSilence(std::int64_t samples) noexcept
{
    // Every unit the skipped samples would have run writes zeros over zeros, so the
    // units count as done; only where the frame and its work stand changes.
    const std::int64_t total = fill + samples;
    if (total >= block)
    {
        frame += total / block;
        startFrame();
    }
    fill = (int) (total % block);
    unitsDone = (int) (((std::int64_t) unitsThisFrame * fill + block - 1) / block);
}

void UniformTier::runUnitsUntil(int target) noexcept
{
    while (unitsDone < target)
        runUnit(unitsDone++);
}

bool UniformTier::seed(const float* recent, int available, std::int64_t samples) noexcept
{
    reset();
    // Frame f holds input positions f B - phase ... + B - 1 since reset.
    const std::int64_t c = samples + phase;
    const std::int64_t current = c / block;
    const auto copyFrame = [&](std::int64_t f, int count, float* destination)
    {
        for (int i = 0; i < count; ++i)
        {
            const std::int64_t position = f * block - phase + i;
            const std::int64_t back = samples - position;
            destination[i] = position < 0 || back > available ? 0.0f : recent[available - back];
        }
    };
    const auto loadFrame = [&](std::int64_t f)
    { copyFrame(f, block, inputFrames.data() + (f & 1) * block); };

    // The spectra the result two frames back still reads, except the one its own frame makes.
    for (std::int64_t f = std::max<std::int64_t>(0, current - 2 - numPartitions); f <= current - 4; ++f)
    {
        if (interruptRequested())
            return false; // one transform a check
        loadFrame(f);
        fft->forward(inputFrames.data() + (f & 1) * block, true, spectrumSlot(f));
    }
    // The results heard now: the last two frames' work, whole.
    for (std::int64_t g = std::max<std::int64_t>(1, current - 2); g < current; ++g)
    {
        frame = g;
        startFrame();
        loadFrame(g - 1);
        runUnitsUntil(unitsThisFrame);
    }
    // The current frame, its work done as far as its fill level asks.
    frame = current;
    startFrame();
    if (current >= 1)
        loadFrame(current - 1);
    fill = (int) (c % block);
    copyFrame(current, fill, filling);
    runUnitsUntil((int) (((std::int64_t) unitsThisFrame * fill + block - 1) / block));
    return true;
}

void UniformTier::runUnit(int unit) noexcept
{
    const auto spectrumSize = (std::size_t)(2 * block);
    if (unit < forwardUnits)
    {
        fft->runForwardUnit(unit, transforming, true, delayLine.data() + (std::size_t) newestSlot * spectrumSize);
        return;
    }
    unit -= forwardUnits;
    const int output = unit / (macUnits + inverseUnits);
    unit -= output * (macUnits + inverseUnits);

    if (unit < macUnits)
    {
        const int firstPartition = (unit / macChunksPerPartition) * macPartitionsPerUnit;
        const int count = std::min(validPartitions - firstPartition, macPartitionsPerUnit);
        const int begin = (unit % macChunksPerPartition) * macChunk;
        const float* spectra[maxPartitionsPerUnit];
        const float* responses[maxPartitionsPerUnit];
        for (int i = 0; i < count; ++i)
        {
            // Partition p meets the frame p frames older than the newest.
            const int p = firstPartition + i;
            const int slot = newestSlot >= p ? newestSlot - p : newestSlot - p + numPartitions;
            spectra[i] = delayLine.data() + (std::size_t) slot * spectrumSize;
            responses[i] = responseSpectra.data() + (std::size_t)(output * numPartitions + p) * spectrumSize;
        }
        kernels->multiplyAccumulate(accumulator.data(), spectra, responses, count, block, begin, std::min(block, begin + macChunk),
                                    firstPartition == 0);
        return;
    }
    unit -= macUnits;

    fft->runInverseUnit(unit, accumulator.data(), making + (std::size_t) output * spectrumSize);
}
} // namespace zqv::conv
