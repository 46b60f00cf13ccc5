#pragma once

#include <vector>

namespace zqv::conv
{
// How a response is split: a direct FIR for its first samples, then uniform tiers
// with blocks 64, 256, 1024, 4096, 16384. A tier of block B starts at response
// sample 2B (its output comes 2B after its input) and holds 6 partitions, which
// brings it to the next tier's start; the last tier takes the rest. Where the
// response ends decides how many tiers there are: the choice with the lowest
// modelled cost per sample wins, so a response just past a tier boundary
// lengthens the tier before instead of paying for a new, larger transform.
struct TierLayout
{
    int blockSize;
    int partitions;
    int start; // first response sample, 2 * blockSize
};

struct PartitionPlan
{
    static constexpr int firLength = 128;
    static constexpr int firstBlock = 64;
    static constexpr int largestBlock = 16384;

    int directTaps = 0; // min(length, firLength)
    std::vector<TierLayout> tiers;

    static PartitionPlan forLength(int responseLength);
};
} // namespace zqv::conv
