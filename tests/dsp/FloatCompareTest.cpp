#include "dsp/FloatCompare.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <type_traits>

namespace
{
template <typename Float>
class ApproximatelyEqual : public testing::Test
{
};

using FloatTypes = testing::Types<float, double>;
struct FloatTypeName
{
    template <typename Float>
    static std::string GetName(int)
    {
        return std::is_same_v<Float, float> ? "float" : "double";
    }
};
TYPED_TEST_SUITE(ApproximatelyEqual, FloatTypes, FloatTypeName);

// The same table at each type's own epsilon and smallest normal value.
TYPED_TEST(ApproximatelyEqual, ComparesRelativeToTheLargerMagnitude)
{
    using F = TypeParam;
    using limits = std::numeric_limits<F>;
    const F eps = limits::epsilon();
    const F tiny = limits::min();
    const F inf = limits::infinity();
    const F nan = limits::quiet_NaN();
    struct Case
    {
        F a, b;
        bool equal;
    };
    const Case cases[] = {
        { F(48000), F(48000), true },
        { F(48000), F(48000) * (1 + eps), true },
        { F(48000), F(48000) * (1 + 2 * eps), false },
        { F(48000), F(48000) * (1 + 8 * eps), false },
        { 1 - eps, F(1), true }, // one epsilon of the larger side, more than one of the smaller
        { F(44100), F(48000), false },
        { F(-48000), F(-48000) * (1 + eps), true }, // negative values too
        { F(48000) * (1 + eps), F(48000), true },   // either order
        { F(-1), F(1), false },
        { F(0), tiny, true },
        { F(0), tiny / 4, true }, // subnormals sit within the smallest normal value
        { F(0), 4 * tiny, false },
        { inf, inf, true },
        { -inf, -inf, true },
        { inf, -inf, false },
        { inf, limits::max(), false },
        { nan, nan, false },
        { nan, F(1), false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(zqv::approximatelyEqual(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}
} // namespace
