#pragma once

// Room-acoustics measurements on impulse responses: octave-band filtering,
// Schroeder backward integration, T30, interchannel correlation and level windows.
// Plain C++ so it can be used on any sample vector.

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace irtest
{
// Direct-form I biquad in double precision.
struct Biquad
{
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;

    double process(double x) noexcept
    {
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// Cookbook low- and high-pass sections.
inline Biquad pass(bool highPass, double frequency, double q, double sampleRate)
{
    const double w = 2.0 * 3.14159265358979323846 * frequency / sampleRate;
    const double alpha = std::sin(w) / (2.0 * q);
    const double c = std::cos(w);
    const double a0 = 1.0 + alpha;
    Biquad f;
    if (highPass)
    {
        f.b0 = (1.0 + c) / 2.0 / a0;
        f.b1 = -(1.0 + c) / a0;
    }
    else
    {
        f.b0 = (1.0 - c) / 2.0 / a0;
        f.b1 = (1.0 - c) / a0;
    }
    f.b2 = f.b0;
    f.a1 = -2.0 * c / a0;
    f.a2 = (1.0 - alpha) / a0;
    return f;
}

// Octave band around `centre`: fourth-order Butterworth high-pass at centre/sqrt 2
// followed by a fourth-order Butterworth low-pass at centre*sqrt 2.
inline std::vector<double> octaveBand(const std::vector<double>& x, double centre, double sampleRate)
{
    const double lower = centre / std::sqrt(2.0), upper = centre * std::sqrt(2.0);
    Biquad sections[4] = { pass(true, lower, 0.54119610, sampleRate), pass(true, lower, 1.30656296, sampleRate),
                           pass(false, upper, 0.54119610, sampleRate), pass(false, upper, 1.30656296, sampleRate) };
    std::vector<double> y(x.size());
    for (size_t i = 0; i < x.size(); ++i)
    {
        double v = x[i];
        for (auto& s : sections)
            v = s.process(v);
        y[i] = v;
    }
    return y;
}

// Schroeder backward integral of the energy of one or more channels, in dB relative
// to the total energy.
inline std::vector<double> schroederDecay(const std::vector<std::vector<double>>& channels)
{
    const size_t n = channels.front().size();
    std::vector<double> remaining(n);
    double sum = 0.0;
    for (size_t i = n; i-- > 0;)
    {
        for (const auto& c : channels)
            sum += c[i] * c[i];
        remaining[i] = sum;
    }
    std::vector<double> db(n);
    for (size_t i = 0; i < n; ++i)
        db[i] = remaining[i] > 0.0 ? 10.0 * std::log10(remaining[i] / sum) : -std::numeric_limits<double>::infinity();
    return db;
}

// Reverberation time from the least-squares slope of the decay between -5 and -35 dB,
// extrapolated to 60 dB. NaN when the decay never falls that far.
inline double t30(const std::vector<double>& decayDb, double sampleRate)
{
    size_t begin = 0;
    while (begin < decayDb.size() && decayDb[begin] > -5.0)
        ++begin;
    size_t end = begin;
    while (end < decayDb.size() && decayDb[end] > -35.0)
        ++end;
    if (end >= decayDb.size() || end - begin < 2)
        return std::numeric_limits<double>::quiet_NaN();

    double st = 0.0, sl = 0.0, stt = 0.0, stl = 0.0;
    const double count = (double) (end - begin + 1);
    for (size_t i = begin; i <= end; ++i)
    {
        const double t = (double) i / sampleRate;
        st += t;
        sl += decayDb[i];
        stt += t * t;
        stl += t * decayDb[i];
    }
    const double slope = (count * stl - st * sl) / (count * stt - st * st);
    return -60.0 / slope;
}

// T30 of both channels together in one octave band.
inline double bandT30(const std::vector<double>& left, const std::vector<double>& right, double centre,
                      double sampleRate)
{
    return t30(schroederDecay({ octaveBand(left, centre, sampleRate), octaveBand(right, centre, sampleRate) }),
               sampleRate);
}

// First index at which the decay curve has fallen to `db` or below (size when never).
inline size_t firstBelow(const std::vector<double>& decayDb, double db)
{
    size_t i = 0;
    while (i < decayDb.size() && decayDb[i] > db)
        ++i;
    return i;
}

// Zero-lag normalised cross-correlation over [begin, end).
inline double correlation(const std::vector<double>& a, const std::vector<double>& b, size_t begin, size_t end)
{
    double ab = 0.0, aa = 0.0, bb = 0.0;
    for (size_t i = begin; i < end; ++i)
    {
        ab += a[i] * b[i];
        aa += a[i] * a[i];
        bb += b[i] * b[i];
    }
    return aa > 0.0 && bb > 0.0 ? ab / std::sqrt(aa * bb) : 0.0;
}

// Mean energy of both channels per window of `window` samples, in dB (full scale = 0 dB).
inline std::vector<double> windowLevels(const std::vector<double>& left, const std::vector<double>& right,
                                        size_t window)
{
    std::vector<double> levels;
    for (size_t start = 0; start + window <= left.size(); start += window)
    {
        double energy = 0.0;
        for (size_t i = start; i < start + window; ++i)
            energy += left[i] * left[i] + right[i] * right[i];
        energy /= (double) (2 * window);
        levels.push_back(energy > 0.0 ? 10.0 * std::log10(energy) : -400.0);
    }
    return levels;
}

inline double mean(const std::vector<double>& x)
{
    double sum = 0.0;
    for (double v : x)
        sum += v;
    return x.empty() ? 0.0 : sum / (double) x.size();
}

inline double peakOf(const std::vector<double>& x)
{
    double peak = 0.0;
    for (double v : x)
        peak = std::max(peak, std::abs(v));
    return peak;
}
} // namespace irtest
