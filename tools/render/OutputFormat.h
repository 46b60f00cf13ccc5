#pragma once

#include <sndfile.h>

#include <cstdint>
#include <optional>
#include <string>

namespace render
{
enum class SampleBits
{
    pcm16,
    pcm24,
    float32
};

// "16", "24" or "32f"; anything else is a usage error.
SampleBits parseBits(const std::string& text);

// The container and sample format an output file is written in, chosen from its
// extension and --bits.
struct OutputFormat
{
    int sndfileFormat = 0; // container | sample format, for libsndfile
    std::string name;      // "24-bit stereo WAV", "stereo Ogg Opus"
    bool floatSamples = false;
    bool lossy = false;
};

// The extensions the renderer writes, as listed in messages and help ("'.wav', '.flac', ...").
std::string writableExtensions();

// Refuses an output name whose extension names no format this build can write,
// and --bits the format cannot hold. `inputIsFloat` picks the default depth:
// 32-bit float for float input where the container holds it, else 24-bit.
// `frames` (negative when unknown) decides RF64 for a WAV past `riffDataLimit`.
OutputFormat chooseOutputFormat(const std::string& outputPath, std::optional<SampleBits> bits, bool inputIsFloat,
                                int sampleRate, std::int64_t frames, std::uint64_t riffDataLimit);
} // namespace render
