#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace assetgen
{
// What goes into the Broadcast Wave description of a generated file.
struct BroadcastInfo
{
    std::string description;         // up to 256 characters
    std::string originator;          // up to 32
    std::string originatorReference; // up to 32
    std::string date;                // "yyyy-mm-dd"
    std::string time;                // "hh:mm:ss"
};

// Builds a stereo 48 kHz 24-bit PCM RIFF/WAVE file with exactly three chunks:
// "fmt " (16 bytes), "bext" (602 bytes, version 1, no coding history) and "data".
// The samples are quantised by rounding and clamped to the 24-bit range; their
// size is 654 + 6 x frames bytes.
std::vector<std::uint8_t> makeBroadcastWave(const std::vector<double>& left,
                                            const std::vector<double>& right,
                                            const BroadcastInfo& info);

// The signed 24-bit value a sample in -1..1 is stored as.
std::int32_t quantise24(double sample) noexcept;
} // namespace assetgen
