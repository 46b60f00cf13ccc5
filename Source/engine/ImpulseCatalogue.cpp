#include "engine/ImpulseCatalogue.h"

#include <BinaryData.h>

#include <algorithm>

namespace zqv
{
namespace
{
struct IRAsset
{
    const void* data;
    int size;
};

const IRAsset assets[impulseCount] = {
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

double longestImpulseSeconds()
{
    double longest = 0.0;
    for (int i = 0; i < impulseCount; ++i)
        if (auto reader = readerFor(i); reader != nullptr && reader->sampleRate > 0.0)
            longest = std::max(longest, (double) reader->lengthInSamples / reader->sampleRate);
    return longest;
}

double maxTailSeconds()
{
    return longestImpulseSeconds() + tailMarginSeconds;
}
} // namespace zqv
