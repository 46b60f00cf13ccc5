// Hands arbitrary bytes to the user impulse-response loader as a file of each
// format, and to the saved-state decoder as text. The first byte chooses: 0 a .wav
// file, 1 an .aif file, 2 a .flac file, 3 the saved text; the rest is the content.
// Survival is not enough: a refusal names the file, and a file that loads gives a
// room within the limits, at the embedded rooms' level, whose saved text reloads
// the same samples bit for bit.
#include "engine/UserImpulseFile.h"
#include "plugin/UserImpulseState.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "user impulse invariant broken: %s\n", what);
    std::abort();
}

juce::File scratchFile(int kind)
{
    static const auto folder = []
    {
        auto f = juce::File::getSpecialLocation(juce::File::tempDirectory)
                     .getChildFile("tinderhall-impulse-fuzz-" + juce::Uuid().toString());
        f.createDirectory();
        return f;
    }();
    static const char* const extensions[] = { "input.wav", "input.aif", "input.flac" };
    return folder.getChildFile(extensions[kind]);
}

void checkRoom(const zqv::UserImpulse& impulse)
{
    const auto& original = impulse.original;
    if (! zqv::UserImpulseLimits::isChannelCount(original.channels) || ! zqv::UserImpulseLimits::isRate(original.sampleRate)
        || ! zqv::UserImpulseLimits::isLength(original.length, original.sampleRate)
        || original.words.size() != (size_t) original.channels * (size_t) original.length)
        fail("a loaded room is outside the limits");
    if (impulse.sourceLength() < 1 || impulse.sourceLength() > original.length)
        fail("the kept length is not within the file's");

    double loudest = 0.0;
    for (int output = 0; output < 2; ++output)
    {
        double energy = 0.0;
        for (int ch = 0; ch < impulse.normalised.getNumChannels(); ++ch)
        {
            const bool feeds = original.channels == 4 ? ch % 2 == output : (original.channels == 1 || ch == output);
            if (! feeds)
                continue;
            for (int i = 0; i < impulse.sourceLength(); ++i)
            {
                const auto v = (double) impulse.normalised.getSample(ch, i);
                if (! std::isfinite(v))
                    fail("a normalised sample is not finite");
                energy += v * v;
            }
        }
        loudest = std::max(loudest, energy);
    }
    if (std::abs(std::sqrt(loudest) - 0.125) > 1e-3)
        fail("a loaded room is not at the embedded rooms' level");

    const auto decoded = zqv::decodeUserImpulseAudio(zqv::encodeUserImpulseAudio(original));
    if (! decoded || decoded->words != original.words || decoded->channels != original.channels
        || decoded->bitsPerSample != original.bitsPerSample || decoded->isFloat != original.isFloat
        || decoded->sampleRate != original.sampleRate)
        fail("a loaded room's saved text does not reload it");
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const auto kind = data[0] % 4;
    if (kind == 3)
    {
        const auto text = juce::String::fromUTF8(reinterpret_cast<const char*>(data + 1), (int) size - 1);
        // Other compressed bytes of the same samples may decode too (another zlib's);
        // what decodes must be samples this build saves and reloads unchanged.
        if (const auto decoded = zqv::decodeUserImpulseAudio(text))
        {
            const auto again = zqv::decodeUserImpulseAudio(zqv::encodeUserImpulseAudio(*decoded));
            if (! again || again->words != decoded->words || again->channels != decoded->channels
                || again->length != decoded->length || again->bitsPerSample != decoded->bitsPerSample
                || again->isFloat != decoded->isFloat || std::memcmp(&again->sampleRate, &decoded->sampleRate, sizeof(double)) != 0)
                fail("decoded samples do not save and reload unchanged");
        }
        return 0;
    }

    const auto file = scratchFile(kind);
    if (! file.replaceWithData(data + 1, size - 1))
        fail("the scratch file cannot be written");

    // At the file's own rate: the conversion is the embedded rooms' and tested there.
    zqv::UserImpulseSamples samples;
    auto result = zqv::readUserImpulseFile(file, samples);
    zqv::UserImpulse impulse;
    if (result.wasOk())
        result = zqv::prepareUserImpulse(samples, samples.sampleRate, impulse);
    if (result.failed())
    {
        if (! result.getErrorMessage().startsWith("\"" + file.getFileName() + "\" cannot be used: "))
            fail("a refusal does not name the file");
        return 0;
    }
    checkRoom(impulse);
    return 0;
}
