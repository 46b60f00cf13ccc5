#pragma once

// The kernels, written once against Simd.h. Included by one translation unit per
// instruction set, after it has defined the instruction set and the namespace.
//
// FFT layout (see RealFft.h): a real N-point transform is a complex M = N/2-point
// transform of z[n] = x[2n] + i x[2n+1] on split arrays, decimation in frequency:
// radix passes down to spans of width^2, then one "tile" pass that finishes each
// block of width^2 points in registers, ending with a width x width transpose
// that the inverse undoes. The complex result is then untangled into the real
// spectrum in place, pairing bin k with bin M - k, which in this order is always
// the lane-reversed vector at a mirrored position.

#include "Kernels.h"
#include "Simd.h"

namespace zqv::conv::TINDERHALL_KERNEL_NAMESPACE
{
struct Complex
{
    V re, im;
};

inline Complex operator+(Complex a, Complex b) noexcept { return { add(a.re, b.re), add(a.im, b.im) }; }
inline Complex operator-(Complex a, Complex b) noexcept { return { sub(a.re, b.re), sub(a.im, b.im) }; }

inline Complex times(Complex a, Complex w) noexcept
{
    return { nmadd(a.im, w.im, mul(a.re, w.re)), madd(a.re, w.im, mul(a.im, w.re)) };
}

inline Complex timesConjugate(Complex a, Complex w) noexcept
{
    return { madd(a.im, w.im, mul(a.re, w.re)), nmadd(a.re, w.im, mul(a.im, w.re)) };
}

inline Complex loadComplex(const float* re, const float* im, int at) noexcept { return { load(re + at), load(im + at) }; }

// Twiddle vectors are stored as width real parts followed by width imaginary parts.
inline Complex loadTwiddle(const float* p) noexcept { return { load(p), load(p + width) }; }

inline void storeComplex(float* re, float* im, int at, Complex c) noexcept
{
    store(re + at, c.re);
    store(im + at, c.im);
}

//==============================================================================
// Where a pass reads its elements (natural complex index) and writes them.
struct SplitSource
{
    const float* re;
    const float* im;
    Complex at(int index) const noexcept { return loadComplex(re, im, index); }
};

struct SignalSource
{
    const float* x;
    int available; // complex elements present; the rest are zero
    Complex at(int index) const noexcept
    {
        if (index >= available)
            return { zero(), zero() };
        Complex c;
        deinterleave(x + 2 * index, c.re, c.im);
        return c;
    }
};

struct SplitSink
{
    float* re;
    float* im;
    void put(int index, Complex c) const noexcept { storeComplex(re, im, index, c); }
};

struct SignalSink
{
    float* x;
    void put(int index, Complex c) const noexcept { interleave(x + 2 * index, c.re, c.im); }
};

//==============================================================================
// Radix-2^2 decimation in frequency: two radix-2 stages (spans h and h/2) fused.
// upperHalfZero: elements at index >= h are known to be zero (the first pass of a
// zero-padded frame), so they are neither read nor added.
template <bool upperHalfZero, class Source>
void radix4Forward(const FftTables& tables, const FftStep& step, Source source, SplitSink sink) noexcept
{
    const int h = step.span;
    const int quarter = h / 2;
    const int vectorsPerGroup = quarter / width;
    const float* twiddles = tables.twiddles + step.twiddleOffset;

    int group = step.begin / vectorsPerGroup;
    int j = step.begin % vectorsPerGroup;
    for (int item = step.begin; item < step.end; ++item)
    {
        const int at = group * 2 * h + j * width;
        const float* w = twiddles + j * 6 * width;
        const auto a = source.at(at);
        const auto b = source.at(at + quarter);
        Complex sum0, difference0, sum1, difference1;
        if constexpr (upperHalfZero)
        {
            sum0 = difference0 = a;
            sum1 = difference1 = b;
        }
        else
        {
            const auto c = source.at(at + h);
            const auto d = source.at(at + h + quarter);
            sum0 = a + c;
            difference0 = a - c;
            sum1 = b + d;
            difference1 = b - d;
        }
        // (a - c) -/+ i (b - d)
        const Complex minusI { add(difference0.re, difference1.im), sub(difference0.im, difference1.re) };
        const Complex plusI { sub(difference0.re, difference1.im), add(difference0.im, difference1.re) };

        sink.put(at, sum0 + sum1);
        sink.put(at + quarter, times(sum0 - sum1, loadTwiddle(w + 2 * width)));
        sink.put(at + h, times(minusI, loadTwiddle(w)));
        sink.put(at + h + quarter, times(plusI, loadTwiddle(w + 4 * width)));

        if (++j == vectorsPerGroup)
        {
            j = 0;
            ++group;
        }
    }
}

template <class Sink>
void radix4Inverse(const FftTables& tables, const FftStep& step, SplitSource source, Sink sink) noexcept
{
    const int h = step.span;
    const int quarter = h / 2;
    const int vectorsPerGroup = quarter / width;
    const float* twiddles = tables.twiddles + step.twiddleOffset;

    int group = step.begin / vectorsPerGroup;
    int j = step.begin % vectorsPerGroup;
    for (int item = step.begin; item < step.end; ++item)
    {
        const int at = group * 2 * h + j * width;
        const float* w = twiddles + j * 6 * width;
        const auto first = source.at(at);
        const auto second = timesConjugate(source.at(at + quarter), loadTwiddle(w + 2 * width));
        const auto third = timesConjugate(source.at(at + h), loadTwiddle(w));
        const auto fourth = timesConjugate(source.at(at + h + quarter), loadTwiddle(w + 4 * width));

        const auto sum0 = first + second;        // 2 (a + c)
        const auto sum1 = first - second;        // 2 (b + d)
        const auto difference0 = third + fourth; // 2 (a - c)
        const auto difference1 = third - fourth; // -2i (b - d)
        const Complex iDifference1 { sub(zero(), difference1.im), difference1.re };

        sink.put(at, sum0 + difference0);
        sink.put(at + h, sum0 - difference0);
        sink.put(at + quarter, sum1 + iDifference1);
        sink.put(at + h + quarter, sum1 - iDifference1);

        if (++j == vectorsPerGroup)
        {
            j = 0;
            ++group;
        }
    }
}

template <bool upperHalfZero, class Source>
void radix2Forward(const FftTables& tables, const FftStep& step, Source source, SplitSink sink) noexcept
{
    const int h = step.span;
    const int vectorsPerGroup = h / width;
    const float* twiddles = tables.twiddles + step.twiddleOffset;

    int group = step.begin / vectorsPerGroup;
    int j = step.begin % vectorsPerGroup;
    for (int item = step.begin; item < step.end; ++item)
    {
        const int at = group * 2 * h + j * width;
        const auto w = loadTwiddle(twiddles + j * 2 * width);
        const auto a = source.at(at);
        if constexpr (upperHalfZero)
        {
            sink.put(at, a);
            sink.put(at + h, times(a, w));
        }
        else
        {
            const auto b = source.at(at + h);
            sink.put(at, a + b);
            sink.put(at + h, times(a - b, w));
        }
        if (++j == vectorsPerGroup)
        {
            j = 0;
            ++group;
        }
    }
}

template <class Sink>
void radix2Inverse(const FftTables& tables, const FftStep& step, SplitSource source, Sink sink) noexcept
{
    const int h = step.span;
    const int vectorsPerGroup = h / width;
    const float* twiddles = tables.twiddles + step.twiddleOffset;

    int group = step.begin / vectorsPerGroup;
    int j = step.begin % vectorsPerGroup;
    for (int item = step.begin; item < step.end; ++item)
    {
        const int at = group * 2 * h + j * width;
        const auto a = source.at(at);
        const auto b = timesConjugate(source.at(at + h), loadTwiddle(twiddles + j * 2 * width));
        sink.put(at, a + b);
        sink.put(at + h, a - b);
        if (++j == vectorsPerGroup)
        {
            j = 0;
            ++group;
        }
    }
}

//==============================================================================
// One tile = width^2 consecutive complex points, finished in registers: the
// stages with spans width^2 / 2 down to width run across its width vectors
// (radix-4, then radix-2 when width is 8), a transpose turns the remaining
// in-vector stages into stages across vectors again, which have constant
// twiddles and run as hand-written size-width transforms.
static_assert(width == 4 || width == 8, "the tile pass is written for 4- and 8-lane vectors");

// The tile's twiddles: radix-4 across vectors at distance width / 2 (width / 4
// entries of w, w^2, w^3), then for width 8 one radix-2 vector.
constexpr int tileQuarter = width / 4;
constexpr int tileRadix2Twiddles = tileQuarter * 6 * width;

inline void radix4Across(Complex* c, int l, int quarter, const float* w) noexcept
{
    const auto a = c[l], b = c[l + quarter], cc = c[l + 2 * quarter], d = c[l + 3 * quarter];
    const auto sum0 = a + cc, difference0 = a - cc, sum1 = b + d, difference1 = b - d;
    const Complex minusI { add(difference0.re, difference1.im), sub(difference0.im, difference1.re) };
    const Complex plusI { sub(difference0.re, difference1.im), add(difference0.im, difference1.re) };
    c[l] = sum0 + sum1;
    c[l + quarter] = times(sum0 - sum1, loadTwiddle(w + 2 * width));
    c[l + 2 * quarter] = times(minusI, loadTwiddle(w));
    c[l + 3 * quarter] = times(plusI, loadTwiddle(w + 4 * width));
}

inline void radix4AcrossInverse(Complex* c, int l, int quarter, const float* w) noexcept
{
    const auto first = c[l];
    const auto second = timesConjugate(c[l + quarter], loadTwiddle(w + 2 * width));
    const auto third = timesConjugate(c[l + 2 * quarter], loadTwiddle(w));
    const auto fourth = timesConjugate(c[l + 3 * quarter], loadTwiddle(w + 4 * width));
    const auto sum0 = first + second, sum1 = first - second;
    const auto difference0 = third + fourth, difference1 = third - fourth;
    const Complex iDifference1 { sub(zero(), difference1.im), difference1.re };
    c[l] = sum0 + difference0;
    c[l + 2 * quarter] = sum0 - difference0;
    c[l + quarter] = sum1 + iDifference1;
    c[l + 3 * quarter] = sum1 - iDifference1;
}

// Size-4 transform of c[at..at+3] with unit twiddles, in place, output in bit-reversed order.
inline void size4(Complex* c, int at) noexcept
{
    const auto a = c[at], b = c[at + 1], cc = c[at + 2], d = c[at + 3];
    const auto sum0 = a + cc, difference0 = a - cc, sum1 = b + d, difference1 = b - d;
    c[at] = sum0 + sum1;
    c[at + 1] = sum0 - sum1;
    c[at + 2] = { add(difference0.re, difference1.im), sub(difference0.im, difference1.re) };
    c[at + 3] = { sub(difference0.re, difference1.im), add(difference0.im, difference1.re) };
}

inline void size4Inverse(Complex* c, int at) noexcept
{
    const auto first = c[at], second = c[at + 1], third = c[at + 2], fourth = c[at + 3];
    const auto sum0 = first + second, sum1 = first - second;
    const auto difference0 = third + fourth, difference1 = third - fourth;
    const Complex iDifference1 { sub(zero(), difference1.im), difference1.re };
    c[at] = sum0 + difference0;
    c[at + 2] = sum0 - difference0;
    c[at + 1] = sum1 + iDifference1;
    c[at + 3] = sum1 - iDifference1;
}

// Size-width transform across the vectors, constant twiddles.
inline void transformAcross(Complex* c) noexcept
{
    if constexpr (width == 8)
    {
        const auto root = broadcast(0.70710678118654752f);
        for (int v = 0; v < 4; ++v)
        {
            const auto a = c[v], b = c[v + 4];
            const auto d = a - b;
            c[v] = a + b;
            if (v == 0)
                c[4] = d;
            else if (v == 1) // times exp(-i pi / 4)
                c[5] = { mul(root, add(d.re, d.im)), mul(root, sub(d.im, d.re)) };
            else if (v == 2) // times -i
                c[6] = { d.im, sub(zero(), d.re) };
            else // times exp(-3i pi / 4)
                c[7] = { mul(root, sub(d.im, d.re)), sub(zero(), mul(root, add(d.re, d.im))) };
        }
        size4(c, 0);
        size4(c, 4);
    }
    else
    {
        size4(c, 0);
    }
}

inline void transformAcrossInverse(Complex* c) noexcept
{
    if constexpr (width == 8)
    {
        size4Inverse(c, 0);
        size4Inverse(c, 4);
        const auto root = broadcast(0.70710678118654752f);
        for (int v = 0; v < 4; ++v)
        {
            const auto a = c[v];
            auto b = c[v + 4];
            if (v == 1) // times exp(i pi / 4)
                b = { mul(root, sub(b.re, b.im)), mul(root, add(b.re, b.im)) };
            else if (v == 2) // times i
                b = { sub(zero(), b.im), b.re };
            else if (v == 3) // times exp(3i pi / 4)
                b = { sub(zero(), mul(root, add(b.re, b.im))), mul(root, sub(b.re, b.im)) };
            c[v] = a + b;
            c[v + 4] = a - b;
        }
    }
    else
    {
        size4Inverse(c, 0);
    }
}

inline void transposeTile(Complex* c) noexcept
{
    V re[width], im[width];
    for (int v = 0; v < width; ++v)
    {
        re[v] = c[v].re;
        im[v] = c[v].im;
    }
    transpose(re);
    transpose(im);
    for (int v = 0; v < width; ++v)
        c[v] = { re[v], im[v] };
}

template <class Source>
void tileForward(const FftTables& tables, const FftStep& step, Source source, SplitSink sink) noexcept
{
    constexpr int tileSize = width * width;
    const float* twiddles = tables.twiddles + step.twiddleOffset;
    for (int tile = step.begin; tile < step.end; ++tile)
    {
        const int base = tile * tileSize;
        Complex c[width];
        for (int l = 0; l < width; ++l)
            c[l] = source.at(base + l * width);

        for (int l = 0; l < tileQuarter; ++l)
            radix4Across(c, l, tileQuarter, twiddles + l * 6 * width);
        if constexpr (width == 8)
        {
            const auto w = loadTwiddle(twiddles + tileRadix2Twiddles);
            for (int l = 0; l < width; l += 2)
            {
                const auto a = c[l], b = c[l + 1];
                c[l] = a + b;
                c[l + 1] = times(a - b, w);
            }
        }

        transposeTile(c);
        transformAcross(c);

        for (int v = 0; v < width; ++v)
            sink.put(base + v * width, c[v]);
    }
}

template <class Sink>
void tileInverse(const FftTables& tables, const FftStep& step, SplitSource source, Sink sink) noexcept
{
    constexpr int tileSize = width * width;
    const float* twiddles = tables.twiddles + step.twiddleOffset;
    for (int tile = step.begin; tile < step.end; ++tile)
    {
        const int base = tile * tileSize;
        Complex c[width];
        for (int v = 0; v < width; ++v)
            c[v] = source.at(base + v * width);

        transformAcrossInverse(c);
        transposeTile(c);

        if constexpr (width == 8)
        {
            const auto w = loadTwiddle(twiddles + tileRadix2Twiddles);
            for (int l = 0; l < width; l += 2)
            {
                const auto a = c[l];
                const auto b = timesConjugate(c[l + 1], w);
                c[l] = a + b;
                c[l + 1] = a - b;
            }
        }
        for (int l = 0; l < tileQuarter; ++l)
            radix4AcrossInverse(c, l, tileQuarter, twiddles + l * 6 * width);

        for (int l = 0; l < width; ++l)
            sink.put(base + l * width, c[l]);
    }
}
//==============================================================================
// Untangling: with Z the complex transform and t = -i exp(-2 pi i k / N),
//   E = Z[k] + conj Z[M-k],  O = Z[k] - conj Z[M-k],  P = t O,
//   X[k] = E + P,  X[M-k] = conj(E - P)        (twice the real DFT).
// Retangling inverts it, giving 4 Z.
// One side of the untangling for whole vectors: p holds, lane for lane, the
// partners (bins M - k) of k's bins; t is taken at k's positions.
inline Complex untangleSide(Complex k, Complex p, Complex t, bool inverse) noexcept
{
    const Complex sum { add(k.re, p.re), sub(k.im, p.im) };
    const Complex difference { sub(k.re, p.re), add(k.im, p.im) };
    return sum + (inverse ? timesConjugate(difference, t) : times(difference, t));
}

// The first tile's pairs only line up as vectors in natural order: transpose it
// back, pair natural vector l with 3L - 1 - l inside each block [L, 2L) (lanes
// reversed), vector 0 with itself through a fixed lane permutation, then put
// DC and Nyquist into slot 0 and transpose again.
inline void untangleFirstTile(const FftTables& tables, float* re, float* im, bool inverse) noexcept
{
    const float a = re[0], b = im[0];
    Complex c[width];
    for (int v = 0; v < width; ++v)
        c[v] = loadComplex(re, im, v * width);
    transposeTile(c);

    const float* tRe = tables.firstTileUntangle;
    const float* tIm = tables.firstTileUntangle + width * width;
    Complex out[width];
    out[0] = untangleSide(c[0], { firstVectorPartners(c[0].re), firstVectorPartners(c[0].im) }, loadComplex(tRe, tIm, 0), inverse);
    for (int block = 1; block < width; block *= 2)
        for (int l = block; l < 2 * block; ++l)
        {
            const auto& partner = c[3 * block - 1 - l];
            out[l] = untangleSide(c[l], { reverse(partner.re), reverse(partner.im) }, loadComplex(tRe, tIm, l * width), inverse);
        }

    transposeTile(out);
    for (int v = 0; v < width; ++v)
        storeComplex(re, im, v * width, out[v]);

    // Forward: (DC, Nyquist) = 2 (Re + Im, Re - Im) of Z[0]; inverse: back to 4 Z[0].
    const float scale = inverse ? 1.0f : 2.0f;
    re[0] = scale * (a + b);
    im[0] = scale * (a - b);
}

// Item 0 is the first tile; items 1, 2, ... pair vectors beyond it. Blocks of 1, 2, 4, ... tiles (T tiles start
// at vector T width) pair their first half with their mirror image: vector
// T width + r with vector 2 T width - 1 - r, lanes reversed.
template <bool inverse>
void untangle(const FftTables& tables, const FftStep& step, float* re, float* im) noexcept
{
    const float* tRe = tables.untangle;
    const float* tIm = tables.untangle + tables.half;
    int item = step.begin;
    if (item == 0)
    {
        untangleFirstTile(tables, re, im, inverse);
        ++item;
    }
    if (item >= step.end)
        return;

    constexpr int pairsPerTile = width / 2;
    int tiles = 1;
    while ((tiles * 2 - 1) * pairsPerTile < item)
        tiles *= 2;
    int r = item - 1 - (tiles - 1) * pairsPerTile;
    for (; item < step.end; ++item)
    {
        if (r == tiles * pairsPerTile)
        {
            tiles *= 2;
            r = 0;
        }
        const int at = (tiles * width + r) * width;
        const int partnerAt = (2 * tiles * width - 1 - r) * width;
        ++r;

        const auto k = loadComplex(re, im, at);
        const Complex p { reverse(load(re + partnerAt)), reverse(load(im + partnerAt)) };
        const Complex sum { add(k.re, p.re), sub(k.im, p.im) };
        const Complex difference { sub(k.re, p.re), add(k.im, p.im) };
        const auto t = loadComplex(tRe, tIm, at);
        const auto product = inverse ? timesConjugate(difference, t) : times(difference, t);
        storeComplex(re, im, at, sum + product);
        store(re + partnerAt, reverse(sub(sum.re, product.re)));
        store(im + partnerAt, reverse(sub(product.im, sum.im)));
    }
}

//==============================================================================
inline void fftStep(const FftTables& tables, const FftStep& step, const FftSignal& signal) noexcept
{
    const SplitSource split { signal.re, signal.im };
    const SplitSink splitSink { signal.re, signal.im };
    const SignalSource input { signal.input, signal.inputIsHalf ? tables.half / 2 : tables.half };
    const SignalSink output { signal.output };
    // The first pass of a half-filled frame has its upper half known to be zero
    // when its span is half the transform.
    const bool zeroUpper = signal.inputIsHalf && step.span == tables.half / 2;

    switch (step.pass)
    {
        case FftPass::radix4:
            if (! step.touchesSignal)
                radix4Forward<false>(tables, step, split, splitSink);
            else if (zeroUpper)
                radix4Forward<true>(tables, step, input, splitSink);
            else
                radix4Forward<false>(tables, step, input, splitSink);
            break;
        case FftPass::radix2:
            if (! step.touchesSignal)
                radix2Forward<false>(tables, step, split, splitSink);
            else if (zeroUpper)
                radix2Forward<true>(tables, step, input, splitSink);
            else
                radix2Forward<false>(tables, step, input, splitSink);
            break;
        case FftPass::tile:
            if (step.touchesSignal)
                tileForward(tables, step, input, splitSink);
            else
                tileForward(tables, step, split, splitSink);
            break;
        case FftPass::untangle:
            untangle<false>(tables, step, signal.re, signal.im);
            break;
        case FftPass::retangle:
            untangle<true>(tables, step, signal.re, signal.im);
            break;
        case FftPass::tileInverse:
            if (step.touchesSignal)
                tileInverse(tables, step, split, output);
            else
                tileInverse(tables, step, split, splitSink);
            break;
        case FftPass::radix4Inverse:
            if (step.touchesSignal)
                radix4Inverse(tables, step, split, output);
            else
                radix4Inverse(tables, step, split, splitSink);
            break;
        case FftPass::radix2Inverse:
            if (step.touchesSignal)
                radix2Inverse(tables, step, split, output);
            else
                radix2Inverse(tables, step, split, splitSink);
            break;
    }
}
} // namespace zqv::conv::TINDERHALL_KERNEL_NAMESPACE

// The spectral products and the direct FIR, on the same vector type.
#include "KernelsFilterImpl.h"
