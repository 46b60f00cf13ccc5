#pragma once

#include <cmath>
#include <cstdint>

namespace assetgen
{
// A small seeded generator (splitmix64) with its own uniform and Gaussian draws, so
// the assets come out byte-identical whatever the standard library does.
class Random
{
public:
    explicit Random(std::uint64_t seed) noexcept : state(seed) {}

    std::uint64_t next() noexcept
    {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    // Uniform in [0, 1).
    double uniform() noexcept { return (double) (next() >> 11) * (1.0 / 9007199254740992.0); }

    // Uniform in [-1, 1).
    double bipolar() noexcept { return 2.0 * uniform() - 1.0; }

    // Standard normal, Box-Muller; the second value of each pair is kept for the next call.
    double gaussian() noexcept
    {
        if (hasSpare)
        {
            hasSpare = false;
            return spare;
        }
        double u1 = uniform();
        while (u1 <= 1.0e-300)
            u1 = uniform();
        const double u2 = uniform();
        const double radius = std::sqrt(-2.0 * std::log(u1));
        const double angle = 6.283185307179586 * u2;
        spare = radius * std::sin(angle);
        hasSpare = true;
        return radius * std::cos(angle);
    }

private:
    std::uint64_t state;
    double spare = 0.0;
    bool hasSpare = false;
};
} // namespace assetgen
