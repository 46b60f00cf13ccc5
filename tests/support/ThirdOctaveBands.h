#pragma once

// Third-octave band energies of a response, integrated over frequency in hertz, so
// responses at different sample rates compare directly: a convolver that sounds the
// same at two rates has the same energy in every band at both.

#include <juce_dsp/juce_dsp.h>

#include <cmath>
#include <vector>

namespace bands
{
// Base-two third-octave centres 1000 * 2^(k/3) from the band holding `lowest` to
// the one holding `highest` (50 Hz and 20 kHz give the nominal 50 Hz ... 20 kHz).
inline std::vector<double> thirdOctaveCentres(double lowest, double highest)
{
    std::vector<double> centres;
    for (int k = (int) std::lround(3.0 * std::log2(lowest / 1000.0)); k <= (int) std::lround(3.0 * std::log2(highest / 1000.0)); ++k)
        centres.push_back(1000.0 * std::pow(2.0, k / 3.0));
    return centres;
}

inline double lowerEdge(double centre) { return centre * std::pow(2.0, -1.0 / 6.0); }
inline double upperEdge(double centre) { return centre * std::pow(2.0, 1.0 / 6.0); }

// Energy of response[0, length) at `sampleRate` in each band, counting frequencies
// below `limit` only. The transform is at least twice the response long, so its
// bins sample the spectrum densely enough for band sums to stand for integrals.
inline std::vector<double> bandEnergies(const float* response, int length, double sampleRate,
                                        const std::vector<double>& centres, double limit)
{
    int order = 1;
    while ((1 << order) < 2 * length)
        ++order;
    const auto size = 1 << order;

    juce::dsp::FFT fft(order);
    std::vector<float> data((size_t) (2 * size), 0.0f);
    std::copy(response, response + length, data.begin());
    fft.performRealOnlyForwardTransform(data.data(), true);

    const auto binWidth = sampleRate / size;
    std::vector<double> energies;
    for (const auto centre : centres)
    {
        const auto low = lowerEdge(centre);
        const auto high = std::min(upperEdge(centre), limit);
        double sum = 0.0;
        for (int k = (int) std::ceil(low / binWidth); k <= size / 2 && k * binWidth < high; ++k)
        {
            const double re = data[(size_t) (2 * k)], im = data[(size_t) (2 * k + 1)];
            sum += re * re + im * im;
        }
        energies.push_back(sum * binWidth);
    }
    return energies;
}

// Energy per unit of time of a response: the sum of its squared samples times the
// rate, which is its squared magnitude integrated over all frequencies.
inline double energyPerSecond(const float* response, int length, double sampleRate)
{
    double sum = 0.0;
    for (int i = 0; i < length; ++i)
        sum += (double) response[i] * response[i];
    return sum * sampleRate;
}

inline double toDb(double energyRatio) { return 10.0 * std::log10(energyRatio); }
} // namespace bands
