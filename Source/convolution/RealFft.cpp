#include "RealFft.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace zqv::conv
{
namespace
{
// Work per unit, in points of a radix-4 pass: a few tenths of a microsecond.
constexpr int costPerUnit = 2048;

constexpr double pi = 3.14159265358979323846;

int log2Of(int value) noexcept
{
    int result = 0;
    while ((1 << result) < value)
        ++result;
    return result;
}

int reverseBits(int value, int bits) noexcept
{
    int result = 0;
    for (int b = 0; b < bits; ++b)
        result |= ((value >> b) & 1) << (bits - 1 - b);
    return result;
}
} // namespace

FftPlan::FftPlan(int size, const Kernels& kernelSet) : kernels(&kernelSet),
                                                       width(kernelSet.width)
{
    if (size < minSize(kernelSet) || size > maxSize || (size & (size - 1)) != 0)
        throw std::invalid_argument("FFT size must be a power of two within the supported range");

    tables.size = size;
    tables.half = size / 2;
    buildTwiddles();
    buildSteps();
}

// Natural position n of the complex transform ends up in slot s: the tile pass
// leaves each width x width tile transposed.
int FftPlan::frequencyAt(int slot) const noexcept
{
    const int tileSize = width * width;
    const int tile = slot / tileSize;
    const int withinTile = slot % tileSize;
    const int natural = tile * tileSize + (withinTile % width) * width + withinTile / width;
    return reverseBits(natural, log2Of(tables.half));
}

void FftPlan::buildTwiddles()
{
    const int half = tables.half;
    const int tileSize = width * width;
    const int radixStages = log2Of(half) - 2 * log2Of(width);

    // Twiddle sizes in floats: radix-2 of span h: 2h; radix-4: 3h; tile: see below.
    std::size_t total = (std::size_t)((width / 4) * 6 * width + (width == 8 ? 2 * width : 0));
    for (int stage = 0, span = half / 2; stage < radixStages;)
    {
        if (stage == 0 && radixStages % 2 == 1)
        {
            total += (std::size_t)(2 * span);
            span /= 2;
            stage += 1;
        }
        else
        {
            total += (std::size_t)(3 * span);
            span /= 4;
            stage += 2;
        }
    }
    twiddleStorage.allocate(total);
    float* out = twiddleStorage.data();

    const auto root = [](int j, int period)
    { return std::make_pair(std::cos(-2.0 * pi * j / period), std::sin(-2.0 * pi * j / period)); };
    const auto putVector = [&](float* at, auto&& value)
    {
        for (int lane = 0; lane < width; ++lane)
        {
            const auto [re, im] = value(lane);
            at[lane] = (float) re;
            at[width + lane] = (float) im;
        }
    };

    // The radix passes' offsets are recorded as the steps are built, in the same order.
    for (int stage = 0, span = half / 2; stage < radixStages;)
    {
        if (stage == 0 && radixStages % 2 == 1)
        {
            for (int j = 0; j < span / width; ++j)
                putVector(out + j * 2 * width, [&](int lane)
                          { return root(j * width + lane, 2 * span); });
            out += 2 * span;
            span /= 2;
            stage += 1;
        }
        else
        {
            for (int j = 0; j < span / 2 / width; ++j)
            {
                float* at = out + j * 6 * width;
                for (int power = 1; power <= 3; ++power)
                    putVector(at + (power - 1) * 2 * width, [&](int lane)
                              { return root(power * (j * width + lane), 2 * span); });
            }
            out += 3 * span;
            span /= 4;
            stage += 2;
        }
    }

    // Tile: radix-4 across vectors at a quarter distance of width / 4 vectors (its
    // period is one tile), then for width 8 a radix-2 between neighbouring vectors.
    for (int l = 0; l < width / 4; ++l, out += 6 * width)
        for (int power = 1; power <= 3; ++power)
            putVector(out + (power - 1) * 2 * width, [&](int lane)
                      { return root(power * (l * width + lane), tileSize); });
    if (width == 8)
    {
        putVector(out, [&](int lane)
                  { return root(lane, 2 * width); });
        out += 2 * width;
    }
    assert(out == twiddleStorage.data() + total);

    // Untangling factors t = -i exp(-2 pi i k / N) in slot order.
    untangleStorage.allocate((std::size_t)(2 * half));
    for (int s = 1; s < half; ++s)
    {
        const auto angle = 2.0 * pi * frequencyAt(s) / tables.size;
        untangleStorage.data()[s] = (float) -std::sin(angle);
        untangleStorage.data()[half + s] = (float) -std::cos(angle);
    }

    // The first tile's factors in natural order (bin k = bit-reversed n).
    firstTileStorage.allocate((std::size_t)(2 * tileSize));
    for (int n = 0; n < tileSize; ++n)
    {
        const auto angle = 2.0 * pi * reverseBits(n, log2Of(half)) / tables.size;
        firstTileStorage.data()[n] = (float) -std::sin(angle);
        firstTileStorage.data()[tileSize + n] = (float) -std::cos(angle);
    }

    tables.twiddles = twiddleStorage.data();
    tables.untangle = untangleStorage.data();
    tables.firstTileUntangle = firstTileStorage.data();
}

void FftPlan::buildSteps()
{
    const int half = tables.half;
    const int tileSize = width * width;
    const int radixStages = log2Of(half) - 2 * log2Of(width);

    // Cost of one item of each pass, in points of a radix-4 pass (two stages).
    struct Pass
    {
        FftPass forward, inverse;
        int span, twiddleOffset, items, itemCost;
    };
    std::vector<Pass> passes;
    int offset = 0;
    for (int stage = 0, span = half / 2; stage < radixStages;)
    {
        if (stage == 0 && radixStages % 2 == 1)
        {
            passes.push_back({ FftPass::radix2, FftPass::radix2Inverse, span, offset, half / (2 * width), width });
            offset += 2 * span;
            span /= 2;
            stage += 1;
        }
        else
        {
            passes.push_back({ FftPass::radix4, FftPass::radix4Inverse, span, offset, half / (4 * width), 4 * width });
            offset += 3 * span;
            span /= 4;
            stage += 2;
        }
    }
    passes.push_back({ FftPass::tile, FftPass::tileInverse, 0, offset, half / tileSize, 2 * tileSize });
    const Pass untangle { FftPass::untangle, FftPass::retangle, 0, 0, 1 + (half - tileSize) / (2 * width), 2 * width };

    const auto build = [&](std::vector<FftStep>& steps, std::vector<int>& unitStart, const std::vector<Pass>& order, bool inverse)
    {
        steps.clear();
        unitStart.assign(1, 0);
        int unitCost = 0;
        for (size_t i = 0; i < order.size(); ++i)
        {
            const auto& pass = order[i];
            // The first forward pass reads the signal, the last inverse pass writes it.
            const bool touchesSignal = inverse ? i + 1 == order.size() : i == 0;
            const auto kind = inverse ? pass.inverse : pass.forward;
            const int perStep = std::max(1, costPerUnit / pass.itemCost);
            for (int begin = 0; begin < pass.items; begin += perStep)
            {
                const int end = std::min(pass.items, begin + perStep);
                const int cost = (end - begin) * pass.itemCost;
                // Cheap steps share a unit, so small transforms do not pay for many calls.
                if (unitCost > 0 && unitCost + cost > costPerUnit)
                {
                    unitStart.push_back((int) steps.size());
                    unitCost = 0;
                }
                steps.push_back({ kind, touchesSignal, pass.span, pass.twiddleOffset, begin, end });
                unitCost += cost;
            }
        }
        unitStart.push_back((int) steps.size());
    };

    auto forwardOrder = passes;
    forwardOrder.push_back(untangle);
    build(forwardSteps, forwardUnitStart, forwardOrder, false);

    std::vector<Pass> inverseOrder { untangle };
    inverseOrder.insert(inverseOrder.end(), passes.rbegin(), passes.rend());
    build(inverseSteps, inverseUnitStart, inverseOrder, true);
}

void FftPlan::forward(const float* input, bool inputIsHalf, float* spectrum) const noexcept
{
    for (int unit = 0; unit < forwardUnits(); ++unit)
        runForwardUnit(unit, input, inputIsHalf, spectrum);
}

void FftPlan::inverse(float* spectrum, float* output) const noexcept
{
    for (int unit = 0; unit < inverseUnits(); ++unit)
        runInverseUnit(unit, spectrum, output);
}

const FftPlan& sharedFftPlan(int size, const Kernels& kernels)
{
    // Never destroyed, like the response cache: builder threads of instances still
    // alive may load while the process exits, and must not find the plans gone. The
    // memory is reclaimed with the process.
    static auto* lock = new std::mutex();
    static auto* plans = new std::map<std::pair<int, const Kernels*>, std::unique_ptr<FftPlan>>();

    const std::lock_guard<std::mutex> guard(*lock);
    auto& plan = (*plans)[{ size, &kernels }];
    if (plan == nullptr)
        plan = std::make_unique<FftPlan>(size, kernels);
    return *plan;
}
} // namespace zqv::conv
