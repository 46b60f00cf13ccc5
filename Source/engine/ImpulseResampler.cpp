#include "engine/ImpulseResampler.h"

#include "dsp/FloatCompare.h"

#include <samplerate.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>

namespace zqv
{
bool isConvertibleRate(double rate) noexcept
{
    return std::isfinite(rate) && rate > 0.0;
}

bool needsConversion(double irRate, double hostRate) noexcept
{
    return isConvertibleRate(irRate) && isConvertibleRate(hostRate) && ! approximatelyEqual(irRate, hostRate);
}

int resampledLength(int length, double irRate, double hostRate) noexcept
{
    const auto ratio = irRate / hostRate;
    const auto exact = (double) length / ratio;
    return exact >= (double) INT_MAX ? INT_MAX : std::max(1, juce::roundToInt(exact));
}

void ImpulseResampler::StateDeleter::operator()(SRC_STATE_tag* s) const noexcept
{
    src_delete(s);
}

ImpulseResampler::ImpulseResampler(juce::AudioBuffer<float> ir, double irRate, double hostRate)
    : channels(ir.getNumChannels()),
      inputFrames(ir.getNumSamples()),
      ratio(hostRate / irRate),
      gain((float) (irRate / hostRate))
{
    if (! needsConversion(irRate, hostRate))
    {
        result = std::move(ir);
        done = true;
        return;
    }

    outputFrames = resampledLength(inputFrames, irRate, hostRate);
    if (channels == 0 || ! src_is_valid_ratio(ratio))
    {
        result.setSize(channels, outputFrames);
        result.clear();
        done = true;
        return;
    }
    // The buffers are made and touched by the first steps, a piece each.
    source = std::move(ir);
}

void ImpulseResampler::setUp()
{
    if (setUpSteps == 0)
    {
        // libsamplerate stops where the input ends, which can be a sample short of the
        // rule's length: a few silent frames let the band-limited edge finish first.
        const auto sourceFrames = inputFrames;
        inputFrames += (int) std::ceil(4.0 / ratio) + 16;
        input.assign((size_t) channels * (size_t) inputFrames, 0.0f);
        for (int ch = 0; ch < channels; ++ch)
        {
            const auto* from = source.getReadPointer(ch);
            for (int i = 0; i < sourceFrames; ++i)
                input[(size_t) i * (size_t) channels + (size_t) ch] = from[i];
        }
        source = {};
        int error = 0;
        state.reset(src_new(SRC_SINC_BEST_QUALITY, channels, &error));
        if (state == nullptr)
            throw std::bad_alloc();
    }
    else
    {
        // Left untouched here: each step writes the frames it makes and copies them
        // into the result, so no step touches megabytes at once.
        output.reset(new float[(size_t) channels * (size_t) outputFrames]);
        result.setSize(channels, outputFrames, false, false, true);
    }
    ++setUpSteps;
}

ImpulseResampler::~ImpulseResampler() = default;

bool ImpulseResampler::step()
{
    if (done)
        return true;
    if (setUpSteps < 2)
    {
        setUp();
        return false;
    }

    SRC_DATA data {};
    data.data_in = input.data() + (size_t) inputDone * (size_t) channels;
    data.input_frames = std::min(chunkFrames, inputFrames - inputDone);
    data.data_out = output.get() + (size_t) outputDone * (size_t) channels;
    data.output_frames = outputFrames - outputDone;
    // The last chunk flushes the filter's tail; further calls drain it.
    data.end_of_input = inputDone + data.input_frames == inputFrames ? 1 : 0;
    data.src_ratio = ratio;

    const auto error = src_process(state.get(), &data);
    jassert(error == 0);
    inputDone += (int) data.input_frames_used;
    const auto made = outputDone;
    outputDone += (int) data.output_frames_gen;
    for (int ch = 0; ch < channels; ++ch)
    {
        auto* to = result.getWritePointer(ch);
        for (int i = made; i < outputDone; ++i)
            to[i] = output[(size_t) i * (size_t) channels + (size_t) ch] * gain;
    }

    // Past the rule's length the output is cut; short of it, the rest stays silent.
    const bool drained = data.end_of_input != 0 && data.output_frames_gen == 0;
    if (error != 0 || outputDone >= outputFrames || drained)
        finish();
    return done;
}

void ImpulseResampler::finish() noexcept
{
    // Short of the rule's length the rest stays silent.
    for (int ch = 0; ch < channels; ++ch)
        std::fill(result.getWritePointer(ch) + outputDone, result.getWritePointer(ch) + outputFrames, 0.0f);
    state.reset();
    std::vector<float>().swap(input);
    output.reset();
    done = true;
}

juce::AudioBuffer<float> ImpulseResampler::convert(juce::AudioBuffer<float> ir, double irRate, double hostRate)
{
    ImpulseResampler resampler(std::move(ir), irRate, hostRate);
    while (! resampler.step())
    {
    }
    return resampler.takeResult();
}
} // namespace zqv
