// The smallest WAV reading and writing the render mode needs, without libsndfile (the
// Windows build has none): reads 16-, 24- and 32-bit PCM and 32-bit float files, mono
// or stereo, and writes 32-bit float.
#pragma once

#include <string>
#include <vector>

namespace tinderhall::wav
{
struct Audio
{
    double sampleRate = 0.0;
    std::vector<std::vector<float>> channels;

    size_t frames() const { return channels.empty() ? 0 : channels.front().size(); }
};

// Throws std::runtime_error naming the file and what is wrong with it.
Audio read(const std::string& path);
void writeFloat(const std::string& path, const Audio& audio);
} // namespace tinderhall::wav
