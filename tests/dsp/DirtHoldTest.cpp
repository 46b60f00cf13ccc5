// The held values Dirt computes many at a time against their one-at-a-time
// definition through the library's tanh, bit for bit, including the takes that land
// on a rounding boundary of the grid.
#include "dsp/DirtHold.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace
{
std::uint32_t bitsOf(float x)
{
    std::uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

float floatOf(std::uint32_t b)
{
    float x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

bool sameValue(float a, float b)
{
    return bitsOf(a) == bitsOf(b) || (std::isnan(a) && std::isnan(b));
}

// The grids Dirt uses, from barely on to full: drive 1 + 31 a and its level count.
struct Grid
{
    float drive, levels;
};
constexpr Grid grids[] = {
    { 1.0f, 262144.0f }, { 1.3f, 248000.0f }, { 3.906f, 155000.0f }, { 12.47f, 33600.0f },
    { 26.64f, 1075.0f }, { 33.29f, 181.0f },  { 2.0f, 8.0f },
};

// Takes whose tanh lands on a half step of the grid, with their neighbours: where an
// approximate tanh would round to the other side.
std::vector<float> takesAtHalfSteps(const Grid& grid)
{
    std::vector<float> takes;
    const int steps = 400;
    const double stepCount = (double) grid.levels / (double) grid.drive; // half steps below tanh = 1
    for (int s = 0; s < steps; ++s)
    {
        const double k = std::floor(stepCount * (s + 0.5) / steps);
        const double t = (k + 0.5) * (double) grid.drive / (double) grid.levels;
        if (t >= 1.0)
            continue;
        const auto centre = (float) (std::atanh(t) / (double) grid.drive);
        for (int d = -40; d <= 40; ++d)
        {
            const auto x = floatOf(bitsOf(centre) + (std::uint32_t) d);
            takes.push_back(x);
            takes.push_back(-x);
        }
    }
    return takes;
}

int computeAndCompare(const std::vector<float>& takes, const Grid& grid)
{
    std::vector<float> held(takes.size());
    const int unsure = zqv::dirthold::values(takes.data(), held.data(), (int) takes.size(), grid.drive, grid.levels);
    for (size_t i = 0; i < takes.size(); ++i)
    {
        const auto expected = zqv::dirthold::value(takes[i], grid.drive, grid.levels);
        if (! sameValue(held[i], expected))
        {
            ADD_FAILURE() << "take " << takes[i] << " (bits " << std::hex << bitsOf(takes[i]) << std::dec << "): "
                          << held[i] << " instead of " << expected;
            break;
        }
    }
    return unsure;
}
} // namespace

TEST(DirtHold, ApproximateTanhStaysWithinItsBoundOfTheLibrary)
{
    // Every stride-th float from 0 up to the saturation; TINDERHALL_TANH_STRIDE=1 runs
    // them all (about 1.1e9, tens of seconds).
    const char* strideText = std::getenv("TINDERHALL_TANH_STRIDE");
    const std::uint32_t stride = strideText != nullptr ? (std::uint32_t) std::max(1, std::atoi(strideText)) : 61u;
    const auto limit = bitsOf(zqv::dirthold::saturation);

    std::vector<float> x, approximation(4096);
    x.reserve(4096);
    double worst = 0.0;
    float worstAt = 0.0f;
    const auto check = [&]
    {
        zqv::dirthold::approximateTanh(x.data(), approximation.data(), (int) x.size());
        for (size_t i = 0; i < x.size(); ++i)
        {
            const auto error = std::abs((double) approximation[i] - (double) std::tanh(x[i]));
            if (error > worst)
            {
                worst = error;
                worstAt = x[i];
            }
            // Odd like tanh, to the bit.
            float negative = -x[i], negativeResult;
            zqv::dirthold::approximateTanh(&negative, &negativeResult, 1);
            ASSERT_TRUE(sameValue(negativeResult, -approximation[i])) << x[i];
        }
        x.clear();
    };
    for (std::uint64_t b = 0; b < limit; b += stride)
    {
        x.push_back(floatOf((std::uint32_t) b));
        if (x.size() == 4096)
            check();
    }
    check();
    RecordProperty("worstError", std::to_string(worst));
    EXPECT_LE(worst, zqv::dirthold::tanhErrorBound) << "at " << worstAt;

    // From the saturation on, exactly +-1.
    const float beyond[] = { zqv::dirthold::saturation, 9.5f, 20.0f, 1.0e30f, std::numeric_limits<float>::infinity() };
    for (const auto b : beyond)
        for (const auto sign : { 1.0f, -1.0f })
        {
            const auto in = sign * b;
            float out;
            zqv::dirthold::approximateTanh(&in, &out, 1);
            EXPECT_EQ(bitsOf(out), bitsOf(sign)) << in;
        }
}

TEST(DirtHold, ValuesAreTheLibraryDefinitionBitForBit)
{
    std::mt19937 random(7);
    for (const auto& grid : grids)
    {
        SCOPED_TRACE(testing::Message() << "drive " << grid.drive << ", " << grid.levels << " levels");

        // Ordinary takes: the fast path carries them, the library sees almost none.
        std::vector<float> ordinary(100003);
        std::uniform_real_distribution<float> spread(-1.5f, 1.5f);
        for (auto& t : ordinary)
            t = spread(random) / std::sqrt(grid.drive);
        const int ordinaryUnsure = computeAndCompare(ordinary, grid);
        if (grid.levels / grid.drive < 2000.0f)
        {
            EXPECT_LT(ordinaryUnsure, (int) ordinary.size() / 100);
        }

        // Takes on the rounding boundaries: the guard has to send some to the library.
        const auto boundaries = takesAtHalfSteps(grid);
        ASSERT_FALSE(boundaries.empty());
        EXPECT_GT(computeAndCompare(boundaries, grid), 0);

        // What a state can hold at the edges, and lengths that leave a partial vector.
        const auto inf = std::numeric_limits<float>::infinity();
        const std::vector<float> edges = { 0.0f,
                                           -0.0f,
                                           1.0e-40f,
                                           -1.0e-40f,
                                           1.0e-30f,
                                           zqv::dirthold::saturation / grid.drive,
                                           -zqv::dirthold::saturation / grid.drive,
                                           std::nextafter(zqv::dirthold::saturation / grid.drive, 0.0f),
                                           3.0e38f,
                                           inf,
                                           -inf,
                                           std::numeric_limits<float>::quiet_NaN() };
        for (size_t length = 1; length <= edges.size(); ++length)
            computeAndCompare(std::vector<float>(edges.begin(), edges.begin() + (long) length), grid);

        // In place, as the stage calls it.
        auto inPlace = ordinary;
        zqv::dirthold::values(inPlace.data(), inPlace.data(), (int) inPlace.size(), grid.drive, grid.levels);
        for (size_t i = 0; i < inPlace.size(); ++i)
            ASSERT_TRUE(sameValue(inPlace[i], zqv::dirthold::value(ordinary[i], grid.drive, grid.levels))) << i;
    }
}
