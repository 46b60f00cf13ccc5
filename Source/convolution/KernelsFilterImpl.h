#pragma once
// The convolver's other two kernels, written once against Simd.h beside the
// transforms (KernelsImpl.h, which includes this): the multiply-accumulate of
// spectra over partitions and the direct FIR of the response's first samples.

#include "Kernels.h"
#include "Simd.h"

namespace zqv::conv::TINDERHALL_KERNEL_NAMESPACE
{
inline void multiplyAccumulate(float* acc, const float* const* x, const float* const* h, int count, int half, int begin,
                               int end, bool first) noexcept
{
    float* accRe = acc;
    float* accIm = acc + half;

    // Slot 0 holds two real bins (DC, Nyquist): multiplied separately below.
    float dc = first ? 0.0f : accRe[0];
    float nyquist = first ? 0.0f : accIm[0];
    if (begin == 0 && end > 0)
        for (int p = 0; p < count; ++p)
        {
            dc = dc + x[p][0] * h[p][0];
            nyquist = nyquist + x[p][half] * h[p][half];
        }

    // The sum stays in registers across the partitions.
    for (int i = begin; i < end; i += width)
    {
        V re, im;
        int p = 0;
        if (first)
        {
            const auto xr = load(x[0] + i), xi = load(x[0] + half + i), hr = load(h[0] + i), hi = load(h[0] + half + i);
            re = nmadd(xi, hi, mul(xr, hr));
            im = madd(xi, hr, mul(xr, hi));
            p = 1;
        }
        else
        {
            re = load(accRe + i);
            im = load(accIm + i);
        }
        for (; p < count; ++p)
        {
            const auto xr = load(x[p] + i), xi = load(x[p] + half + i), hr = load(h[p] + i), hi = load(h[p] + half + i);
            re = nmadd(xi, hi, madd(xr, hr, re));
            im = madd(xi, hr, madd(xr, hi, im));
        }
        store(accRe + i, re);
        store(accIm + i, im);
    }

    if (begin == 0 && end > 0)
    {
        accRe[0] = dc;
        accIm[0] = nyquist;
    }
}

//==============================================================================
inline void fir(const float* x, const float* taps, int numTaps, float* y, int count) noexcept
{
    int i = 0;
    for (; i + 4 * width <= count; i += 4 * width)
    {
        auto a0 = zero(), a1 = zero(), a2 = zero(), a3 = zero();
        const float* xi = x + i;
        for (int t = 0; t < numTaps; ++t)
        {
            const auto tap = broadcastFrom(taps + t);
            a0 = madd(tap, loadUnaligned(xi + t), a0);
            a1 = madd(tap, loadUnaligned(xi + t + width), a1);
            a2 = madd(tap, loadUnaligned(xi + t + 2 * width), a2);
            a3 = madd(tap, loadUnaligned(xi + t + 3 * width), a3);
        }
        store(y + i, a0);
        store(y + i + width, a1);
        store(y + i + 2 * width, a2);
        store(y + i + 3 * width, a3);
    }
    for (; i < count; i += width)
    {
        auto a = zero();
        for (int t = 0; t < numTaps; ++t)
            a = madd(broadcastFrom(taps + t), loadUnaligned(x + i + t), a);
        store(y + i, a);
    }
}
} // namespace zqv::conv::TINDERHALL_KERNEL_NAMESPACE
