// Writes the user impulse-response fuzzer's seeds: small valid and broken files of
// each format and saved texts, each behind the byte that tells the fuzzer what it is.
//   tinderhall-impulse-seeds <folder>
#include "plugin/UserImpulseState.h"

#include "ImpulseFileWriter.h"

#include <cstdio>

using namespace zqv::testing;

namespace
{
void writeSeed(const juce::File& folder, const char* name, std::uint8_t kind, std::vector<std::uint8_t> bytes)
{
    bytes.insert(bytes.begin(), kind);
    if (! writeBytes(folder.getChildFile(name), bytes))
        std::fprintf(stderr, "cannot write %s\n", name);
}

std::vector<std::uint8_t> cut(std::vector<std::uint8_t> bytes, size_t kept)
{
    bytes.resize(std::min(kept, bytes.size()));
    return bytes;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const juce::File folder = juce::File::getCurrentWorkingDirectory().getChildFile(argv[1]);
    folder.createDirectory();
    constexpr std::uint8_t wav = 0, aiff = 1, flac = 2, text = 3;

    writeSeed(folder, "wav16-mono", wav, wavBytes(decayingImpulse(Container::wav, 1, 48000.0, 16, false, 64, 8)));
    writeSeed(folder, "wav8-stereo", wav, wavBytes(decayingImpulse(Container::wav, 2, 8000.0, 8, false, 32)));
    writeSeed(folder, "wav24-true-stereo", wav, wavBytes(decayingImpulse(Container::wav, 4, 44100.0, 24, false, 24)));
    writeSeed(folder, "wav32-mono", wav, wavBytes(decayingImpulse(Container::wav, 1, 96000.0, 32, false, 24)));
    writeSeed(folder, "wavfloat64-stereo", wav, wavBytes(decayingImpulse(Container::wav, 2, 48000.0, 64, true, 24)));
    writeSeed(folder, "wavext-float-stereo", wav,
              wavBytes(decayingImpulse(Container::wavExtensible, 2, 48000.0, 32, true, 24)));
    writeSeed(folder, "wav-three-channels", wav, wavBytes(decayingImpulse(Container::wav, 3, 48000.0, 16, false, 8)));
    writeSeed(folder, "wav-truncated", wav, cut(wavBytes(decayingImpulse(Container::wav, 2, 48000.0, 16, false, 64)), 120));
    writeSeed(folder, "aiff16-stereo", aiff, aiffBytes(decayingImpulse(Container::aiff, 2, 44100.0, 16, false, 48)));
    writeSeed(folder, "aifc-float-true-stereo", aiff, aiffBytes(decayingImpulse(Container::aifc, 4, 48000.0, 32, true, 16)));
    writeSeed(folder, "aifc-sowt24-mono", aiff, aiffBytes(decayingImpulse(Container::aifcLittle, 1, 22050.0, 24, false, 32)));
    writeSeed(folder, "aiff-truncated", aiff, cut(aiffBytes(decayingImpulse(Container::aiff, 1, 48000.0, 24, false, 64)), 90));
#if TINDERHALL_READS_FLAC
    writeSeed(folder, "flac16-stereo", flac, flacBytes(decayingImpulse(Container::flac, 2, 48000.0, 16, false, 256)));
    writeSeed(folder, "flac24-true-stereo", flac, flacBytes(decayingImpulse(Container::flac, 4, 96000.0, 24, false, 128)));
    writeSeed(folder, "flac-truncated", flac, cut(flacBytes(decayingImpulse(Container::flac, 1, 48000.0, 16, false, 4096)), 200));
#endif

    zqv::UserImpulseSamples samples;
    const auto fixture = decayingImpulse(Container::wav, 2, 48000.0, 24, false, 40);
    samples.name = "seed.wav";
    samples.sampleRate = fixture.rate;
    samples.channels = fixture.channels;
    samples.length = fixture.length;
    samples.bitsPerSample = fixture.bits;
    samples.words = fixture.words;
    const auto encoded = zqv::encodeUserImpulseAudio(samples).toStdString();
    writeSeed(folder, "text-valid", text, { encoded.begin(), encoded.end() });
    writeSeed(folder, "text-cut", text, { encoded.begin(), encoded.begin() + (long) encoded.size() / 2 });
    return 0;
}
