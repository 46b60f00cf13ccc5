// A host that restores a project's state right after preparing, then processes at
// once while the restored reverb type is still being built in the background. Once
// the new room has been handed over, the real-time output must be the offline
// render of the same project: no stray samples, on either channel, in any run.
#include "plugin/PluginProcessor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr double rate = 48000.0;
constexpr int preparedBlock = 2048;
constexpr int lengthSamples = 6 * 48000;
// Compared from here on: by then every run has handed over and finished its crossfade.
constexpr int comparedFrom = 4 * 48000;

juce::MemoryBlock projectState()
{
    PluginProcessor source;
    auto* type = source.getTreeState().getParameter(OrvexParameters::irChoiceID);
    type->setValueNotifyingHost(type->convertTo0to1(5.0f)); // Large 4, the longest room
    auto* mix = source.getTreeState().getParameter(OrvexParameters::mixID);
    mix->setValueNotifyingHost(mix->convertTo0to1(100.0f));
    juce::MemoryBlock block;
    source.getStateInformation(block);
    return block;
}

juce::AudioBuffer<float> programme()
{
    std::mt19937 random(20261217);
    std::uniform_real_distribution<float> uniform(-0.25f, 0.25f);
    juce::AudioBuffer<float> input(2, lengthSamples);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < lengthSamples; ++i)
            input.setSample(c, i, uniform(random));
    return input;
}

// Block lengths a host might use: mostly its prepared size, now and then shorter.
std::vector<int> hostBlocks(unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> shortBlock(1, preparedBlock);
    std::vector<int> lengths;
    for (int total = 0; total < lengthSamples;)
    {
        auto length = random() % 4 == 0 ? shortBlock(random) : preparedBlock;
        length = std::min(length, lengthSamples - total);
        lengths.push_back(length);
        total += length;
    }
    return lengths;
}

// Prepares a fresh instance, restores the project and runs the programme through it.
// In real time each block is followed by a pause, so the background build meets a
// host that is already processing (about four times faster than real time).
juce::AudioBuffer<float> run(const juce::MemoryBlock& state, const juce::AudioBuffer<float>& input,
                             const std::vector<int>& lengths, bool offline)
{
    PluginProcessor processor;
    processor.setNonRealtime(offline);
    processor.setRateAndBufferSizeDetails(rate, preparedBlock);
    processor.prepareToPlay(rate, preparedBlock);
    processor.setStateInformation(state.getData(), (int) state.getSize());

    juce::AudioBuffer<float> output(input);
    juce::MidiBuffer midi;
    int start = 0;
    for (const auto length : lengths)
    {
        juce::AudioBuffer<float> block(output.getArrayOfWritePointers(), 2, start, length);
        processor.processBlock(block, midi);
        start += length;
        if (! offline)
            std::this_thread::sleep_for(std::chrono::microseconds((long) (length * 1.0e6 / rate / 4.0)));
    }
    return output;
}

int repetitions()
{
    if (const auto* text = std::getenv("TINDERHALL_STRESS_REPETITIONS"))
        return std::max(1, std::atoi(text));
    return 8;
}
} // namespace

TEST(StateRestoreStress, RealtimeOutputMatchesTheOfflineRenderAfterTheHandOver)
{
    const auto state = projectState();
    const auto input = programme();
    const auto reference = run(state, input, hostBlocks(1), true);

    float referencePeak = 0.0f;
    for (int c = 0; c < 2; ++c)
        referencePeak = std::max(referencePeak, reference.getMagnitude(c, comparedFrom, lengthSamples - comparedFrom));
    ASSERT_GT(referencePeak, 0.05f) << "the reference must carry reverb";

    for (int r = 0; r < repetitions(); ++r)
    {
        SCOPED_TRACE("run " + std::to_string(r));
        const auto output = run(state, input, hostBlocks(100u + (unsigned) r), false);
        for (int c = 0; c < 2; ++c)
        {
            int worst = comparedFrom;
            float worstError = 0.0f;
            for (int i = comparedFrom; i < lengthSamples; ++i)
            {
                const auto error = std::abs(output.getSample(c, i) - reference.getSample(c, i));
                if (! (error <= worstError)) // NaN counts as the worst
                {
                    worstError = error;
                    worst = i;
                }
            }
            EXPECT_LT(worstError, 1.0e-4f) << "channel " << c << ", sample " << worst << ": "
                                           << output.getSample(c, worst) << " instead of " << reference.getSample(c, worst);
        }
    }
}
