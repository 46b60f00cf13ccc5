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

const std::array<SpaceDesign, 16> designs { {
    { "gate1", "Gate 1", "gated reverb: a live drum room closed by a fast gate", 15789, { 11.0, 8.5, 4.5 }, { 3.5, 4.0, 1.0 }, { 7.0, 4.5, 2.2 }, ortfSpacing, ortfSplay, 0.8, bright, 0x6A7E1001, 5.0, 0.205, 0.022 },
    { "gate2", "Gate 2", "gated reverb: a large live room held longer, then closed", 27399, { 14.0, 10.0, 6.0 }, { 4.5, 5.0, 1.0 }, { 9.0, 5.6, 2.5 }, ortfSpacing, ortfSplay, 0.8, bright, 0x6A7E1002, 6.0, 0.36, 0.03 },
    { "large1", "Large 1", "a recital hall", 67783, { 24.0, 15.0, 10.0 }, { 4.0, 7.5, 1.6 }, { 11.0, 7.8, 3.2 }, ortfSpacing, ortfSplay, 0.8, warm, 0x1A4E0001 },
    { "large2", "Large 2", "a concert hall", 74512, { 30.0, 19.0, 12.0 }, { 5.0, 9.5, 1.8 }, { 14.0, 9.8, 3.5 }, ortfSpacing, ortfSplay, 0.8, warm, 0x1A4E0002 },
    { "large3", "Large 3", "a large concert hall", 87921, { 38.0, 23.0, 15.0 }, { 6.0, 11.5, 1.8 }, { 17.0, 11.8, 4.0 }, ortfSpacing, ortfSplay, 0.85, warm, 0x1A4E0003 },
    { "large4", "Large 4", "a stone cathedral nave", 178690, { 72.0, 28.0, 26.0 }, { 12.0, 14.0, 1.8 }, { 26.0, 14.3, 3.5 }, ortfSpacing, ortfSplay, 0.6, { 1.25, 1.20, 1.10, 1.0, 1.0, 0.90, 0.75, 0.60, 0.45 }, 0x1A4E0004 },
    { "medium1", "Medium 1", "a studio live room", 35157, { 7.5, 5.8, 3.4 }, { 2.5, 2.9, 1.3 }, { 5.0, 3.1, 2.0 }, ortfSpacing, ortfSplay, 0.6, neutral, 0x3ED10001 },
    { "medium2", "Medium 2", "a club with a low ceiling", 37432, { 13.0, 9.5, 4.2 }, { 2.5, 4.75, 1.6 }, { 8.0, 5.0, 2.4 }, ortfSpacing, ortfSplay, 0.7, warm, 0x3ED10002 },
    { "medium3", "Medium 3", "a hard-walled echo chamber", 48584, { 8.5, 6.0, 4.8 }, { 2.0, 2.0, 1.5 }, { 6.0, 3.8, 2.2 }, ortfSpacing, ortfSplay, 0.9, bright, 0x3ED10003 },
    { "medium4", "Medium 4", "a small theatre", 72426, { 20.0, 14.0, 9.0 }, { 3.5, 7.0, 1.7 }, { 11.0, 7.3, 3.0 }, ortfSpacing, ortfSplay, 0.7, warm, 0x3ED10004 },
    { "medium5", "Medium 5", "a large recording room", 54597, { 15.0, 11.0, 5.5 }, { 4.0, 5.5, 1.4 }, { 9.0, 5.8, 2.6 }, ortfSpacing, ortfSplay, 0.6, neutral, 0x3ED10005 },
    { "medium6", "Medium 6", "a music club with a high ceiling", 64664, { 18.0, 12.0, 6.5 }, { 3.0, 6.0, 1.8 }, { 10.0, 6.3, 2.8 }, ortfSpacing, ortfSplay, 0.7, warm, 0x3ED10006 },
    { "small1", "Small 1", "a vocal booth", 16741, { 2.4, 1.9, 2.4 }, { 1.2, 1.3, 1.55 }, { 1.25, 0.55, 1.6 }, ortfSpacing, ortfSplay, 0.5, neutral, 0x5A110001 },
    { "small2", "Small 2", "a tiled room", 36268, { 3.4, 2.7, 2.6 }, { 1.1, 1.0, 1.3 }, { 2.4, 1.9, 1.7 }, ortfSpacing, ortfSplay, 0.25, bright, 0x5A110002 },
    { "small3", "Small 3", "a small live room", 38639, { 6.2, 4.8, 3.2 }, { 2.0, 2.4, 1.2 }, { 4.2, 2.7, 1.9 }, ortfSpacing, ortfSplay, 0.6, neutral, 0x5A110003 },
    { "small4", "Small 4", "a small echo chamber", 47560, { 5.0, 3.6, 3.3 }, { 1.0, 1.2, 1.4 }, { 3.9, 2.6, 2.0 }, ortfSpacing, ortfSplay, 0.9, bright, 0x5A110004 },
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
    double seconds;  // after the direct sound reaches the nearer capsule
    double distance; // path length in metres
    int order;       // number of wall reflections
    double gain;     // spreading, capsule directivity and scattering; no wall or air loss
};

struct AxisImage
{
    double coordinate;
    int reflections;
};

std::vector<AxisImage> axisImages(double source, double size, double reach)
{
    const int n = (int) std::ceil(reach / (2.0 * size)) + 1;
    std::vector<AxisImage> images;
    for (int i = -n; i <= n; ++i)
        for (int mirrored = 0; mirrored <= 1; ++mirrored)
            images.push_back({ 2.0 * i * size + (mirrored ? -source : source), std::abs(i - mirrored) + std::abs(i) });
    return images;
}

// Image sources of the rectangular room up to `untilSeconds`, without the direct sound.
std::vector<Arrival> imageSources(const SpaceDesign& space, const Microphone& mic, double referenceDistance,
                                  double untilSeconds, Random& scatter)
{
    const double reach = referenceDistance + untilSeconds * speedOfSound + 1.0;
    const auto xs = axisImages(space.source.x, space.room.x, reach);
    const auto ys = axisImages(space.source.y, space.room.y, reach);
    const auto zs = axisImages(space.source.z, space.room.z, reach);

    std::vector<Arrival> arrivals;
    for (const auto& x : xs)
        for (const auto& y : ys)
            for (const auto& z : zs)
            {
                const int order = x.reflections + y.reflections + z.reflections;
                if (order == 0)
                    continue;
                const Vec3 path = Vec3 { x.coordinate, y.coordinate, z.coordinate } - mic.position;
                const double distance = length(path);
                // Scattering: higher orders arrive a little early or late and a little
                // louder or softer, which breaks up the box's regular pattern.
                const double spread = space.diffusion * std::min(1.0, (order - 1) / 3.0);
                const double jitter = spread * 0.00025 * std::sqrt((double) order) * scatter.bipolar();
                const double level = 1.0 + spread * 0.3 * scatter.bipolar();
                const double seconds = (distance - referenceDistance) / speedOfSound + jitter;
                if (seconds <= 0.0 || seconds > untilSeconds)
                    continue;
                const double directivity = 0.5 + 0.5 * dot(path * (1.0 / distance), mic.axis);
                arrivals.push_back({ seconds, distance, order, referenceDistance / distance * directivity * level });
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

    // Early reflections hand over to the statistical tail by the mixing time. The tail
    // (scattered sound) rises from the first reflection on, so the gaps between early
    // reflections are not dead; the two add up to the same energy throughout.
    const double mixing = std::clamp(0.002 * std::sqrt(volume), 0.025, 0.14);
    const double fadeEnd = 1.5 * mixing;
    Random scatter(space.seed ^ 0x5CA77E5ull);
    const std::array<std::vector<Arrival>, 2> early { imageSources(space, mics[0], referenceDistance, fadeEnd, scatter),
                                                      imageSources(space, mics[1], referenceDistance, fadeEnd, scatter) };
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
