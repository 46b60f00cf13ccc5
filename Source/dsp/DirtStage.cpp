#include "dsp/DirtStage.h"

#include "dsp/SmoothedTarget.h"

#include <algorithm>
#include <cmath>

float DirtStage::amountFor(float dirtValue) noexcept
{
    const double t = juce::jlimit(0.0, 1.0, (double) dirtValue / 40.0);
    // jlimit lets a NaN through; treat it as no Dirt.
    if (! (t > 0.0))
        return 0.0f;
    return (float) (1.40625 * t / (t + 0.35));
}

void DirtStage::reset(double newSampleRate) noexcept
{
    sampleRate = newSampleRate;
    phase = 1.0;
    std::fill(std::begin(first), std::end(first), 0.0f);
    std::fill(std::begin(second), std::end(second), 0.0f);
    std::fill(std::begin(held), std::end(held), 0.0f);
    std::fill(std::begin(output), std::end(output), 0.0f);

    amount.setCurrentAndTargetValue(0.0f);
    amount.reset(newSampleRate, 0.03);
    settingsValid = false;
}

void DirtStage::setAmount(float target) noexcept
{
    zqv::setTarget(amount, target);
}

void DirtStage::updateSettings(float a) noexcept
{
    const auto sr = (float) sampleRate;
    const auto e = std::max(a - 0.5f, 0.0f);

    settings.holdRate = std::min(48000.0f * std::exp2(-2.0f * e - 2.0f * a), sr);
    const auto cutoff = std::min(0.4f * settings.holdRate, 0.45f * sr);
    settings.coefficient = 1.0f - std::exp(-6.2831855f * cutoff / sr);
    settings.levels = 8.0f * std::exp2(16.0f - 8.0f * a - 4.0f * e - 1.0f);
    settings.blend = std::min(4.0f * a, 1.0f);
    settings.drive = 1.0f + 31.0f * a;

    settingsAmount = a;
    settingsValid = true;
}

void DirtStage::process(juce::AudioBuffer<float>& wet, int numSamples) noexcept
{
    const int channels = std::min(wet.getNumChannels(), 2);
    numSamples = std::min(numSamples, wet.getNumSamples());
    float* data[2] = { nullptr, nullptr };
    for (int c = 0; c < channels; ++c)
        data[c] = wet.getWritePointer(c);

    for (int i = 0; i < numSamples; ++i)
    {
        const auto a = amount.getNextValue();
        if (! settingsValid || a != settingsAmount)
            updateSettings(a);

        const auto k = settings.coefficient;
        const bool takeSample = phase >= 1.0;
        phase = (takeSample ? phase - 1.0 : phase) + (double) settings.holdRate / sampleRate;

        for (int c = 0; c < channels; ++c)
        {
            const auto x = data[c][i];
            first[c] = first[c] + (x - first[c]) * k;
            second[c] = second[c] + (first[c] - second[c]) * k;
            if (takeSample)
            {
                const auto y = std::tanh(second[c] * settings.drive) / settings.drive;
                held[c] = std::round(y * settings.levels) / settings.levels;
            }
            output[c] = output[c] + (held[c] - output[c]) * k;
            data[c][i] = x + (output[c] - x) * settings.blend;
        }
    }
}
