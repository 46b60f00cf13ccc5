#pragma once

#include "AlignedBuffer.h"
#include "Kernels.h"
#include "PartitionPlan.h"
#include "UniformTier.h"

#include <cstdint>
#include <vector>

namespace zqv::conv
{
// Zero-latency convolution of one or two channels with a long response: a
// direct FIR for the first samples, then uniform tiers (see PartitionPlan). The
// output equals the direct convolution with the whole response.
//
// True stereo: four responses for two channels (left to left, left to right, right
// to left, right to right), each output the sum of both inputs through their
// responses. Each input's two paths share its FIR history, transforms and delay
// lines; state, seeding and history stay per input channel.
//
// load allocates and touches everything; process and reset never allocate, free,
// lock or wait.
class Convolver
{
public:
    static constexpr int maxChannels = 2;
    static constexpr int trueStereoResponses = 4;

    // responses[c] holds `length` samples; channel c uses responses[min(c, responseChannels - 1)],
    // so a mono response serves both channels. Four responses for two channels are
    // true stereo, in the order left to left, left to right, right to left, right
    // to right. length 0 gives silence.
    // Uses the kernels selectedKernels() names at the time of the call.
    void load(const float* const* responses, int responseChannels, int length, int channels);

    // Any count, including 0. `in` and `out` may be the same buffers. Only the
    // first min(channels, loaded channels) channels are touched; true stereo
    // called with one channel hears silence on the right input.
    void process(const float* const* in, float* const* out, int channels, int count) noexcept;

    // Touches the memory any response of up to maxLength samples needs for this many
    // channels (true stereo when asked), so that a later load reuses it: no page is
    // first touched on the load.
    void reserve(int maxLength, int channels, bool trueStereo = false);

    void reset() noexcept;

    // Puts the convolver where `samples` input samples since reset would have left
    // it, bit for bit (same kernels, same floating-point mode), without running
    // them. recent[c] holds the last `available` input samples of channel c, at
    // least min(samples, historyNeeded()). Allocation-free.
    bool seed(const float* const* recent, int channels, int available, std::int64_t samples) noexcept;
    int historyNeeded() const noexcept;

    // True once it has processed enough zero input since its last load, reset or
    // seed that its whole state is zero: its output stays exactly zero while the
    // input does, and skipSilence may stand for processing it.
    bool isRungOut() const noexcept { return quietSamples >= quietNeeded; }

    // process() over `samples` zero input samples on every channel, without the
    // work; only while isRungOut(). The tiers stay aligned to the stream.
    void skipSilence(std::int64_t samples) noexcept;

    int channels() const noexcept { return (int) channelStates.size(); }
    bool isTrueStereo() const noexcept { return pathsPerInput == 2; }
    const PartitionPlan& plan() const noexcept { return partitionPlan; }
    const Kernels& kernelSet() const noexcept { return *kernels; }

private:
    // Samples per internal pass: bounds the FIR's scratch.
    static constexpr int chunk = 256;

    // One input channel and its paths: one to its own output, or two (true stereo:
    // path k leads to output k).
    struct Channel
    {
        AlignedBuffer taps[UniformTier::maxOutputs]; // each path's first response samples, reversed
        AlignedBuffer history;                       // directTaps - 1 earlier samples, then the chunk
        AlignedBuffer sum[UniformTier::maxOutputs];  // each path's output for the chunk
        std::vector<UniformTier> tiers;              // the plan's tiers first; any further ones are kept memory
    };

    // Reads `count` (at most chunk) input samples, then leaves each path's output in sum.
    void processChunk(Channel& channel, const float* in, int count) noexcept;
    void countQuiet(const float* const* in, int numChannels, int count) noexcept;
    // Every state zero, as after a silence longer than the response: rung out.
    void clearToSilence() noexcept;
    void catchUpSkippedSilence() noexcept;
    void processTrueStereo(const float* const* in, float* const* out, int channels, int count) noexcept;
    int tierCount() const noexcept { return (int) partitionPlan.tiers.size(); }

    const Kernels* kernels = &baselineKernels();
    PartitionPlan partitionPlan;
    std::vector<Channel> channelStates;
    int pathsPerInput = 1;
    AlignedBuffer silence; // the right input of a one-channel call in true stereo
    // Zero input samples processed since the last non-zero one (and since the last
    // load, reset or seed), and how many leave every state zero.
    std::int64_t quietSamples = 0;
    std::int64_t quietNeeded = 0;
    std::int64_t skippedSilence = 0; // skipped, not yet applied to the tiers
};
} // namespace zqv::conv
