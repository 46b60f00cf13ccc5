#include "ImpulseResponses.h"

#include "Filters.h"
#include "Random.h"
#include "WavWriter.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace assetgen
{
namespace
{
constexpr double sampleRate = 48000.0;
constexpr double speedOfSound = 343.0;
constexpr double pi = 3.14159265358979323846;
constexpr double ln1000 = 6.907755278982137; // 60 dB of amplitude, as a natural log

// Octave-band centres and the air's attenuation there at 20 °C and 50 % relative
// humidity, in dB per km.
constexpr std::array<double, numBands> bandCentres { 62.5, 125.0, 250.0, 500.0, 1000.0,
                                                     2000.0, 4000.0, 8000.0, 16000.0 };
constexpr std::array<double, numBands> airDbPerKm { 0.1, 0.4, 1.0, 1.9, 3.7, 9.7, 32.8, 117.0, 380.0 };

// How the reverberation time falls off above and below the mid bands.
constexpr std::array<double, numBands> warm { 1.30, 1.22, 1.10, 1.0, 1.0, 0.90, 0.76, 0.60, 0.45 };
constexpr std::array<double, numBands> neutral { 1.18, 1.12, 1.05, 1.0, 1.0, 0.93, 0.82, 0.67, 0.52 };
constexpr std::array<double, numBands> bright { 1.08, 1.05, 1.02, 1.0, 1.0, 0.97, 0.90, 0.78, 0.62 };

// ORTF-like pair: cardioids 17 cm apart, each turned 55 degrees off the source line.
constexpr double ortfSpacing = 0.17;
constexpr double ortfSplay = 55.0;

// Which surfaces absorb, room by room.
constexpr Surfaces allHard { { Surface::hard, Surface::hard, Surface::hard, Surface::hard, Surface::hard, Surface::hard } };                              // every surface hard: tiles, stone, concrete
constexpr Surfaces seatedFloor { { Surface::hard, Surface::hard, Surface::hard, Surface::hard, Surface::audience, Surface::hard } };                      // an audience over the floor, hard walls and ceiling
constexpr Surfaces studioPanels { { Surface::hard, Surface::hard, Surface::hard, Surface::furnished, Surface::hard, Surface::furnished } };               // absorbers on one long wall and the ceiling
constexpr Surfaces recordingPanels { { Surface::hard, Surface::furnished, Surface::hard, Surface::hard, Surface::hard, Surface::furnished } };            // absorbers on the far wall and the ceiling
constexpr Surfaces boothLining { { Surface::furnished, Surface::hard, Surface::furnished, Surface::furnished, Surface::furnished, Surface::furnished } }; // lined everywhere but the window wall
constexpr Surfaces rugOnFloor { { Surface::hard, Surface::hard, Surface::hard, Surface::hard, Surface::furnished, Surface::hard } };                      // a rug and furniture, hard walls

const std::array<SpaceDesign, 16> designs { {
    { "gate1", "Gate 1", "gated reverb: a live drum room closed by a fast gate", 15789, { 11.0, 8.5, 4.5 }, { 3.5, 4.0, 1.0 }, { 7.0, 4.5, 2.2 }, ortfSpacing, ortfSplay, 0.8, bright, allHard, 0.0, false, 0x6A7E1001, 5.0, 0.205, 0.022 },
    { "gate2", "Gate 2", "gated reverb: a large live room held longer, then closed", 27399, { 14.0, 10.0, 6.0 }, { 4.5, 5.0, 1.0 }, { 9.0, 5.6, 2.5 }, ortfSpacing, ortfSplay, 0.8, bright, allHard, 0.0, false, 0x6A7E1002, 6.0, 0.36, 0.03 },
    { "large1", "Large 1", "a recital hall", 67783, { 24.0, 15.0, 10.0 }, { 4.0, 7.5, 1.6 }, { 11.0, 7.8, 3.2 }, ortfSpacing, ortfSplay, 0.8, warm, seatedFloor, 4.4, false, 0x1A4E0001 },
    { "large2", "Large 2", "a concert hall", 74512, { 30.0, 19.0, 12.0 }, { 5.0, 9.5, 1.8 }, { 14.0, 9.8, 3.5 }, ortfSpacing, ortfSplay, 0.8, warm, seatedFloor, 5.3, false, 0x1A4E0002 },
    { "large3", "Large 3", "a large concert hall", 87921, { 38.0, 23.0, 15.0 }, { 6.0, 11.5, 1.8 }, { 17.0, 11.8, 4.0 }, ortfSpacing, ortfSplay, 0.85, warm, seatedFloor, 5.6, false, 0x1A4E0003 },
    { "large4", "Large 4", "a stone cathedral nave", 178690, { 72.0, 28.0, 26.0 }, { 12.0, 14.0, 1.8 }, { 26.0, 14.3, 3.5 }, ortfSpacing, ortfSplay, 0.6, { 1.25, 1.20, 1.10, 1.0, 1.0, 0.90, 0.75, 0.60, 0.45 }, seatedFloor, 0.0, false, 0x1A4E0004 },
    { "medium1", "Medium 1", "a studio live room", 35157, { 7.5, 5.8, 3.4 }, { 2.5, 2.9, 1.3 }, { 5.0, 3.1, 2.0 }, ortfSpacing, ortfSplay, 0.6, neutral, studioPanels, 0.0, true, 0x3ED10001 },
    { "medium2", "Medium 2", "a club with a low ceiling", 37432, { 13.0, 9.5, 4.2 }, { 2.5, 4.75, 1.6 }, { 8.0, 5.0, 2.4 }, ortfSpacing, ortfSplay, 0.7, warm, seatedFloor, 0.0, false, 0x3ED10002 },
    { "medium3", "Medium 3", "a hard-walled echo chamber", 48584, { 8.5, 6.0, 4.8 }, { 2.0, 2.0, 1.5 }, { 6.0, 3.8, 2.2 }, ortfSpacing, ortfSplay, 0.9, bright, allHard, 0.0, true, 0x3ED10003 },
    { "medium4", "Medium 4", "a small theatre", 72426, { 20.0, 14.0, 9.0 }, { 3.5, 7.0, 1.7 }, { 11.0, 7.3, 3.0 }, ortfSpacing, ortfSplay, 0.7, warm, seatedFloor, 0.0, false, 0x3ED10004 },
    { "medium5", "Medium 5", "a large recording room", 54597, { 15.0, 11.0, 5.5 }, { 4.0, 5.5, 1.4 }, { 9.0, 5.8, 2.6 }, ortfSpacing, ortfSplay, 0.6, neutral, recordingPanels, 0.0, false, 0x3ED10005 },
    { "medium6", "Medium 6", "a music club with a high ceiling", 64664, { 18.0, 12.0, 6.5 }, { 3.0, 6.0, 1.8 }, { 10.0, 6.3, 2.8 }, ortfSpacing, ortfSplay, 0.7, warm, seatedFloor, 0.0, false, 0x3ED10006 },
    { "small1", "Small 1", "a vocal booth", 16741, { 2.4, 1.9, 2.4 }, { 1.2, 1.3, 1.55 }, { 1.25, 0.55, 1.6 }, ortfSpacing, ortfSplay, 0.1, neutral, boothLining, 0.0, true, 0x5A110001 },
    { "small2", "Small 2", "a tiled room", 36268, { 3.4, 2.7, 2.6 }, { 1.1, 1.0, 1.3 }, { 2.4, 1.9, 1.7 }, ortfSpacing, ortfSplay, 0.25, bright, allHard, 0.0, true, 0x5A110002 },
    { "small3", "Small 3", "a small live room", 38639, { 6.2, 4.8, 3.2 }, { 2.0, 2.4, 1.2 }, { 4.2, 2.7, 1.9 }, ortfSpacing, ortfSplay, 0.6, neutral, rugOnFloor, 0.0, true, 0x5A110003 },
    { "small4", "Small 4", "a small echo chamber", 47560, { 5.0, 3.6, 3.3 }, { 1.0, 1.2, 1.4 }, { 3.9, 2.6, 2.0 }, ortfSpacing, ortfSplay, 0.9, bright, allHard, 0.0, true, 0x5A110004 },
} };

Vec3 operator-(Vec3 a, Vec3 b) { return { a.x - b.x, a.y - b.y, a.z - b.z }; }
Vec3 operator+(Vec3 a, Vec3 b) { return { a.x + b.x, a.y + b.y, a.z + b.z }; }
Vec3 operator*(Vec3 a, double s) { return { a.x * s, a.y * s, a.z * s }; }
double dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
double length(Vec3 a) { return std::sqrt(dot(a, a)); }

Vec3 turned(Vec3 v, double radians)
{
    return { v.x * std::cos(radians) - v.y * std::sin(radians), v.x * std::sin(radians) + v.y * std::cos(radians), 0.0 };
}

struct Microphone
{
    Vec3 position;
    Vec3 axis;
};

// The pair faces the source; each capsule turns outwards. Left first.
std::array<Microphone, 2> pairOf(const SpaceDesign& space)
{
    Vec3 facing = space.source - space.micCentre;
    facing.z = 0.0;
    facing = facing * (1.0 / length(facing));
    const Vec3 leftward = turned(facing, pi * 0.5);
    const double splay = space.micSplayDegrees * pi / 180.0;
    return { {
        { space.micCentre + leftward * (0.5 * space.micSpacing), turned(facing, splay) },
        { space.micCentre - leftward * (0.5 * space.micSpacing), turned(facing, -splay) },
    } };
}

// Per-band room acoustics derived from the wanted reverberation times.
struct BandAcoustics
{
    double t60;            // what the room actually gives after the limits below
    double wallReflection; // pressure reflection factor of every surface
    double airPerMetre;    // energy attenuation of the air, per metre
};

// Eyring's formula turned round: the wall absorption that gives the wanted T60 with the
// air's own absorption included. Where air alone already decays faster (high bands in
// big rooms) the walls stay nearly reflective and the room is simply shorter there.
std::array<BandAcoustics, numBands> acousticsFor(const SpaceDesign& space, double midT60)
{
    const double volume = space.room.x * space.room.y * space.room.z;
    const double surface = 2.0 * (space.room.x * space.room.y + space.room.y * space.room.z + space.room.x * space.room.z);
    const double sabine = 24.0 * std::log(10.0) / speedOfSound;

    std::array<BandAcoustics, numBands> bands {};
    for (int b = 0; b < numBands; ++b)
    {
        // A gated plateau is an effect, kept as bright and level as the classic units
        // kept it: no air absorption there.
        const double air = space.isGate() ? 0.0 : airDbPerKm[(size_t) b] / 1000.0 / (10.0 / std::log(10.0));
        const double wanted = midT60 * space.decayProfile[(size_t) b];
        const double wallArea = sabine * volume / wanted - 4.0 * air * volume;
        const double absorption = std::clamp(1.0 - std::exp(-wallArea / surface), 0.02, 0.9);
        bands[(size_t) b].t60 = sabine * volume / (-surface * std::log(1.0 - absorption) + 4.0 * air * volume);
        bands[(size_t) b].wallReflection = std::sqrt(1.0 - absorption);
        bands[(size_t) b].airPerMetre = air;
    }
    return bands;
}

// Band b of the split: Linkwitz-Riley (fourth-order) high-passes at every crossover
// below it, a low-pass at the crossover above it, and the all-passes of the higher
// crossovers so that all bands add up to an all-pass: flat magnitude, and causal, so
// nothing rings before a reflection arrives.
std::vector<Biquad> bandFilter(int band)
{
    const double q = std::sqrt(0.5);
    auto crossover = [](int j)
    { return bandCentres[(size_t) j] * std::sqrt(2.0); };
    std::vector<Biquad> chain;
    for (int j = 0; j < band; ++j)
    {
        chain.emplace_back(Biquad::Kind::highPass, crossover(j), q, sampleRate);
        chain.emplace_back(Biquad::Kind::highPass, crossover(j), q, sampleRate);
    }
    if (band < numBands - 1)
    {
        chain.emplace_back(Biquad::Kind::lowPass, crossover(band), q, sampleRate);
        chain.emplace_back(Biquad::Kind::lowPass, crossover(band), q, sampleRate);
    }
    for (int j = band + 1; j < numBands - 1; ++j)
        chain.emplace_back(Biquad::Kind::allPass, crossover(j), q, sampleRate);
    return chain;
}

// One reflection as heard by one capsule.
struct Arrival
{
    double seconds;          // after the direct sound reaches the nearer capsule
    double distance;         // path length in metres
    int order;               // number of wall reflections
    double gain;             // spreading, capsule directivity and scattering; no wall or air loss
    std::array<int, 6> hits; // reflections per surface, in the order of `Surfaces`
};

struct AxisImage
{
    double coordinate;
    int reflections;
    int lowWall, highWall; // how many of them on the wall at 0 and on the far one
};

std::vector<AxisImage> axisImages(double source, double size, double reach)
{
    const int n = (int) std::ceil(reach / (2.0 * size)) + 1;
    std::vector<AxisImage> images;
    for (int i = -n; i <= n; ++i)
        for (int mirrored = 0; mirrored <= 1; ++mirrored)
            images.push_back({ 2.0 * i * size + (mirrored ? -source : source), std::abs(i - mirrored) + std::abs(i),
                               std::abs(i - mirrored), std::abs(i) });
    return images;
}

// Image sources of the rectangular room up to `untilSeconds`, without the direct sound.
// With `perPath`, the scattering of each image is drawn from the image itself, so the
// two capsules hear the same reflection alike (rooms); otherwise from `scatter` in
// turn (gates).
std::vector<Arrival> imageSources(const SpaceDesign& space, const Microphone& mic, double referenceDistance,
                                  double untilSeconds, Random& scatter, bool perPath = false)
{
    const double reach = referenceDistance + untilSeconds * speedOfSound + 1.0;
    const auto xs = axisImages(space.source.x, space.room.x, reach);
    const auto ys = axisImages(space.source.y, space.room.y, reach);
    const auto zs = axisImages(space.source.z, space.room.z, reach);

    std::vector<Arrival> arrivals;
    for (size_t ix = 0; ix < xs.size(); ++ix)
        for (size_t iy = 0; iy < ys.size(); ++iy)
            for (size_t iz = 0; iz < zs.size(); ++iz)
            {
                const auto& x = xs[ix];
                const auto& y = ys[iy];
                const auto& z = zs[iz];
                const int order = x.reflections + y.reflections + z.reflections;
                if (order == 0)
                    continue;
                const Vec3 path = Vec3 { x.coordinate, y.coordinate, z.coordinate } - mic.position;
                const double distance = length(path);
                // Scattering: higher orders arrive a little early or late and a little
                // louder or softer, which breaks up the box's regular pattern.
                const double spread = space.diffusion * std::min(1.0, (order - 1) / 3.0);
                Random ofThisImage(space.seed ^ (0x5CA77E5ull + ((ix * 1024u + iy) * 1024u + iz) * 0x9E3779B97F4A7C15ull));
                Random& draw = perPath ? ofThisImage : scatter;
                const double jitter = spread * 0.00025 * std::sqrt((double) order) * draw.bipolar();
                const double level = 1.0 + spread * 0.3 * draw.bipolar();
                const double seconds = (distance - referenceDistance) / speedOfSound + jitter;
                if (seconds <= 0.0 || seconds > untilSeconds)
                    continue;
                const double directivity = 0.5 + 0.5 * dot(path * (1.0 / distance), mic.axis);
                arrivals.push_back({ seconds, distance, order, referenceDistance / distance * directivity * level, { x.lowWall, x.highWall, y.lowWall, y.highWall, z.lowWall, z.highWall } });
            }
    return arrivals;
}

// Adds an impulse at a fractional sample position with a Blackman-windowed sinc.
void addImpulse(std::vector<double>& buffer, double position, double value)
{
    constexpr int halfWidth = 16;
    const auto first = (long) std::floor(position) - halfWidth + 1;
    for (long i = first; i < first + 2 * halfWidth; ++i)
    {
        if (i < 0 || i >= (long) buffer.size())
            continue;
        const double x = (double) i - position;
        const double sinc = std::abs(x) < 1.0e-12 ? 1.0 : std::sin(pi * x) / (pi * x);
        const double window = 0.42 + 0.5 * std::cos(pi * x / halfWidth) + 0.08 * std::cos(2.0 * pi * x / halfWidth);
        buffer[(size_t) i] += value * (sinc * window);
    }
}

// Relative absorption of each kind of surface per band: a room's absorption in a band
// is shared out over its surfaces in these proportions.
constexpr std::array<double, numBands> hardShare { 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0 };
constexpr std::array<double, numBands> audienceShare { 2.5, 3.5, 5.5, 7.0, 8.0, 8.0, 8.0, 8.0, 8.0 };
constexpr std::array<double, numBands> furnishedShare { 1.2, 1.6, 2.2, 2.8, 3.0, 3.0, 3.0, 3.0, 3.0 };

const std::array<double, numBands>& shareOf(Surface surface)
{
    switch (surface)
    {
        case Surface::audience:
            return audienceShare;
        case Surface::furnished:
            return furnishedShare;
        case Surface::hard:
            break;
    }
    return hardShare;
}

std::array<double, 6> surfaceAreas(Vec3 room)
{
    return { room.y * room.z, room.y * room.z, room.x * room.z, room.x * room.z, room.x * room.y, room.x * room.y };
}

// Absorption per surface and band, shared out by material so that the area-weighted
// mean is the room's uniform absorption of each band: the reverberation times stay.
using SurfaceAbsorption = std::array<std::array<double, 6>, numBands>;

SurfaceAbsorption surfaceAbsorption(const SpaceDesign& space, const std::array<BandAcoustics, numBands>& bands)
{
    const auto areas = surfaceAreas(space.room);
    double total = 0.0;
    for (double a : areas)
        total += a;
    SurfaceAbsorption result {};
    for (int b = 0; b < numBands; ++b)
    {
        const double r = bands[(size_t) b].wallReflection;
        const double wanted = (1.0 - r * r) * total;
        auto absorbed = [&](double scale)
        {
            double sum = 0.0;
            for (size_t s = 0; s < 6; ++s)
                sum += areas[s] * std::min(0.95, scale * shareOf(space.surfaces[s])[(size_t) b]);
            return sum;
        };
        double low = 0.0, high = 1.0;
        for (int i = 0; i < 60; ++i)
            (absorbed(0.5 * (low + high)) < wanted ? low : high) = 0.5 * (low + high);
        for (size_t s = 0; s < 6; ++s)
            result[(size_t) b][s] = std::min(0.95, 0.5 * (low + high) * shareOf(space.surfaces[s])[(size_t) b]);
    }
    return result;
}

// Reflector planes beside the source (side walls of a stage, or panels) give the
// early lateral reflections a wide hall lacks: one first-order reflection each,
// counted as a hit on a hard wall, from a panel of limited size.
constexpr double reflectorGain = 0.7;

void addReflectorArrivals(const SpaceDesign& space, const Microphone& mic, double referenceDistance,
                          std::vector<Arrival>& arrivals)
{
    if (space.reflectorHalfWidth <= 0.0)
        return;
    for (double side : { -1.0, 1.0 })
    {
        const Vec3 image { space.source.x, space.source.y + side * 2.0 * space.reflectorHalfWidth, space.source.z };
        const Vec3 path = image - mic.position;
        const double distance = std::sqrt(dot(path, path));
        const double directivity = 0.5 + 0.5 * dot(path * (1.0 / distance), mic.axis);
        // Counted on the side wall of the same side, whose material it shares.
        std::array<int, 6> hits {};
        hits[side < 0.0 ? 2u : 3u] = 1;
        arrivals.push_back({ (distance - referenceDistance) / speedOfSound, distance, 1,
                             reflectorGain * referenceDistance / distance * directivity, hits });
    }
}

// How much of the sound reflected `order` times is still specular: each reflection
// scatters a share of it into the diffuse field.
double specularShare(double scattering, double order) { return std::pow(1.0 - scattering, order); }

// The diffuse (scattered) field as a pulse train per capsule: pulses at a rate that
// grows with the square of the time since emission, as the reflections of a room do
// (4 pi c^3 t^2 / V, times `densityScale` for the scattering), until one arrives every
// sample and the field is the plain Gaussian noise it is drawn from. Each pulse keeps
// the expected energy per sample at one.
void thinOut(std::vector<double>& noise, Random& rng, double emittedBefore, double volume, double densityScale)
{
    const double rate = densityScale * 4.0 * pi * std::pow(speedOfSound, 3.0) / volume / sampleRate;
    for (size_t i = 0; i < noise.size(); ++i)
    {
        const double t = emittedBefore + (double) i / sampleRate;
        const double chance = std::min(1.0, rate * t * t);
        if (chance >= 1.0)
            break;
        noise[i] = rng.uniform() < chance ? noise[i] / std::sqrt(chance) : 0.0;
    }
}

// The scale of the specular field that gives a band Barron's revised C80 of its
// reverberation time (energy before 80 ms over energy after, reflected sound only),
// within limits that keep the early reflections what the room's geometry makes them.
double c80Balance(const std::array<std::vector<double>, 2>& specular, const std::array<std::vector<double>, 2>& diffuse,
                  int zero, double t60)
{
    const size_t split = (size_t) zero + (size_t) (0.08 * sampleRate);
    double specularEarly = 0.0, specularLate = 0.0, diffuseEarly = 0.0, diffuseLate = 0.0;
    for (size_t c = 0; c < 2; ++c)
        for (size_t i = 0; i < specular[c].size(); ++i)
        {
            const double s = specular[c][i] * specular[c][i], d = diffuse[c][i] * diffuse[c][i];
            (i < split ? specularEarly : specularLate) += s;
            (i < split ? diffuseEarly : diffuseLate) += d;
        }
    const double barron = std::exp(ln1000 * 2.0 * 0.08 / t60) - 1.0; // early over late
    const double numerator = barron * diffuseLate - diffuseEarly;
    const double denominator = specularEarly - barron * specularLate;
    if (denominator <= 0.0)
        return 1.0;
    return std::clamp(std::sqrt(std::max(0.0, numerator / denominator)), 0.5, 1.5);
}

// Below the Schroeder frequency a small room is its modes: each a decaying sine at
// the box's frequency, excited by the source's and heard at the capsule's place in
// its standing wave, with its own decay from the surfaces it meets. Replaces the
// channels' content below that frequency, at the same energy.
void replaceLowEndWithModes(const SpaceDesign& space, const std::array<Microphone, 2>& mics,
                            const std::array<BandAcoustics, numBands>& bands, const SurfaceAbsorption& absorption,
                            double schroeder, int start, std::array<std::vector<double>, 2>& channels)
{
    const Vec3 room = space.room;
    const auto areas = surfaceAreas(room);
    const double q = std::sqrt(0.5);
    auto bandAt = [&](double f)
    { return std::clamp((int) std::lround(std::log2(f / bandCentres[0])), 0, numBands - 1); };
    auto shape = [&](int nx, int ny, int nz, Vec3 p)
    { return std::cos(nx * pi * p.x / room.x) * std::cos(ny * pi * p.y / room.y) * std::cos(nz * pi * p.z / room.z); };

    const double highest = 1.5 * schroeder;
    std::array<std::vector<double>, 2> modes { std::vector<double>(channels[0].size()), std::vector<double>(channels[0].size()) };
    for (int nx = 0; nx <= (int) (2.0 * room.x * highest / speedOfSound); ++nx)
        for (int ny = 0; ny <= (int) (2.0 * room.y * highest / speedOfSound); ++ny)
            for (int nz = 0; nz <= (int) (2.0 * room.z * highest / speedOfSound); ++nz)
            {
                const double f = 0.5 * speedOfSound * std::sqrt(std::pow(nx / room.x, 2) + std::pow(ny / room.y, 2) + std::pow(nz / room.z, 2));
                if (f < 20.0 || f > highest)
                    continue;
                // A mode meets the walls across the axes it moves along fully, the
                // others half as much.
                const int b = bandAt(f);
                const std::array<int, 3> n { nx, ny, nz };
                double met = 0.0, all = 0.0;
                for (size_t s = 0; s < 6; ++s)
                {
                    const double a = areas[s] * absorption[(size_t) b][s];
                    met += (n[s / 2] != 0 ? 2.0 : 1.0) * a;
                    all += 2.0 * a;
                }
                // Axial modes (a third of the absorption less) decay as the band does,
                // tangential and oblique ones a little faster, up to 13 %: so the
                // slowest, which set the band's measured decay, keep its T60.
                const double decay = ln1000 / bands[(size_t) b].t60 * std::pow(met / all * 1.5, 0.3); // amplitude, per second
                const double normalisation = (nx != 0 ? 2.0 : 1.0) * (ny != 0 ? 2.0 : 1.0) * (nz != 0 ? 2.0 : 1.0);
                const double excitation = shape(nx, ny, nz, space.source) * normalisation * std::sqrt(decay) / f;
                const double w = 2.0 * pi * f / sampleRate;
                const double fall = std::exp(-decay / sampleRate);
                for (size_t c = 0; c < 2; ++c)
                {
                    const double a = excitation * shape(nx, ny, nz, mics[c].position);
                    double envelope = a;
                    for (size_t i = (size_t) start; i < modes[c].size(); ++i)
                    {
                        modes[c][i] += envelope * std::sin(w * (double) (i - (size_t) start));
                        envelope *= fall;
                        if (std::abs(envelope) < 1.0e-9 * std::abs(a))
                            break;
                    }
                }
            }

    double lowEnergy = 0.0, modeEnergy = 0.0;
    std::array<std::vector<double>, 2> low = channels;
    for (size_t c = 0; c < 2; ++c)
    {
        for (int pass = 0; pass < 2; ++pass)
        {
            Biquad(Biquad::Kind::lowPass, schroeder, q, sampleRate).process(low[c]);
            Biquad(Biquad::Kind::highPass, schroeder, q, sampleRate).process(channels[c]);
            Biquad(Biquad::Kind::lowPass, schroeder, q, sampleRate).process(modes[c]);
        }
        for (size_t i = 0; i < low[c].size(); ++i)
        {
            lowEnergy += low[c][i] * low[c][i];
            modeEnergy += modes[c][i] * modes[c][i];
        }
    }
    const double gain = modeEnergy > 0.0 ? std::sqrt(lowEnergy / modeEnergy) : 0.0;
    for (size_t c = 0; c < 2; ++c)
        for (size_t i = 0; i < channels[c].size(); ++i)
            channels[c][i] += gain * modes[c][i];
}

// The perceptual mixing time for a box of this size: the geometric mean of the times
// by which half and 95 % of listeners no longer tell its tail from a diffuse one
// (Lindau, Kosanke and Weinzierl 2012: 20 V/S + 12 ms and 0.0117 V + 50.1 ms).
double perceptualMixingTime(Vec3 room)
{
    const double volume = room.x * room.y * room.z;
    const double surface = 2.0 * (room.x * room.y + room.y * room.z + room.x * room.z);
    return 0.001 * std::sqrt((20.0 * volume / surface + 12.0) * (0.0117 * volume + 50.1));
}

// How much denser than the bare count of reflections the diffuse field's pulses come
// (scattering turns each reflection into several): enough that at the mixing time
// this share of the samples (one in five) holds a pulse, which is where the field
// starts to measure as diffuse; never sparser than the reflections themselves.
constexpr double pulsesAtMixing = 0.2;

double pulseDensityScale(const SpaceDesign& space, double emittedBefore)
{
    const double volume = space.room.x * space.room.y * space.room.z;
    const double t = perceptualMixingTime(space.room) + emittedBefore;
    return std::max(1.0, pulsesAtMixing * sampleRate * volume / (4.0 * pi * std::pow(speedOfSound, 3.0) * t * t));
}

// A room (not a gate): specular image sources that keep what scattering leaves of
// them, the diffuse field from the first reflection on as a pulse train that grows
// dense, both together as much energy at every moment as the room's decay gives.
void roomField(const SpaceDesign& space, const std::array<BandAcoustics, numBands>& bands,
               const std::array<Microphone, 2>& mics, double referenceDistance,
               const std::array<std::vector<Arrival>, 2>& imageArrivals, double mixing, double fadeEnd,
               const std::vector<double>& noiseA, const std::vector<double>& noiseB, double tailLevel,
               double splayCoherence, int lead, std::array<std::vector<double>, 2>& sum)
{
    const int length = (int) sum[0].size();
    const int tailLength = length - lead;
    const int tailFade = 512;
    const double volume = space.room.x * space.room.y * space.room.z;
    double surface = 0.0;
    for (double a : surfaceAreas(space.room))
        surface += a;
    const auto absorption = surfaceAbsorption(space, bands);
    const double scattering = 0.5 * space.diffusion;               // share scattered at each reflection
    const double emittedBefore = referenceDistance / speedOfSound; // the file starts this long after emission
    const double meanFreeTime = 4.0 * volume / (speedOfSound * surface);

    auto arrivals = imageArrivals;
    for (size_t c = 0; c < 2; ++c)
        addReflectorArrivals(space, mics[c], referenceDistance, arrivals[c]);
    double firstArrival = fadeEnd;
    for (const auto& channel : arrivals)
        for (const auto& a : channel)
            firstArrival = std::min(firstArrival, a.seconds);

    // The specular part ends by the mixing time; the diffuse field takes its energy over.
    auto specularFade = [&](double seconds)
    {
        const double x = std::clamp((seconds - mixing) / (fadeEnd - mixing), 0.0, 1.0);
        return 0.5 + 0.5 * std::cos(pi * x);
    };
    auto specularEnergy = [&](double seconds)
    {
        const double x = specularFade(seconds);
        return specularShare(scattering, (seconds + emittedBefore) / meanFreeTime) * x * x;
    };

    // The tail's noise, thinned out at first.
    auto pulsesA = noiseA, pulsesB = noiseB;
    {
        Random pulses(space.seed ^ 0xD1FF05Eull);
        const double density = pulseDensityScale(space, emittedBefore);
        thinOut(pulsesA, pulses, emittedBefore, volume, density);
        thinOut(pulsesB, pulses, emittedBefore, volume, density);
    }

    for (int b = 0; b < numBands; ++b)
    {
        const auto& acoustics = bands[(size_t) b];
        std::array<std::vector<double>, 2> specular { std::vector<double>((size_t) length), std::vector<double>((size_t) length) };
        std::array<std::vector<double>, 2> diffuse { std::vector<double>((size_t) length), std::vector<double>((size_t) length) };

        for (size_t c = 0; c < 2; ++c)
            for (const auto& a : arrivals[c])
            {
                double walls = 1.0;
                for (size_t s = 0; s < 6; ++s)
                    walls *= std::pow(1.0 - absorption[(size_t) b][s], 0.5 * a.hits[s]);
                const double value = a.gain * specularFade(a.seconds) * std::sqrt(specularShare(scattering, a.order)) * walls
                    * std::exp(-0.5 * acoustics.airPerMetre * a.distance);
                addImpulse(specular[c], lead + a.seconds * sampleRate, value);
            }

        const double k = 2.0 * pi * bandCentres[(size_t) b] / speedOfSound * space.micSpacing;
        const double coherence = splayCoherence * std::sin(k) / k;
        const double independent = std::sqrt(1.0 - coherence * coherence);
        for (int i = (int) std::ceil(firstArrival * sampleRate); i < tailLength; ++i)
        {
            const double seconds = i / sampleRate;
            double envelope = tailLevel * std::sqrt(std::max(0.0, 1.0 - specularEnergy(seconds)))
                * std::exp(-ln1000 * seconds / acoustics.t60);
            if (i >= tailLength - tailFade)
                envelope *= 0.5 - 0.5 * std::cos(pi * (tailLength - 1 - i) / tailFade);
            diffuse[0][(size_t) (lead + i)] = envelope * pulsesA[(size_t) i];
            diffuse[1][(size_t) (lead + i)] = envelope * (coherence * pulsesA[(size_t) i] + independent * pulsesB[(size_t) i]);
        }

        const auto filters = bandFilter(b);
        for (size_t c = 0; c < 2; ++c)
            for (const auto& f : filters)
            {
                f.process(specular[c]);
                f.process(diffuse[c]);
            }
        const double balance = c80Balance(specular, diffuse, lead, acoustics.t60);
        for (size_t c = 0; c < 2; ++c)
            for (int i = 0; i < length; ++i)
                sum[c][(size_t) i] += balance * specular[c][(size_t) i] + diffuse[c][(size_t) i];
    }

    if (space.lowModes)
    {
        const double midT60 = 0.5 * (bands[3].t60 + bands[4].t60);
        const double schroeder = 2000.0 * std::sqrt(midT60 / volume);
        replaceLowEndWithModes(space, mics, bands, absorption, schroeder, lead + (int) std::lround(firstArrival * sampleRate), sum);
    }
}

} // namespace

const std::array<SpaceDesign, 16>& spaceDesigns() { return designs; }

StereoImpulse synthesise(const SpaceDesign& space)
{
    const int frames = space.frames;
    const double fileSeconds = frames / sampleRate;
    // Non-gated spaces reach -60 dB at about 85 % of their file; gates hold a slow plateau.
    const double midT60 = space.isGate() ? space.gateDecaySeconds : 0.85 * fileSeconds;
    const auto bands = acousticsFor(space, midT60);
    const double volume = space.room.x * space.room.y * space.room.z;

    const auto mics = pairOf(space);
    const double splay = space.micSplayDegrees * pi / 180.0;
    const double referenceDistance = std::min(length(space.source - mics[0].position), length(space.source - mics[1].position));

    // Early reflections hand over to the statistical tail by the mixing time. In a gate
    // the tail (scattered sound) rises from the first reflection on, so the gaps between
    // early reflections are not dead; the two add up to the same energy throughout. A
    // room scatters its reflections into the tail as it goes (`roomField`).
    const double mixing = std::clamp(0.002 * std::sqrt(volume), 0.025, 0.14);
    const double fadeEnd = 1.5 * mixing;
    Random scatter(space.seed ^ 0x5CA77E5ull);
    const bool perPath = ! space.isGate();
    const std::array<std::vector<Arrival>, 2> early { imageSources(space, mics[0], referenceDistance, fadeEnd, scatter, perPath),
                                                      imageSources(space, mics[1], referenceDistance, fadeEnd, scatter, perPath) };
    double fadeStart = fadeEnd;
    for (const auto& channel : early)
        for (const auto& a : channel)
            fadeStart = std::min(fadeStart, a.seconds);
    auto crossfade = [&](double seconds)
    {
        return std::clamp((seconds - fadeStart) / (fadeEnd - fadeStart), 0.0, 1.0) * pi * 0.5;
    };

    // The tail: independent noise per capsule, mixed per band to the coherence of a
    // diffuse field at this pair (cardioid splay times the spacing's sinc).
    const int tailLength = frames + 2048;
    const int tailFade = 512;
    std::vector<double> noiseA((size_t) tailLength), noiseB((size_t) tailLength);
    {
        Random rng(space.seed);
        for (int i = 0; i < tailLength; ++i)
        {
            noiseA[(size_t) i] = rng.gaussian();
            noiseB[(size_t) i] = rng.gaussian();
        }
    }
    const double splayCoherence = (3.0 + std::cos(2.0 * splay)) / 4.0;
    // Expected energy per sample of the image field at the start, relative to the
    // direct sound at the reference distance; cardioids pick up a third of it.
    const double tailLevel = referenceDistance * std::sqrt(4.0 * pi * speedOfSound / (volume * sampleRate) / 3.0);

    const int lead = 32; // room for the interpolation kernel's leading taps
    const int length = lead + tailLength;
    std::array<std::vector<double>, 2> sum { std::vector<double>((size_t) length), std::vector<double>((size_t) length) };

    if (space.isGate())
    {
        for (int b = 0; b < numBands; ++b)
        {
            const auto& acoustics = bands[(size_t) b];
            std::array<std::vector<double>, 2> band { std::vector<double>((size_t) length), std::vector<double>((size_t) length) };

            for (int channel = 0; channel < 2; ++channel)
                for (const auto& a : early[(size_t) channel])
                {
                    const double weight = std::cos(crossfade(a.seconds));
                    const double value = a.gain * weight * std::pow(acoustics.wallReflection, a.order)
                        * std::exp(-0.5 * acoustics.airPerMetre * a.distance);
                    addImpulse(band[(size_t) channel], lead + a.seconds * sampleRate, value);
                }

            const double k = 2.0 * pi * bandCentres[(size_t) b] / speedOfSound * space.micSpacing;
            const double coherence = splayCoherence * std::sin(k) / k;
            const double independent = std::sqrt(1.0 - coherence * coherence);
            for (int i = 0; i < tailLength; ++i)
            {
                const double seconds = i / sampleRate;
                double envelope = tailLevel * std::sin(crossfade(seconds)) * std::exp(-ln1000 * seconds / acoustics.t60);
                if (i >= tailLength - tailFade)
                    envelope *= 0.5 - 0.5 * std::cos(pi * (tailLength - 1 - i) / tailFade);
                band[0][(size_t) (lead + i)] += envelope * noiseA[(size_t) i];
                band[1][(size_t) (lead + i)] += envelope * (coherence * noiseA[(size_t) i] + independent * noiseB[(size_t) i]);
            }

            const auto filters = bandFilter(b);
            for (int channel = 0; channel < 2; ++channel)
            {
                for (const auto& f : filters)
                    f.process(band[(size_t) channel]);
                for (int i = 0; i < length; ++i)
                    sum[(size_t) channel][(size_t) i] += band[(size_t) channel][(size_t) i];
            }
        }
    }
    else
    {
        roomField(space, bands, mics, referenceDistance, early, mixing, fadeEnd, noiseA, noiseB, tailLevel, splayCoherence, lead, sum);
    }

    // Nothing below the audible range, and no DC.
    for (auto& channel : sum)
        for (int pass = 0; pass < 2; ++pass)
            Biquad(Biquad::Kind::highPass, 20.0, std::sqrt(0.5), sampleRate).process(channel);

    StereoImpulse result;
    result.left.assign(sum[0].begin() + lead, sum[0].begin() + lead + frames);
    result.right.assign(sum[1].begin() + lead, sum[1].begin() + lead + frames);

    // Gates close with a raised cosine and stay silent; the others fade their last few
    // percent (at most 80 ms), by then about 60 dB down, to exactly zero.
    std::vector<double> shape((size_t) frames, 1.0);
    if (space.isGate())
    {
        for (int i = 0; i < frames; ++i)
        {
            const double t = i / sampleRate - space.gateHoldSeconds;
            if (t >= space.gateCloseSeconds)
                shape[(size_t) i] = 0.0;
            else if (t > 0.0)
                shape[(size_t) i] = 0.5 + 0.5 * std::cos(pi * t / space.gateCloseSeconds);
        }
    }
    else
    {
        const int fade = std::min((int) (0.04 * frames), (int) (0.08 * sampleRate));
        for (int i = frames - fade; i < frames; ++i)
            shape[(size_t) i] = 0.5 - 0.5 * std::cos(pi * (frames - 1 - i) / fade);
    }

    for (int i = 0; i < frames; ++i)
    {
        result.left[(size_t) i] *= shape[(size_t) i];
        result.right[(size_t) i] *= shape[(size_t) i];
    }

    // Cutting the file short leaves a trace of the low end's mean; take it out in the
    // same shape, so silence and the final zero stay exact.
    double shapeSum = 0.0;
    for (double v : shape)
        shapeSum += v;
    for (auto* channel : { &result.left, &result.right })
    {
        double channelSum = 0.0;
        for (double v : *channel)
            channelSum += v;
        for (int i = 0; i < frames; ++i)
            (*channel)[(size_t) i] -= channelSum / shapeSum * shape[(size_t) i];
    }

    double peak = 0.0;
    for (int i = 0; i < frames; ++i)
        peak = std::max({ peak, std::abs(result.left[(size_t) i]), std::abs(result.right[(size_t) i]) });

    const double gain = std::pow(10.0, -3.0 / 20.0) / peak;
    for (int i = 0; i < frames; ++i)
    {
        result.left[(size_t) i] *= gain;
        result.right[(size_t) i] *= gain;
    }
    for (size_t c = 0; c < 2; ++c)
    {
        const Vec3 path = space.source - mics[c].position;
        const double distance = std::sqrt(dot(path, path));
        result.direct.seconds[c] = (distance - referenceDistance) / speedOfSound;
        result.direct.level[c] = gain * referenceDistance / distance * (0.5 + 0.5 * dot(path * (1.0 / distance), mics[c].axis));
    }
    return result;
}

std::vector<std::uint8_t> impulseFileBytes(const SpaceDesign& space, const StereoImpulse& impulse)
{
    BroadcastInfo info;
    info.description = std::string("ZQV Tinderhall impulse response \"") + space.displayName + "\": "
        + space.character + ". Synthesised: image-source early reflections and a "
                            "frequency-dependent diffuse tail, ORTF-like pair, no direct sound.";
    info.originator = "Quarrelwood";
    info.originatorReference = std::string("ZQV-TINDERHALL-") + space.stem;
    info.date = "2026-01-01";
    info.time = "00:00:00";
    return makeBroadcastWave(impulse.left, impulse.right, info);
}

std::string designTable(const std::vector<DirectSound>& directSounds)
{
    std::ostringstream out;
    out.precision(9);
    auto vec = [&](Vec3 v)
    { out << "[" << v.x << ", " << v.y << ", " << v.z << "]"; };
    auto pair = [&](const std::array<double, 2>& v)
    { out << "[" << v[0] << ", " << v[1] << "]"; };

    out << "[\n";
    for (size_t i = 0; i < designs.size() && i < directSounds.size(); ++i)
    {
        const auto& space = designs[i];
        const auto mics = pairOf(space);
        out << "  {\"stem\": \"" << space.stem << "\", \"name\": \"" << space.displayName << "\", \"gate\": "
            << (space.isGate() ? "true" : "false") << ", \"frames\": " << space.frames << ",\n   \"room\": ";
        vec(space.room);
        out << ", \"source\": ";
        vec(space.source);
        out << ",\n   \"capsules\": [";
        vec(mics[0].position);
        out << ", ";
        vec(mics[1].position);
        out << "],\n   \"direct_seconds\": ";
        pair(directSounds[i].seconds);
        out << ", \"direct_level\": ";
        pair(directSounds[i].level);
        out << "}" << (i + 1 < designs.size() ? "," : "") << "\n";
    }
    out << "]\n";
    return out.str();
}
} // namespace assetgen
