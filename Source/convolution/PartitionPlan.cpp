#include "PartitionPlan.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zqv::conv
{
namespace
{
// Model of one tier's cost in nanoseconds per sample, from kernel timings on an
// AVX2 machine: a real N-point FFT costs about 0.055 N log2 N + 39 ns, a complex
// multiply-accumulate 0.35 ns per bin, and the tier's own bookkeeping (copying
// input, adding output) about 0.5 ns per sample. Only the ratios matter.
double tierCost(int blockSize, int partitions)
{
    const double fftSize = 2.0 * blockSize;
    const double fft = 0.055 * fftSize * std::log2(fftSize) + 39.0;
    return 2.0 * fft / blockSize + 0.35 * partitions + 0.5;
}

int partitionsFor(int samples, int blockSize)
{
    return (samples + blockSize - 1) / blockSize;
}
} // namespace

PartitionPlan PartitionPlan::forLength(int responseLength)
{
    PartitionPlan best;
    best.directTaps = std::clamp(responseLength, 0, firLength);
    if (responseLength <= firLength)
        return best;

    double bestCost = std::numeric_limits<double>::max();
    // Try ending with each tier in turn: earlier tiers full (6 partitions), the
    // last one covering whatever remains.
    std::vector<TierLayout> full;
    for (int block = firstBlock; block <= largestBlock && 2 * block < responseLength; block *= 4)
    {
        const TierLayout last { block, partitionsFor(responseLength - 2 * block, block), 2 * block };
        double cost = tierCost(last.blockSize, last.partitions);
        for (const auto& tier : full)
            cost += tierCost(tier.blockSize, tier.partitions);
        if (cost < bestCost)
        {
            bestCost = cost;
            best.tiers = full;
            best.tiers.push_back(last);
        }
        full.push_back({ block, 6, 2 * block });
    }
    return best;
}
} // namespace zqv::conv
