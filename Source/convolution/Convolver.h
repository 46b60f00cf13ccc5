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
// load allocates and touches everything; process and reset never allocate, free,
// lock or wait.
class Convolver
{
public:
    static constexpr int maxChannels = 2;

    // responses[c] holds `length` samples; channel c uses responses[min(c, responseChannels - 1)],
    // so a mono response serves both channels. length 0 gives silence.
    // Uses the kernels selectedKernels() names at the time of the call.
    void load(const float* const* responses, int responseChannels, int length, int channels);

    // Any count, including 0. `in` and `out` may be the same buffers. Only the
    // first min(channels, loaded channels) channels are touched.
    void process(const float* const* in, float* const* out, int channels, int count) noexcept;

    // Touches the memory any response of up to maxLength samples needs for this many
    // channels, so that a later load reuses it: no page is first touched on the load.
    void reserve(int maxLength, int channels);

    void reset() noexcept;

    // Puts the convolver where `samples` input samples since reset would have left
    // it, bit for bit (same kernels, same floating-point mode), without running
    // them. recent[c] holds the last `available` input samples of channel c, at
    // least min(samples, historyNeeded()). Allocation-free.
    bool seed(const float* const* recent, int channels, int available, std::int64_t samples) noexcept;
    int historyNeeded() const noexcept;

    int channels() const noexcept { return (int) channelStates.size(); }
    const PartitionPlan& plan() const noexcept { return partitionPlan; }
    const Kernels& kernelSet() const noexcept { return *kernels; }

private:
    // Samples per internal pass: bounds the FIR's scratch.
    static constexpr int chunk = 256;

    struct Channel
    {
        AlignedBuffer taps;    // the first response samples, reversed
        AlignedBuffer history; // directTaps - 1 earlier samples, then the chunk
        AlignedBuffer sum;
        std::vector<UniformTier> tiers; // the plan's tiers first; any further ones are kept memory
    };

    void processChunk(Channel& channel, const float* in, float* out, int count) noexcept;
    int tierCount() const noexcept { return (int) partitionPlan.tiers.size(); }

    const Kernels* kernels = &baselineKernels();
    PartitionPlan partitionPlan;
    std::vector<Channel> channelStates;
};
} // namespace zqv::conv
