#pragma once

// The vector type the kernels are written against, for one instruction set per
// translation unit. Each kernel file defines exactly one of
//   TINDERHALL_KERNEL_AVX2    (x86-64, compiled with AVX2 + FMA enabled)
//   TINDERHALL_KERNEL_BASELINE (SSE2 on x86-64, NEON on arm64)
// and names its own namespace (TINDERHALL_KERNEL_NAMESPACE), so the same names
// never stand for code built with different instruction sets (the linker would be
// free to pick either copy). For the same reason the kernels use no standard
// library templates.
//
// Everything here is plain intrinsics: GCC, Clang and MSVC all accept them. Why not
// xsimd or Highway: the complex multiply-accumulate measured the same through
// xsimd's batch<float, avx2> as through these (0.30 ns per complex MAC either way,
// 42 partitions of 4096 bins); the FFT's shuffles (transpose, lane reversal,
// de-interleave) are written per instruction set in any case; and run-time
// dispatch still needs one translation unit per instruction set. A dependency for
// about 150 lines of wrappers was not worth it.

#if defined(TINDERHALL_KERNEL_AVX2)
#include <immintrin.h>
#elif defined(TINDERHALL_KERNEL_BASELINE)
#if defined(__aarch64__) || defined(_M_ARM64)
#include <arm_neon.h>
#define TINDERHALL_SIMD_NEON 1
#elif defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define TINDERHALL_SIMD_SSE2 1
#else
#error "The convolution kernels need SSE2 (x86-64) or NEON (arm64)"
#endif
#else
#error "Define the kernel's instruction set before including Simd.h"
#endif

#ifndef TINDERHALL_KERNEL_NAMESPACE
#error "Define the kernel's namespace before including Simd.h"
#endif

namespace zqv::conv::TINDERHALL_KERNEL_NAMESPACE
{
#if defined(TINDERHALL_KERNEL_AVX2)
//==============================================================================
using V = __m256;
constexpr int width = 8;
constexpr bool fusedMultiplyAdd = true;

inline V load(const float* p) noexcept { return _mm256_load_ps(p); }
inline V loadUnaligned(const float* p) noexcept { return _mm256_loadu_ps(p); }
inline void store(float* p, V v) noexcept { _mm256_store_ps(p, v); }
inline V broadcast(float x) noexcept { return _mm256_set1_ps(x); }
inline V broadcastFrom(const float* p) noexcept { return _mm256_broadcast_ss(p); }
inline V zero() noexcept { return _mm256_setzero_ps(); }
inline V add(V a, V b) noexcept { return _mm256_add_ps(a, b); }
inline V sub(V a, V b) noexcept { return _mm256_sub_ps(a, b); }
inline V mul(V a, V b) noexcept { return _mm256_mul_ps(a, b); }
// a * b + c and c - a * b
inline V madd(V a, V b, V c) noexcept { return _mm256_fmadd_ps(a, b, c); }
inline V nmadd(V a, V b, V c) noexcept { return _mm256_fnmadd_ps(a, b, c); }

inline V reverse(V v) noexcept
{
    const auto swapped = _mm256_permute2f128_ps(v, v, 0x01);
    return _mm256_shuffle_ps(swapped, swapped, _MM_SHUFFLE(0, 1, 2, 3));
}

// Lanes 0 1 3 2 7 6 5 4: where the real FFT's first bins find their partners.
inline V firstVectorPartners(V v) noexcept { return _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(0, 1, 3, 2, 7, 6, 5, 4)); }

// 2 * width consecutive floats (re, im, re, im, ...) into separate vectors.
inline void deinterleave(const float* p, V& re, V& im) noexcept
{
    const auto a = _mm256_loadu_ps(p);
    const auto b = _mm256_loadu_ps(p + 8);
    const auto low = _mm256_permute2f128_ps(a, b, 0x20);
    const auto high = _mm256_permute2f128_ps(a, b, 0x31);
    re = _mm256_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0));
    im = _mm256_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1));
}

inline void interleave(float* p, V re, V im) noexcept
{
    const auto low = _mm256_unpacklo_ps(re, im);
    const auto high = _mm256_unpackhi_ps(re, im);
    _mm256_storeu_ps(p, _mm256_permute2f128_ps(low, high, 0x20));
    _mm256_storeu_ps(p + 8, _mm256_permute2f128_ps(low, high, 0x31));
}

inline void transpose(V* r) noexcept
{
    const auto t0 = _mm256_unpacklo_ps(r[0], r[1]);
    const auto t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const auto t2 = _mm256_unpacklo_ps(r[2], r[3]);
    const auto t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const auto t4 = _mm256_unpacklo_ps(r[4], r[5]);
    const auto t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const auto t6 = _mm256_unpacklo_ps(r[6], r[7]);
    const auto t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const auto u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    const auto u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    const auto u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const auto u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    const auto u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
    const auto u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
    const auto u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
    const auto u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
    r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

#elif defined(TINDERHALL_SIMD_SSE2)
//==============================================================================
using V = __m128;
constexpr int width = 4;
constexpr bool fusedMultiplyAdd = false;

inline V load(const float* p) noexcept { return _mm_load_ps(p); }
inline V loadUnaligned(const float* p) noexcept { return _mm_loadu_ps(p); }
inline void store(float* p, V v) noexcept { _mm_store_ps(p, v); }
inline V broadcast(float x) noexcept { return _mm_set1_ps(x); }
inline V broadcastFrom(const float* p) noexcept { return _mm_load1_ps(p); }
inline V zero() noexcept { return _mm_setzero_ps(); }
inline V add(V a, V b) noexcept { return _mm_add_ps(a, b); }
inline V sub(V a, V b) noexcept { return _mm_sub_ps(a, b); }
inline V mul(V a, V b) noexcept { return _mm_mul_ps(a, b); }
inline V madd(V a, V b, V c) noexcept { return _mm_add_ps(_mm_mul_ps(a, b), c); }
inline V nmadd(V a, V b, V c) noexcept { return _mm_sub_ps(c, _mm_mul_ps(a, b)); }
inline V reverse(V v) noexcept { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3)); }
inline V firstVectorPartners(V v) noexcept { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 1, 0)); }

inline void deinterleave(const float* p, V& re, V& im) noexcept
{
    const auto a = _mm_loadu_ps(p);
    const auto b = _mm_loadu_ps(p + 4);
    re = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    im = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
}

inline void interleave(float* p, V re, V im) noexcept
{
    _mm_storeu_ps(p, _mm_unpacklo_ps(re, im));
    _mm_storeu_ps(p + 4, _mm_unpackhi_ps(re, im));
}

inline void transpose(V* r) noexcept { _MM_TRANSPOSE4_PS(r[0], r[1], r[2], r[3]); }

#elif defined(TINDERHALL_SIMD_NEON)
//==============================================================================
using V = float32x4_t;
constexpr int width = 4;
constexpr bool fusedMultiplyAdd = true;

inline V load(const float* p) noexcept { return vld1q_f32(p); }
inline V loadUnaligned(const float* p) noexcept { return vld1q_f32(p); }
inline void store(float* p, V v) noexcept { vst1q_f32(p, v); }
inline V broadcast(float x) noexcept { return vdupq_n_f32(x); }
inline V broadcastFrom(const float* p) noexcept { return vld1q_dup_f32(p); }
inline V zero() noexcept { return vdupq_n_f32(0.0f); }
inline V add(V a, V b) noexcept { return vaddq_f32(a, b); }
inline V sub(V a, V b) noexcept { return vsubq_f32(a, b); }
inline V mul(V a, V b) noexcept { return vmulq_f32(a, b); }
inline V madd(V a, V b, V c) noexcept { return vfmaq_f32(c, a, b); }
inline V nmadd(V a, V b, V c) noexcept { return vfmsq_f32(c, a, b); }

inline V reverse(V v) noexcept
{
    const auto pairsSwapped = vrev64q_f32(v);
    return vextq_f32(pairsSwapped, pairsSwapped, 2);
}

inline V firstVectorPartners(V v) noexcept { return vcombine_f32(vget_low_f32(v), vrev64_f32(vget_high_f32(v))); }

inline void deinterleave(const float* p, V& re, V& im) noexcept
{
    const auto pair = vld2q_f32(p);
    re = pair.val[0];
    im = pair.val[1];
}

inline void interleave(float* p, V re, V im) noexcept
{
    float32x4x2_t pair;
    pair.val[0] = re;
    pair.val[1] = im;
    vst2q_f32(p, pair);
}

inline void transpose(V* r) noexcept
{
    const auto a = vtrnq_f32(r[0], r[1]);
    const auto b = vtrnq_f32(r[2], r[3]);
    r[0] = vcombine_f32(vget_low_f32(a.val[0]), vget_low_f32(b.val[0]));
    r[1] = vcombine_f32(vget_low_f32(a.val[1]), vget_low_f32(b.val[1]));
    r[2] = vcombine_f32(vget_high_f32(a.val[0]), vget_high_f32(b.val[0]));
    r[3] = vcombine_f32(vget_high_f32(a.val[1]), vget_high_f32(b.val[1]));
}
#endif
} // namespace zqv::conv::TINDERHALL_KERNEL_NAMESPACE
