#pragma once

#include "convolution/Convolver.h"

#include <juce_dsp/juce_dsp.h>

namespace zqv
{
// Zero-latency convolution of one or two channels with a long impulse response
// (four channels for a stereo host are true stereo, see conv::Convolver):
// the framework-facing owner of conv::Convolver (a direct FIR head, then uniform
// tiers whose frame work is spread over the following frame; see
// convolution/PartitionPlan.h).
class ScheduledConvolution
{
public:
    ScheduledConvolution();
    ~ScheduledConvolution();

    // Makes this convolver ready for ir (any channel count, at irSampleRate) at the
    // host's rate, block size and channel count (at most two). A four-channel ir
    // (left to left, left to right, right to left, right to right) is true stereo
    // for two host channels; a mono host uses its left to left channel alone.
    void load(juce::AudioBuffer<float>&& ir, double irSampleRate, const juce::dsp::ProcessSpec& spec);
    // The same for a response already at the host rate, read and not kept.
    void loadAtHostRate(const juce::AudioBuffer<float>& ir, const juce::dsp::ProcessSpec& spec);

    // Touches the memory a response of up to maxLength samples at the host rate needs
    // (true stereo when asked), so that later loads reuse it instead of faulting in
    // fresh pages.
    void reserve(int maxLength, int channels, bool trueStereo = false);

    // Puts the convolver where `samples` input samples since its last reset would
    // have left it, bit for bit; recent[c] holds the last `available` of them (at
    // least min(samples, historyNeeded())). Allocation-free; false when interrupted
    // (see conv::interruptFlag).
    bool seed(const float* const* recent, int channels, int available, std::int64_t samples) noexcept;
    int historyNeeded() const noexcept { return core.historyNeeded(); }

    // Convolves the block in place; any length.
    void process(juce::dsp::AudioBlock<float> block) noexcept;

    // Silent input: see conv::Convolver::isRungOut and skipSilence.
    bool isRungOut() const noexcept { return core.isRungOut(); }
    void skipSilence(std::int64_t samples) noexcept { core.skipSilence(samples); }

    // Forgets all signal history, keeping the loaded IR.
    void reset() noexcept;

    // How the loaded response is split between the FIR head and the tiers.
    const conv::PartitionPlan& getPlan() const noexcept { return core.plan(); }

private:
    conv::Convolver core;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ScheduledConvolution)
};
} // namespace zqv
