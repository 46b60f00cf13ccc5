#include "dsp/DirtHold.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__aarch64__) || defined(_M_ARM64)
#include <arm_neon.h>
#define ZQV_HOLD_NEON 1
#elif defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define ZQV_HOLD_SSE2 1
#endif

namespace zqv::dirthold
{
namespace
{
// std::round(v) / levels with the rounding inline: std::round is a library call on
// the x86-64 baseline. Same result for every float: below 2^23 the truncation and
// the remainder are exact, and the sign of a zero is kept.
inline float quantised(float y, float levels) noexcept
{
    const auto v = y * levels;
    if (! (std::abs(v) < 8388608.0f))
        return std::round(v) / levels;
    const auto whole = std::copysign((float) (int) v, v);
    const auto rest = v - whole;
    const auto rounded = std::abs(rest) >= 0.5f ? whole + std::copysign(1.0f, v) : whole;
    return rounded / levels;
}

inline float saturated(float x) noexcept
{
    return std::abs(x) >= saturation ? std::copysign(1.0f, x) : std::tanh(x);
}

// 2^f for |f| <= 1/2: the Taylor series of exp(f ln 2) to the 7th power, whose
// truncation error (below 5e-9) sits under the float arithmetic's own.
constexpr float exp2Terms[] = { 0.693147180559945f, 0.240226506959101f, 0.0555041086648216f,
                                0.00961812910762848f, 0.00133335581464284f, 0.000154035303933816f,
                                1.52527338040598e-05f };
constexpr float twoOverLn2 = 2.88539008177792681f; // 2 log2(e): exp(2a) = 2^(a * this)

#if ZQV_HOLD_SSE2 || ZQV_HOLD_NEON
#if ZQV_HOLD_SSE2
using V = __m128;
inline V splat(float x) noexcept { return _mm_set1_ps(x); }
inline V load(const float* p) noexcept { return _mm_loadu_ps(p); }
inline void store(float* p, V v) noexcept { _mm_storeu_ps(p, v); }
inline V add(V x, V y) noexcept { return _mm_add_ps(x, y); }
inline V sub(V x, V y) noexcept { return _mm_sub_ps(x, y); }
inline V mul(V x, V y) noexcept { return _mm_mul_ps(x, y); }
inline V div(V x, V y) noexcept { return _mm_div_ps(x, y); }
inline V smaller(V x, V y) noexcept { return _mm_min_ps(x, y); } // y where x is NaN
inline V bits(std::uint32_t b) noexcept { return _mm_castsi128_ps(_mm_set1_epi32((int) b)); }
inline V both(V x, V y) noexcept { return _mm_and_ps(x, y); }
inline V either(V x, V y) noexcept { return _mm_or_ps(x, y); }
inline V select(V m, V x, V y) noexcept { return _mm_or_ps(_mm_and_ps(m, x), _mm_andnot_ps(m, y)); }
inline V atLeast(V x, V y) noexcept { return _mm_cmpge_ps(x, y); }
inline V below(V x, V y) noexcept { return _mm_cmplt_ps(x, y); }
inline V notANumber(V x) noexcept { return _mm_cmpunord_ps(x, x); }
inline V notBelow(V x, V y) noexcept { return _mm_cmpnlt_ps(x, y); } // also where x is NaN
// Whole part of x toward zero, for |x| < 2^31.
inline V truncated(V x) noexcept { return _mm_cvtepi32_ps(_mm_cvttps_epi32(x)); }
// 2^n for a whole n in [-126, 127].
inline V powerOfTwo(V n) noexcept
{
    return _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(_mm_cvttps_epi32(n), _mm_set1_epi32(127)), 23));
}
inline bool anyLane(V m) noexcept { return _mm_movemask_ps(m) != 0; }
#else
using V = float32x4_t;
inline V splat(float x) noexcept { return vdupq_n_f32(x); }
inline V load(const float* p) noexcept { return vld1q_f32(p); }
inline void store(float* p, V v) noexcept { vst1q_f32(p, v); }
inline V add(V x, V y) noexcept { return vaddq_f32(x, y); }
inline V sub(V x, V y) noexcept { return vsubq_f32(x, y); }
inline V mul(V x, V y) noexcept { return vmulq_f32(x, y); }
inline V div(V x, V y) noexcept { return vdivq_f32(x, y); }
inline V smaller(V x, V y) noexcept { return vbslq_f32(vcltq_f32(x, y), x, y); } // y where x is NaN
inline V bits(std::uint32_t b) noexcept { return vreinterpretq_f32_u32(vdupq_n_u32(b)); }
inline V both(V x, V y) noexcept
{
    return vreinterpretq_f32_u32(vandq_u32(vreinterpretq_u32_f32(x), vreinterpretq_u32_f32(y)));
}
inline V either(V x, V y) noexcept
{
    return vreinterpretq_f32_u32(vorrq_u32(vreinterpretq_u32_f32(x), vreinterpretq_u32_f32(y)));
}
inline V select(V m, V x, V y) noexcept { return vbslq_f32(vreinterpretq_u32_f32(m), x, y); }
inline V atLeast(V x, V y) noexcept { return vreinterpretq_f32_u32(vcgeq_f32(x, y)); }
inline V below(V x, V y) noexcept { return vreinterpretq_f32_u32(vcltq_f32(x, y)); }
inline V notANumber(V x) noexcept { return vreinterpretq_f32_u32(vmvnq_u32(vceqq_f32(x, x))); }
inline V notBelow(V x, V y) noexcept { return vreinterpretq_f32_u32(vmvnq_u32(vcltq_f32(x, y))); }
inline V truncated(V x) noexcept { return vcvtq_f32_s32(vcvtq_s32_f32(x)); }
inline V powerOfTwo(V n) noexcept
{
    return vreinterpretq_f32_s32(vshlq_n_s32(vaddq_s32(vcvtq_s32_f32(n), vdupq_n_s32(127)), 23));
}
inline bool anyLane(V m) noexcept { return vmaxvq_u32(vreinterpretq_u32_f32(m)) != 0; }
#endif

constexpr std::uint32_t magnitudeBits = 0x7fffffffu, signBit = 0x80000000u;

inline V tanhLanes(V x) noexcept
{
    const auto a = both(x, bits(magnitudeBits));
    const auto saturatedLanes = atLeast(a, splat(saturation));
    // exp(2|x|) = 2^n 2^f with n whole and |f| <= 1/2; |x| held below the saturation
    // (NaN included) keeps n in range.
    const auto z = mul(smaller(a, splat(saturation)), splat(twoOverLn2));
    const auto n = truncated(add(z, splat(0.5f)));
    const auto f = sub(z, n);
    auto p = splat(exp2Terms[6]);
    for (int k = 5; k >= 0; --k)
        p = add(mul(p, f), splat(exp2Terms[k]));
    const auto e = mul(add(mul(p, f), splat(1.0f)), powerOfTwo(n));
    // tanh a = 1 - 2 / (exp(2a) + 1): an absolute error, which is all the grid needs.
    const auto t = sub(splat(1.0f), div(splat(2.0f), add(e, splat(1.0f))));
    return either(select(saturatedLanes, splat(1.0f), t), both(x, bits(signBit)));
}
#endif
} // namespace

float value(float taken, float drive, float levels) noexcept
{
    return quantised(saturated(taken * drive) / drive, levels);
}

void approximateTanh(const float* x, float* out, int count) noexcept
{
    int i = 0;
#if ZQV_HOLD_SSE2 || ZQV_HOLD_NEON
    for (; i + 4 <= count; i += 4)
        store(out + i, tanhLanes(load(x + i)));
    if (i < count)
    {
        float in[4] {}, lanes[4];
        for (int j = i; j < count; ++j)
            in[j - i] = x[j];
        store(lanes, tanhLanes(load(in)));
        for (int j = i; j < count; ++j)
            out[j] = lanes[j - i];
    }
#else
    for (; i < count; ++i)
        out[i] = saturated(x[i]);
#endif
}

int values(const float* taken, float* held, int count, float drive, float levels) noexcept
{
#if ZQV_HOLD_SSE2 || ZQV_HOLD_NEON
    // The approximation moves v = t / drive * levels by at most the bound times
    // levels / drive, plus a few units in the last place of v from the two roundings
    // on each side: beyond that distance from a half step both round alike.
    const auto fixedMargin = splat(1.01f * tanhErrorBound * (levels / drive));
    const auto relativeMargin = splat(1.0f / 1048576.0f); // 8 units in the last place
    const auto driveLanes = splat(drive), levelLanes = splat(levels);
    int unsure = 0;

    const auto four = [&](const float* in, float* out, int lanes)
    {
        const auto takes = load(in);
        const auto x = mul(takes, driveLanes);
        const auto v = mul(div(tanhLanes(x), driveLanes), levelLanes);
        const auto sign = both(v, bits(signBit));
        const auto magnitude = both(v, bits(magnitudeBits));
        const auto whole = truncated(smaller(magnitude, splat(8388608.0f)));
        const auto rest = sub(magnitude, whole);
        const auto up = atLeast(rest, splat(0.5f));
        const auto rounded = either(add(whole, both(up, splat(1.0f))), sign);
        store(out, div(rounded, levelLanes));

        // Saturated lanes hold the exact +-1 like the definition; a NaN take or a
        // value beyond 2^23 takes the definition's own path.
        const auto distance = both(sub(rest, splat(0.5f)), bits(magnitudeBits));
        const auto margin = add(fixedMargin, mul(magnitude, relativeMargin));
        const auto belowSaturation = below(both(x, bits(magnitudeBits)), splat(saturation));
        const auto doubtful = either(either(both(atLeast(margin, distance), belowSaturation), notANumber(x)),
                                     notBelow(magnitude, splat(8388608.0f)));
        if (anyLane(doubtful))
        {
            alignas(16) float maskLanes[4], takenLanes[4]; // out may be in
            store(maskLanes, doubtful);
            store(takenLanes, takes);
            for (int j = 0; j < lanes; ++j)
            {
                std::uint32_t laneBits;
                std::memcpy(&laneBits, &maskLanes[j], sizeof laneBits);
                if (laneBits != 0)
                {
                    out[j] = value(takenLanes[j], drive, levels);
                    ++unsure;
                }
            }
        }
    };

    int i = 0;
    for (; i + 4 <= count; i += 4)
        four(taken + i, held + i, 4);
    if (i < count)
    {
        float in[4] {}, out[4];
        for (int j = i; j < count; ++j)
            in[j - i] = taken[j];
        four(in, out, count - i);
        for (int j = i; j < count; ++j)
            held[j] = out[j - i];
    }
    return unsure;
#else
    for (int i = 0; i < count; ++i)
        held[i] = value(taken[i], drive, levels);
    return count;
#endif
}
} // namespace zqv::dirthold
