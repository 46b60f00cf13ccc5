#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace assetgen
{
struct Vec3
{
    double x, y, z;
};

// Octave bands the rooms are described in: 62.5 Hz to 16 kHz.
constexpr int numBands = 9;

// What a surface is made of, which sets how it shares the room's absorption out
// over the bands.
enum class Surface
{
    hard,      // plaster, stone, tiles, wood panelling
    audience,  // seated (or standing) people and their chairs
    furnished, // carpet, sofas, curtains, acoustic panels
};

// A room's six surfaces: the walls at x = 0 and x = length, at y = 0 and y = width,
// then floor and ceiling.
using Surfaces = std::array<Surface, 6>;

// One synthesised space: a rectangular room heard through a near-coincident pair.
struct SpaceDesign
{
    const char* stem;        // file name without ".wav"
    const char* displayName; // the name the plug-in shows
    const char* character;   // what the space is, for the file's description
    int frames;              // exact length at 48 kHz
    Vec3 room;               // inner dimensions in metres
    Vec3 source;
    Vec3 micCentre;
    double micSpacing;                         // metres between the capsules
    double micSplayDegrees;                    // each cardioid turned this far off the line to the source
    double diffusion;                          // 0..1: how much reflections scatter (rooms: half of it at each)
    std::array<double, numBands> decayProfile; // T60 per band relative to 500 Hz-1 kHz
    Surfaces surfaces;
    double reflectorHalfWidth; // metres from the source to reflector planes on either side; 0 for none
    bool lowModes;             // low end as the box's own modes below the Schroeder frequency
    std::uint64_t seed;
    // Gated spaces: the plateau's own T60, how long it holds and how fast it closes.
    double gateDecaySeconds = 0.0;
    double gateHoldSeconds = 0.0;
    double gateCloseSeconds = 0.0;

    bool isGate() const noexcept { return gateHoldSeconds > 0.0; }
};

// The sixteen spaces in IR-index order (alphabetical by file name).
const std::array<SpaceDesign, 16>& spaceDesigns();

// The direct sound a file leaves out, per capsule (left, right): when it arrives,
// in seconds after the file's first sample, and its amplitude at the file's scale.
struct DirectSound
{
    std::array<double, 2> seconds {}, level {};
};

struct StereoImpulse
{
    std::vector<double> left, right;
    DirectSound direct;
};

// Synthesises one space at 48 kHz, peak-normalised to -3 dBFS.
StereoImpulse synthesise(const SpaceDesign& space);

// The complete RIFF/WAVE bytes of one synthesised space.
std::vector<std::uint8_t> impulseFileBytes(const SpaceDesign& space, const StereoImpulse& impulse);

// The design figures the room measurements need (geometry, the pair, the direct
// sound), one JSON object per space, in IR-index order.
std::string designTable(const std::vector<DirectSound>& directSounds);
} // namespace assetgen
