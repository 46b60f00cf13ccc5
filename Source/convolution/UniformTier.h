#pragma once

#include "AlignedBuffer.h"
#include "RealFft.h"

#include <cstdint>

namespace zqv::conv
{
// One uniformly partitioned segment of the response: blocks of B samples, n
// partitions, a frequency-domain delay line of the last n input frames. One input
// may feed one or two responses (two for true stereo: the input's paths to both
// outputs), which share the input's transforms and delay line.
//
// The frame that completes at the end of frame g-1 is transformed, multiplied
// with every partition and transformed back during frame g, in small work units
// paced by how far frame g has filled; the result is heard during frames g+1
// (first half) and g+2 (second half, overlap-add). So the tier adds its part of
// the response from sample 2B on, and no callback pays for a whole transform.
//
// The state after any sequence of calls depends only on the input since reset
// (how far each frame's work has got is a function of the fill level, not of the
// block sizes), which is what lets a fresh tier be seeded from an input history.
class UniformTier
{
public:
    static constexpr int maxOutputs = 2;

    // responses[k]: output k's segment (length may be shorter than partitions * B;
    // the rest is zero), for `outputs` outputs. phase: the fill level after reset,
    // which staggers the frame ends of different channels. Throws WorkInterrupted
    // between two transforms once interruptFlag is set; the tier must then be
    // prepared again.
    void prepare(const FftPlan& plan, const float* const* responses, int outputs, int length, int blockSize, int partitions,
                 int phase);

    // Touches memory for a later prepare with up to this block size, partition
    // count and number of outputs, so that prepare reuses it instead of faulting
    // in fresh pages.
    void reserve(int blockSize, int partitions, int outputs = 1);

    void reset() noexcept;

    // reset() with every buffer the tier reads set to zero, as after an all-zero
    // input: it then counts as silent from the start (see skipSilence).
    void clear() noexcept;

    // Adds this tier's output k for `count` input samples to output[k].
    void process(const float* input, float* const* output, int count) noexcept;

    // Puts the tier where `samples` input samples since reset would have left it,
    // bit for bit, without running them: transforms only the frames the delay line
    // still holds, redoes the last two frames' results and the current frame's
    // work so far. `recent` holds the last `available` of those samples, at least
    // min(samples, historyNeeded()); earlier positions before reset count as zero.
    // False when interruptFlag stopped it between two transforms: the state is then
    // unusable until the next seed or reset.
    bool seed(const float* recent, int available, std::int64_t samples) noexcept;
    int historyNeeded() const noexcept { return (numPartitions + 3) * block; }

    // Stands for process() over `samples` zero input samples, without any of its
    // work, when every buffer the tier reads is already zero (after
    // silentSamplesToClear() zero input samples processed since the last prepare,
    // reset or seed): the frames and the work schedule move on, the data stay zero.
    void skipSilence(std::int64_t samples) noexcept;
    // Zero input samples after which every delay-line spectrum, input frame, result
    // and the accumulator hold zeros: each of the n partitions' frames, the three
    // results that read them, and a frame to line up with the stream.
    std::int64_t silentSamplesToClear() const noexcept { return (std::int64_t)(numPartitions + 4) * block; }

    int blockSize() const noexcept { return block; }
    int partitions() const noexcept { return numPartitions; }

private:
    // Sizes every buffer for this block size, partition count and number of
    // outputs with `size` (allocate or reserve).
    void sizeBuffers(int blockSize, int partitions, int outputs, void (AlignedBuffer::*size)(std::size_t));
    void startFrame() noexcept;
    void runUnitsUntil(int target) noexcept;
    void runUnit(int unit) noexcept;
    float* spectrumSlot(std::int64_t frameIndex) noexcept;
    float* timeFrame(std::int64_t frameIndex) noexcept;

    const FftPlan* fft = nullptr;
    const Kernels* kernels = nullptr;
    int block = 0;
    int numPartitions = 0;
    int numOutputs = 1;
    int phase = 0;
    int forwardUnits = 0;
    int inverseUnits = 0;
    int macChunk = 0; // bins per unit
    int macChunksPerPartition = 0;
    int macPartitionsPerUnit = 0;

    AlignedBuffer responseSpectra; // n spectra of 2B floats an output, scaled for the round trip
    AlignedBuffer delayLine;       // n spectra, slot f mod n holds frame f
    AlignedBuffer accumulator;     // the spectrum being summed, then inverse-transformed in place (one output at a time)
    AlignedBuffer timeFrames;      // three slots of one 2B result an output: being made, heard now, overlapping
    AlignedBuffer inputFrames;     // two B inputs: being filled, being transformed

    std::int64_t frame = 0; // frames completed since reset; the one filling is `frame`
    int fill = 0;
    int validPartitions = 0;
    int macUnits = 0;
    int unitsThisFrame = 0;
    int unitsDone = 0;

    float* filling = nullptr;               // input frame `frame`
    const float* transforming = nullptr;    // input frame `frame - 1`
    int newestSlot = 0;                     // delay-line slot of frame `frame - 1`
    float* making = nullptr;                // this frame's result (output 0; the others follow at 2B apart)
    const float* heardFirstHalf = nullptr;  // previous result, or null before it exists
    const float* heardSecondHalf = nullptr; // second half of the one before
};
} // namespace zqv::conv
