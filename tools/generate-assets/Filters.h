#pragma once

#include <cmath>
#include <vector>

namespace assetgen
{
// Cookbook biquads (bilinear transform, pre-warped), double precision, direct form I.
struct Biquad
{
    enum class Kind
    {
        lowPass,
        highPass,
        allPass
    };

    Biquad(Kind kind, double frequency, double q, double sampleRate)
    {
        const double w = 2.0 * 3.14159265358979323846 * frequency / sampleRate;
        const double alpha = std::sin(w) / (2.0 * q);
        const double c = std::cos(w);
        const double a0 = 1.0 + alpha;
        switch (kind)
        {
            case Kind::lowPass:
                b0 = b2 = (1.0 - c) / 2.0 / a0;
                b1 = (1.0 - c) / a0;
                break;
            case Kind::highPass:
                b0 = b2 = (1.0 + c) / 2.0 / a0;
                b1 = -(1.0 + c) / a0;
                break;
            case Kind::allPass:
                b0 = (1.0 - alpha) / a0;
                b1 = -2.0 * c / a0;
                b2 = 1.0;
                break;
        }
        a1 = -2.0 * c / a0;
        a2 = (1.0 - alpha) / a0;
    }

    void process(std::vector<double>& samples) const
    {
        double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
        for (auto& x : samples)
        {
            const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1;
            x1 = x;
            y2 = y1;
            y1 = y;
            x = y;
        }
    }

    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
};
} // namespace assetgen
