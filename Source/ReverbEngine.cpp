#include "ReverbEngine.h"

#include <BinaryData.h>

#include <cmath>
#include <cstring>

namespace zqv
{
namespace
{
struct IRAsset
{
    const void* data;
    int size;
};

// The sixteen embedded impulse responses, by IR index.
const IRAsset assets[16] = {
    { BinaryData::gate1_wav, BinaryData::gate1_wavSize },
    { BinaryData::gate2_wav, BinaryData::gate2_wavSize },
    { BinaryData::large1_wav, BinaryData::large1_wavSize },
    { BinaryData::large2_wav, BinaryData::large2_wavSize },
    { BinaryData::large3_wav, BinaryData::large3_wavSize },
    { BinaryData::large4_wav, BinaryData::large4_wavSize },
    { BinaryData::medium1_wav, BinaryData::medium1_wavSize },
    { BinaryData::medium2_wav, BinaryData::medium2_wavSize },
    { BinaryData::medium3_wav, BinaryData::medium3_wavSize },
    { BinaryData::medium4_wav, BinaryData::medium4_wavSize },
    { BinaryData::medium5_wav, BinaryData::medium5_wavSize },
    { BinaryData::medium6_wav, BinaryData::medium6_wavSize },
    { BinaryData::small1_wav, BinaryData::small1_wavSize },
    { BinaryData::small2_wav, BinaryData::small2_wavSize },
    { BinaryData::small3_wav, BinaryData::small3_wavSize },
    { BinaryData::small4_wav, BinaryData::small4_wavSize },
};
} // namespace

std::unique_ptr<juce::AudioFormatReader> readerFor(int irIndex)
{
    const auto& asset = assets[irIndex];
    juce::WavAudioFormat wav;
    auto* stream = new juce::MemoryInputStream(asset.data, (size_t) asset.size, false);
    return std::unique_ptr<juce::AudioFormatReader>(wav.createReaderFor(stream, true));
}

double maxTailSeconds()
{
    double longest = 0.0;
    for (int i = 0; i < 16; ++i)
        if (auto reader = readerFor(i); reader != nullptr && reader->sampleRate > 0.0)
            longest = std::max(longest, (double) reader->lengthInSamples / reader->sampleRate);
    return longest + 2.0;
}

std::uint64_t ReverbEngine::makeKey(int irIndex, float decay, std::uint64_t generation) noexcept
{
    std::uint32_t bits = 0;
    std::memcpy(&bits, &decay, sizeof(bits));
    return (generation << 36) | ((std::uint64_t) bits << 4) | (std::uint64_t) (irIndex & 0xF);
}

ReverbEngine::Engine* ReverbEngine::build(std::uint64_t key, const juce::dsp::ProcessSpec& processSpec)
{
    auto reader = readerFor((int) (key & 0xF));
    if (reader == nullptr)
        return nullptr;

    const auto length = (int) reader->lengthInSamples;
    const auto channels = (int) reader->numChannels;
    juce::AudioBuffer<float> ir(channels, length);
    if (! reader->read(&ir, 0, length, 0, true, true))
        return nullptr;

    // Normalise so the loudest channel carries an energy of 0.125^2.
    double maxEnergy = 0.0;
    for (int ch = 0; ch < channels; ++ch)
    {
        double sum = 0.0;
        const auto* data = ir.getReadPointer(ch);
        for (int i = 0; i < length; ++i)
            sum += (double) data[i] * (double) data[i];
        maxEnergy = std::max(maxEnergy, sum);
    }
    const float gain = (length == 0 || maxEnergy < 1e-8) ? 1.0f : (float) (0.125 / std::sqrt(maxEnergy));
    ir.applyGain(gain);

    // Decay: keep a percentage of the IR and fade its end with a raised cosine.
    const auto decayBits = (std::uint32_t) ((key >> 4) & 0xFFFFFFFFu);
    float decay = 0.0f;
    std::memcpy(&decay, &decayBits, sizeof(decay));
    const auto newLength = (int) ((double) decay * (double) length / 100.0);

    if (newLength <= 0)
    {
        ir.setSize(channels, 1, false, false, false);
        ir.clear();
    }
    else if (newLength < length)
    {
        ir.setSize(channels, newLength, true, false, false);
        auto fadeLength = (int) std::min(0.01 * reader->sampleRate, 0.05 * newLength);
        if (fadeLength < 2)
            fadeLength = 1;
        for (int i = newLength - fadeLength; i < newLength; ++i)
        {
            const auto g = (float) (0.5 - 0.5 * std::cos((double) (newLength - 1 - i) / (double) fadeLength * juce::MathConstants<double>::pi));
            for (int ch = 0; ch < channels; ++ch)
                ir.getWritePointer(ch)[i] *= g;
        }
    }

    std::unique_ptr<Engine> engine(new Engine());
    engine->key = key;
    engine->convolution.load(std::move(ir), reader->sampleRate, processSpec);
    return engine.release();
}

// ---------------------------------------------------------------------------------
// Interim owner: builds synchronously in prepare and plays that convolver. The
// background builder with catch-up and crossfades replaces this.

ReverbEngine::ReverbEngine() = default;

ReverbEngine::~ReverbEngine()
{
    stop();
}

void ReverbEngine::requestImpulse(int irIndex, float decay) noexcept
{
    const float d = decay < 0.0f ? 0.0f : std::min(100.0f, decay);
    const int i = irIndex < 0 ? 0 : (irIndex > 15 ? 15 : irIndex);
    const auto low = makeKey(i, d);
    const auto old = requestedKey.load();
    if ((old & lowBitsMask) == low)
        return;
    requestedKey.store(low | ((old + (std::uint64_t { 1 } << 36)) & ~lowBitsMask));
}

void ReverbEngine::prepare(const juce::dsp::ProcessSpec& newSpec, int irIndex, float decay)
{
    stop();
    spec = newSpec;
    requestImpulse(irIndex, decay);
    current = build(requestedKey.load(), spec);
    lastBuilt = requestedKey.load();
}

void ReverbEngine::render(juce::AudioBuffer<float>& buffer, int numSamples, bool isOffline)
{
    if (numSamples < 1)
        return;
    processBlock(buffer, numSamples, isOffline);
}

void ReverbEngine::reset(bool)
{
    if (current != nullptr)
        current->convolution.reset();
}

void ReverbEngine::setRenderMode(bool) {}

void ReverbEngine::processBlock(juce::AudioBuffer<float>& buffer, int numSamples, bool)
{
    if (current == nullptr)
    {
        buffer.clear(0, numSamples);
        return;
    }
    juce::dsp::AudioBlock<float> block(buffer);
    current->convolution.process(block.getSubBlock(0, (size_t) numSamples));
}

void ReverbEngine::stop()
{
    delete current;
    current = nullptr;
}

void ReverbEngine::builderLoop() {}
void ReverbEngine::builderIteration() {}
void ReverbEngine::feed(Engine&, std::uint64_t, juce::AudioBuffer<float>&, std::uint64_t) {}
void ReverbEngine::updateOffline() {}
} // namespace zqv
