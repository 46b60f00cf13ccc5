#pragma once

// The value Dirt's sample-and-hold keeps for each take: the smoothed input driven
// into tanh, scaled back and put on the coarse amplitude grid,
//     round(tanh(taken * drive) / drive * levels) / levels
// with rounding half away from zero.
//
// `values` computes many takes at once without the library's tanh: a vectorised
// approximation within `tanhErrorBound` of it decides the grid step, and only a take
// that lands so close to a rounding boundary that the approximation cannot tell
// which side it is on goes through the library. The results are the library's, bit
// for bit, on any platform whose tanh is as accurate as the bound assumes.
namespace zqv::dirthold
{
// Largest difference between `approximateTanh` and std::tanh below |x| = saturation.
// Over every float the approximation lies within 1.2e-7 of the true tanh (the
// rounding of 1 - 2 / (exp(2x) + 1)); a library within two units in the last place
// adds at most 1.2e-7 more. The rest is headroom.
constexpr float tanhErrorBound = 5.0e-7f;

// From here on tanh(x) rounds to +-1 exactly: 1 - tanh(9.1) < 2.5e-8, below half a
// unit in the last place of 1.
constexpr float saturation = 9.1f;

// The exact definition, one take at a time, through std::tanh.
float value(float taken, float drive, float levels) noexcept;

// held[i] = value(taken[i], drive, levels) for i < count. Returns how many takes had
// to be computed one at a time. taken and held may be the same array.
int values(const float* taken, float* held, int count, float drive, float levels) noexcept;

// tanh(x) within tanhErrorBound for |x| < saturation; +-1 from there on. Not for NaN.
void approximateTanh(const float* x, float* out, int count) noexcept;
} // namespace zqv::dirthold
