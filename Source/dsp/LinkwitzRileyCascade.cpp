/*
 * Filters one or two channels in place through four second-order sections in series: two low-pass,
 * then two high-pass. prepare sets the rate and must come before setCutoffs, which turns each
 * cut-off into coefficients that both sections of that filter share. process then runs the vector
 * kernel where SSE2 or NEON is available and the plain per-sample loop elsewhere. Both work on the
 * same state arrays and leave them as of the last sample, so blocks may be of any length and the
 * two can follow one another.
 */
#include "dsp/LinkwitzRileyCascade.h"

#include <algorithm>
#include <cmath>

#if defined(__aarch64__) || defined(_M_ARM64)
#include <arm_neon.h>
// On a target that defines neither macro, both count as 0 in the #if tests below, and process
// falls back to processScalar.
#define ZQV_CASCADE_NEON 1
#elif defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define ZQV_CASCADE_SSE2 1
#endif

namespace zqv
{
namespace
{
// One section of the framework's filter: u in, state (sa, sb), returns yH and yL.
// The operations and their order are the framework's, so the results are its bits.
struct SectionOut
{
    float yH, yL;
};

inline SectionOut section(float u, float& sa, float& sb, float g, float h, float r2PlusG) noexcept
{
    // The feedback is solved in closed form: h already holds the division, so yH needs only the
    // input and the two old states.
    const auto yH = (u - r2PlusG * sa - sb) * h;
    const auto yB = g * yH + sa;
    // yB has the old sa in it, so this adds 2 * g * yH to the state; yB must be taken before sa is
    // overwritten. sb follows the same pattern through yL.
    sa = g * yH + yB;
    const auto yL = g * yB + sb;
    sb = g * yB + yL;
    return { yH, yL };
}

#if ZQV_CASCADE_SSE2 || ZQV_CASCADE_NEON
// Four lanes: [section k, channel 0], [section k, channel 1], [section k + 1, channel 0],
// [section k + 1, channel 1].
#if ZQV_CASCADE_SSE2
using V = __m128;
// Needs a 16-byte aligned address. The state arrays are aligned so, and section 2 starts 16 bytes
// into each of them.
inline V load(const float* p) noexcept { return _mm_load_ps(p); }
inline void store(float* p, V v) noexcept { _mm_store_ps(p, v); }
// Gives the lanes l, r, 0, 0; lowLanes then takes only the first two.
inline V pair(float l, float r) noexcept { return _mm_unpacklo_ps(_mm_set_ss(l), _mm_set_ss(r)); }
inline V add(V x, V y) noexcept { return _mm_add_ps(x, y); }
inline V sub(V x, V y) noexcept { return _mm_sub_ps(x, y); }
inline V mul(V x, V y) noexcept { return _mm_mul_ps(x, y); }
inline V zero() noexcept { return _mm_setzero_ps(); }
// Lanes 0, 1 of x, then lanes 0, 1 of y.
inline V lowLanes(V x, V y) noexcept { return _mm_movelh_ps(x, y); }
// Lanes 2, 3 of x, then lanes 0, 1 of y.
inline V highThenLow(V x, V y) noexcept { return _mm_shuffle_ps(x, y, _MM_SHUFFLE(1, 0, 3, 2)); }
// Lanes 2 and 3 belong to the later section of a pair, so on the high-pass vector they are the
// finished left and right samples.
inline void storeHighLanes(V v, float& l, float& r) noexcept
{
    const auto high = _mm_movehl_ps(v, v);
    _mm_store_ss(&l, high);
    _mm_store_ss(&r, _mm_shuffle_ps(high, high, _MM_SHUFFLE(1, 1, 1, 1)));
}
// All bits set or clear per lane: low governs lanes 0 and 1, high lanes 2 and 3.
inline V mask(bool low, bool high) noexcept
{
    const int l = low ? -1 : 0, h = high ? -1 : 0;
    return _mm_castsi128_ps(_mm_set_epi32(h, h, l, l));
}
// Takes x where the mask is set and y elsewhere.
inline V select(V m, V x, V y) noexcept { return _mm_or_ps(_mm_and_ps(m, x), _mm_andnot_ps(m, y)); }
#else
using V = float32x4_t;
inline V load(const float* p) noexcept { return vld1q_f32(p); }
inline void store(float* p, V v) noexcept { vst1q_f32(p, v); }
inline V pair(float l, float r) noexcept { return vcombine_f32(vset_lane_f32(r, vdup_n_f32(l), 1), vdup_n_f32(0.0f)); }
inline V add(V x, V y) noexcept { return vaddq_f32(x, y); }
inline V sub(V x, V y) noexcept { return vsubq_f32(x, y); }
inline V mul(V x, V y) noexcept { return vmulq_f32(x, y); }
inline V zero() noexcept { return vdupq_n_f32(0.0f); }
inline V lowLanes(V x, V y) noexcept { return vcombine_f32(vget_low_f32(x), vget_low_f32(y)); }
inline V highThenLow(V x, V y) noexcept { return vcombine_f32(vget_high_f32(x), vget_low_f32(y)); }
inline void storeHighLanes(V v, float& l, float& r) noexcept
{
    l = vgetq_lane_f32(v, 2);
    r = vgetq_lane_f32(v, 3);
}
inline V mask(bool low, bool high) noexcept
{
    const uint32_t l = low ? 0xFFFFFFFFu : 0u, h = high ? 0xFFFFFFFFu : 0u;
    const uint32_t lanes[4] = { l, l, h, h };
    return vreinterpretq_f32_u32(vld1q_u32(lanes));
}
inline V select(V m, V x, V y) noexcept { return vbslq_f32(vreinterpretq_u32_f32(m), x, y); }
#endif

inline V broadcastPair(float x, float y) noexcept
{
    alignas(16) const float lanes[4] = { x, x, y, y };
    return load(lanes);
}

struct Lanes
{
    V g, h, r2PlusG;
};

// The section arithmetic on four lanes; returns yH and yL through the references.
inline void sections(V u, V& sa, V& sb, const Lanes& c, V& yH, V& yL) noexcept
{
    // Multiply and add stay separate, in the order section() uses: a fused step would round once
    // instead of twice and the bits would differ.
    yH = mul(sub(sub(u, mul(c.r2PlusG, sa)), sb), c.h);
    const auto gyH = mul(c.g, yH);
    const auto yB = add(gyH, sa);
    sa = add(gyH, yB);
    const auto gyB = mul(c.g, yB);
    yL = add(gyB, sb);
    sb = add(gyB, yL);
}
#endif
} // namespace

void LinkwitzRileyCascade::prepare(double newSampleRate) noexcept
{
    sampleRate = newSampleRate;
    // A valid cut-off is positive, so -1 matches none and the next setCutoffs recomputes both
    // filters for the new rate.
    lowPass.cutoff = highPass.cutoff = -1.0f;
    reset();
}

void LinkwitzRileyCascade::reset() noexcept
{
    std::fill(&a[0][0], &a[0][0] + 8, 0.0f);
    std::fill(&b[0][0], &b[0][0] + 8, 0.0f);
}

void LinkwitzRileyCascade::settleTinyStates() noexcept
{
    // A NaN state fails the comparison and is left as it is.
    for (auto* state : { &a[0][0], &b[0][0] })
        for (int i = 0; i < 8; ++i)
            if (std::abs(state[i]) < tinyState)
                state[i] = 0.0f;
}

bool LinkwitzRileyCascade::isSettled() const noexcept
{
    // Negative zero counts as zero here, while a NaN keeps the filter unsettled.
    for (const auto* state : { &a[0][0], &b[0][0] })
        for (int i = 0; i < 8; ++i)
            if (state[i] != 0.0f)
                return false;
    return true;
}

void LinkwitzRileyCascade::update(Coefficients& c, float cutoffHz) const noexcept
{
    // An unchanged cut-off costs one comparison instead of a tangent, so setCutoffs can be called
    // for every block.
    if (c.cutoff == cutoffHz)
        return;
    // As juce::dsp::LinkwitzRileyFilter<float>::update does it, type for type.
    const auto g = (float) std::tan(juce::MathConstants<double>::pi * cutoffHz / sampleRate);
    const auto r2 = (float) std::sqrt(2.0);
    c.g = g;
    // With a cut-off at a quarter of the rate, g is tan(pi / 4) = 1, h is 1 / (2 + 1.4142) =
    // 0.2929 and r2PlusG is 2.4142.
    c.h = (float) (1.0 / (1.0 + r2 * g + g * g));
    c.r2PlusG = r2 + g;
    c.cutoff = cutoffHz;
}

void LinkwitzRileyCascade::setCutoffs(float lowPassHz, float highPassHz) noexcept
{
    update(lowPass, lowPassHz);
    update(highPass, highPassHz);
}

void LinkwitzRileyCascade::processScalar(float* left, float* right, int numSamples) noexcept
{
    float* channels[2] = { left, right };
    for (int c = 0; c < 2; ++c)
    {
        auto* x = channels[c];
        if (x == nullptr)
            continue;
        for (int i = 0; i < numSamples; ++i)
        {
            // The low-pass sections pass on yL and the high-pass sections yH; each has its own
            // state row, picked by the first index.
            const auto lp1 = section(x[i], a[0][c], b[0][c], lowPass.g, lowPass.h, lowPass.r2PlusG).yL;
            const auto lp2 = section(lp1, a[1][c], b[1][c], lowPass.g, lowPass.h, lowPass.r2PlusG).yL;
            const auto hp1 = section(lp2, a[2][c], b[2][c], highPass.g, highPass.h, highPass.r2PlusG).yH;
            x[i] = section(hp1, a[3][c], b[3][c], highPass.g, highPass.h, highPass.r2PlusG).yH;
        }
    }
}

void LinkwitzRileyCascade::process(float* left, float* right, int numSamples) noexcept
{
#if ZQV_CASCADE_SSE2 || ZQV_CASCADE_NEON
    if (numSamples < 1)
        return;
    if (right != nullptr)
    {
        run<true>(left, right, numSamples);
        return;
    }
    // Mono: silence runs through channel 1's lanes, whose state is put back after.
    float keptA[4], keptB[4];
    // processScalar leaves the state of a null channel alone, so it must survive here too;
    // otherwise the silence would make it decay.
    for (int k = 0; k < 4; ++k)
        keptA[k] = a[k][1], keptB[k] = b[k][1];
    float sink = 0.0f;
    run<false>(left, &sink, numSamples);
    for (int k = 0; k < 4; ++k)
        a[k][1] = keptA[k], b[k][1] = keptB[k];
#else
    processScalar(left, right, numSamples);
#endif
}

#if ZQV_CASCADE_SSE2 || ZQV_CASCADE_NEON
template <bool stereo>
void LinkwitzRileyCascade::run(float* left, float* right, int numSamples) noexcept
{
    // Both sections of a filter use the same coefficients, so all four lanes get the same value.
    const auto lanes = [](const Coefficients& c)
    { return Lanes { broadcastPair(c.g, c.g), broadcastPair(c.h, c.h), broadcastPair(c.r2PlusG, c.r2PlusG) }; };
    const auto lowC = lanes(lowPass), highC = lanes(highPass);
    // One load takes two rows of state: sections 0 and 1 here, sections 2 and 3 below.
    auto lowA = load(&a[0][0]), lowB = load(&b[0][0]);
    auto highA = load(&a[2][0]), highB = load(&b[2][0]);
    auto lowYH = zero(), lowYL = zero(), highYH = zero(), highYL = zero();

    // Mono writes channel 1 into a sink and reads silence for it.
    const auto input = [&](int t)
    { return pair(left[t], stereo ? right[t] : 0.0f); };
    // Writing in place is possible because the output lies three samples behind the input, which
    // has been read by then.
    const auto output = [&](int t)
    { storeHighLanes(highYH, left[t], right[stereo ? t : 0]); };

    // Iteration t: the low-pass sections take samples t and t - 1, the high-pass
    // sections t - 2 and t - 3, each fed by the section before it one iteration
    // earlier. The first and last three iterations fill and drain the pipeline:
    // there the lanes without a sample keep their state.
    const auto edge = [&](int t)
    {
        const auto valid = [&](int k)
        { return t - k >= 0 && t - k < numSamples; };
        // The sections advance copies, so that lanes without a valid sample can go back to the
        // state they had.
        auto la = lowA, lb = lowB, ha = highA, hb = highB;
        const auto lowIn = lowLanes(t < numSamples ? input(t) : zero(), lowYL);
        // Section 2 takes section 1's last output and section 3 takes section 2's. Both inputs
        // must be built before the calls below replace lowYL and highYH.
        const auto highIn = highThenLow(lowYL, highYH);
        sections(lowIn, la, lb, lowC, lowYH, lowYL);
        sections(highIn, ha, hb, highC, highYH, highYL);
        const auto lowMask = mask(valid(0), valid(1));
        const auto highMask = mask(valid(2), valid(3));
        lowA = select(lowMask, la, lowA);
        lowB = select(lowMask, lb, lowB);
        highA = select(highMask, ha, highA);
        highB = select(highMask, hb, highB);
        if (valid(3))
            output(t - 3);
    };

    // With 5 samples, t runs from 0 to 7: the edge steps take 0 to 2 and 5 to 7, the loop without
    // masks 3 and 4. With 1 sample, all four steps are edge steps and only t = 3 writes.
    const int end = numSamples + 3;
    int t = 0;
    for (; t < std::min(3, end); ++t)
        edge(t);
    // Here t is at least 3 and below numSamples, so all four lanes hold real samples and need no
    // mask.
    for (; t < numSamples; ++t)
    {
        const auto lowIn = lowLanes(input(t), lowYL);
        const auto highIn = highThenLow(lowYL, highYH);
        sections(lowIn, lowA, lowB, lowC, lowYH, lowYL);
        sections(highIn, highA, highB, highC, highYH, highYL);
        output(t - 3);
    }
    for (; t < end; ++t)
        edge(t);

    // After draining, each section has consumed exactly numSamples samples, so the next call
    // continues as if the blocks were one.
    store(&a[0][0], lowA);
    store(&b[0][0], lowB);
    store(&a[2][0], highA);
    store(&b[2][0], highB);
}
#endif
} // namespace zqv
