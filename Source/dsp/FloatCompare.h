#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace zqv
{
// Equality for values that went through arithmetic: equal within the smallest normal
// value, or within epsilon times the larger magnitude. Non-finite values only equal
// themselves, so NaN equals nothing. For float and double; both sides of one type.
template <typename Float>
bool approximatelyEqual(Float a, Float b) noexcept
{
    static_assert(std::is_same_v<Float, float> || std::is_same_v<Float, double>, "float or double only");
    if (! (std::isfinite(a) && std::isfinite(b)))
        return a == b;
    const auto difference = std::abs(a - b);
    return difference <= std::numeric_limits<Float>::min()
        || difference <= std::numeric_limits<Float>::epsilon() * std::max(std::abs(a), std::abs(b));
}
} // namespace zqv
