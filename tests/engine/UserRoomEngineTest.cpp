// The engine owner playing the user's own room: renders against a direct convolution
// with the file's response (normalised and converted here, independently of the
// loader), switches to and from it against the owner's continuous runs, and a room
// longer than the recorded input.
#include "ImpulseFileWriter.h"
#include "PaceStretch.h"
#include "RealtimeHooks.h"
#include "engine/ImpulseCatalogue.h"
#include "engine/ImpulsePreparation.h"
#include "engine/ImpulseResampler.h"
#include "engine/ReverbEngine.h"
#include "engine/UserImpulseFile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace zqv
{
struct ReverbEngineTestAccess
{
    ReverbEngine& owner;
    const ReverbEngine::Engine* current() const { return owner.current; }
};
} // namespace zqv

namespace
{
using namespace zqv::testing;
using zqv::ReverbEngine;
using Buffer = juce::AudioBuffer<float>;

constexpr double hostRate = 48000.0;

Buffer noise(int length, unsigned seed)
{
    Buffer b(2, length);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < length; ++i)
            b.setSample(ch, i, dist(rng));
    return b;
}

juce::File writeFile(const ImpulseFixture& fixture, const juce::String& name)
{
    static const auto folder = []
    {
        auto f = juce::File::getSpecialLocation(juce::File::tempDirectory)
                     .getChildFile("tinderhall-user-room-engine-" + juce::Uuid().toString());
        f.createDirectory();
        return f;
    }();
    const auto file = folder.getChildFile(name);
    EXPECT_TRUE(writeBytes(file, impulseFileBytes(fixture)));
    return file;
}

std::shared_ptr<const zqv::UserImpulse> loadFile(const juce::File& file, double preparedRate)
{
    auto impulse = std::make_shared<zqv::UserImpulse>();
    const auto result = zqv::loadUserImpulseFile(file, preparedRate, *impulse);
    EXPECT_TRUE(result.wasOk()) << result.getErrorMessage();
    return impulse;
}

// The fixture's response as the plug-in should hear it, worked out from its words:
// scaled to full scale, its trailing samples below -120 dB of the peak dropped, the
// loudest output (true stereo: two paths summed) at the embedded rooms' energy, then
// converted to the host rate.
Buffer expectedResponse(const ImpulseFixture& fixture)
{
    const auto value = [&](int ch, int i)
    {
        const auto word = wordAt(fixture, ch, i);
        if (fixture.isFloat)
        {
            float f;
            std::memcpy(&f, &word, sizeof f);
            return (double) f;
        }
        return std::ldexp((double) word, 1 - fixture.bits);
    };
    double peak = 0.0;
    for (int ch = 0; ch < fixture.channels; ++ch)
        for (int i = 0; i < fixture.length; ++i)
            peak = std::max(peak, std::abs(value(ch, i)));
    int kept = fixture.length;
    const auto audible = [&](int i)
    {
        for (int ch = 0; ch < fixture.channels; ++ch)
            if (std::abs(value(ch, i)) >= 1e-6 * peak)
                return true;
        return false;
    };
    while (kept > 1 && ! audible(kept - 1))
        --kept;
    std::vector<double> energy((size_t) fixture.channels, 0.0);
    for (int ch = 0; ch < fixture.channels; ++ch)
        for (int i = 0; i < kept; ++i)
            energy[(size_t) ch] += value(ch, i) * value(ch, i);
    const auto loudest = fixture.channels == 4 ? std::max(energy[0] + energy[2], energy[1] + energy[3])
                                               : *std::max_element(energy.begin(), energy.end());
    Buffer response(fixture.channels, kept);
    for (int ch = 0; ch < fixture.channels; ++ch)
        for (int i = 0; i < kept; ++i)
            response.setSample(ch, i, (float) (value(ch, i) * 0.125 / std::sqrt(loudest)));
    return zqv::ImpulseResampler::convert(std::move(response), fixture.rate, hostRate);
}

std::vector<double> convolve(const float* x, int length, const float* h, int taps)
{
    std::vector<double> y((size_t) length, 0.0);
    for (int i = 0; i < length; ++i)
        for (int k = 0; k < taps && k <= i; ++k)
            y[(size_t) i] += (double) x[i - k] * (double) h[k];
    return y;
}

// Each output of a stereo host through the response: one path for both sides, a
// path a side, or true stereo (each output the sum of both inputs' paths to it).
Buffer directConvolution(const Buffer& input, const Buffer& response)
{
    const auto n = input.getNumSamples();
    const auto taps = response.getNumSamples();
    Buffer out(2, n);
    out.clear();
    for (int output = 0; output < 2; ++output)
    {
        std::vector<std::pair<int, int>> paths; // input channel, response channel
        if (response.getNumChannels() == 4)
            paths = { { 0, output }, { 1, 2 + output } };
        else
            paths = { { output, std::min(output, response.getNumChannels() - 1) } };
        for (const auto& [in, path] : paths)
        {
            const auto y = convolve(input.getReadPointer(in), n, response.getReadPointer(path), taps);
            for (int i = 0; i < n; ++i)
                out.getWritePointer(output)[i] += (float) y[(size_t) i];
        }
    }
    return out;
}

// Renders input through the owner offline, block by block.
Buffer renderOffline(ReverbEngine& owner, const Buffer& input, int block)
{
    Buffer output(input);
    Buffer chunk(2, block);
    for (int from = 0; from < input.getNumSamples(); from += block)
    {
        const auto n = std::min(block, input.getNumSamples() - from);
        for (int ch = 0; ch < 2; ++ch)
            chunk.copyFrom(ch, 0, input, ch, from, n);
        owner.render(chunk, n, true);
        for (int ch = 0; ch < 2; ++ch)
            output.copyFrom(ch, from, chunk, ch, 0, n);
    }
    return output;
}

struct FileCase
{
    Container container;
    int channels;
    double rate;
    int bits;
    bool isFloat;
    double preparedRate; // what the processor converted it for, or 0 before prepare
    float decay;
};

TEST(UserRoomEngine, RendersEqualADirectConvolutionWithTheFilesResponse)
{
    const FileCase cases[] = {
        { Container::wav, 1, 48000.0, 16, false, 48000.0, 100.0f },
        { Container::wavExtensible, 2, 44100.0, 24, false, 48000.0, 100.0f },
        { Container::aiff, 2, 96000.0, 32, false, 0.0, 100.0f },     // converted by the engine
        { Container::aifcLittle, 4, 48000.0, 24, false, 48000.0, 100.0f },
        { Container::wav, 4, 22050.0, 32, true, 0.0, 100.0f },
        { Container::aifc, 1, 8000.0, 32, true, 48000.0, 100.0f },
        { Container::wav, 2, 48000.0, 64, true, 48000.0, 100.0f },
        { Container::wav, 2, 48000.0, 24, false, 44100.0, 100.0f }, // prepared at another rate before
        { Container::flac, 2, 48000.0, 16, false, 48000.0, 60.0f },
    };
    const juce::dsp::ProcessSpec spec { hostRate, 256, 2 };
    const auto input = noise(5000, 3);
    for (const auto& c : cases)
    {
        if (c.container == Container::flac && ! zqv::readsFlacFiles())
            continue;
        SCOPED_TRACE(testing::Message() << "container " << (int) c.container << ", " << c.channels << " channels, "
                                        << c.rate << " Hz, " << c.bits << (c.isFloat ? " float" : " bits")
                                        << ", prepared at " << c.preparedRate << ", decay " << c.decay);
        const auto length = (int) (c.rate * 0.06);
        const auto fixture = decayingImpulse(c.container, c.channels, c.rate, c.bits, c.isFloat, length, length / 10);
        const auto impulse = loadFile(writeFile(fixture, "room"), c.preparedRate);

        ReverbEngine owner;
        owner.setUserImpulse(impulse);
        owner.prepare(spec, 3, c.decay, true);
        const auto rendered = renderOffline(owner, input, 256);
        owner.stop();

        auto response = expectedResponse(fixture);
        response = zqv::shortenForDecay(std::move(response), fixture.length - fixture.length / 10, c.rate, hostRate, c.decay);
        const auto expected = directConvolution(input, response);
        const auto peak = expected.getMagnitude(0, input.getNumSamples());
        ASSERT_GT(peak, 0.01f);
        double worst = 0.0;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < input.getNumSamples(); ++i)
                worst = std::max(worst, (double) std::abs(rendered.getSample(ch, i) - expected.getSample(ch, i)));
        EXPECT_LT(worst, 1e-5 * peak);
    }
}

// A host's audio thread playing paced blocks through the owner.
void playPaced(ReverbEngine& owner, const Buffer& input, Buffer& output, int from, int to, int block)
{
    const auto start = std::chrono::steady_clock::now();
    Buffer chunk(2, block);
    for (int position = from; position < to; position += block)
    {
        const auto n = std::min(block, to - position);
        for (int ch = 0; ch < 2; ++ch)
            chunk.copyFrom(ch, 0, input, ch, position, n);
        owner.render(chunk, n, false);
        for (int ch = 0; ch < 2; ++ch)
            output.copyFrom(ch, position, chunk, ch, 0, n);
        std::this_thread::sleep_until(start + std::chrono::microseconds((std::int64_t) ((position + n - from) * 1e6 * paceStretch() / hostRate)));
    }
}

// What an owner hears when it plays one room all along, offline.
Buffer heardAllAlong(std::shared_ptr<const zqv::UserImpulse> room, const Buffer& input, int block)
{
    ReverbEngine owner;
    owner.setUserImpulse(std::move(room));
    owner.prepare({ hostRate, (juce::uint32) block, 2 }, 5, 100.0f, true);
    return renderOffline(owner, input, block);
}

// Switches while a host plays: the output leaves the room heard before, crossfades
// for 50 ms, and from then on is, bit for bit, the room asked for as if it had been
// heard all along.
TEST(UserRoomEngine, SwitchesToAndFromAUserRoomAsFromAnyRoom)
{
    const auto roomA = loadFile(writeFile(decayingImpulse(Container::wav, 2, 48000.0, 24, false, 24000, 100), "a.wav"), hostRate);
    const auto roomB = loadFile(writeFile(decayingImpulse(Container::wav, 4, 44100.0, 16, false, 30000, 100), "b.wav"), hostRate);
    struct Switch
    {
        const char* name;
        std::shared_ptr<const zqv::UserImpulse> from, to; // null: the built-in room
    };
    const Switch switches[] = { { "built-in to user", nullptr, roomA },
                                { "user to built-in", roomA, nullptr },
                                { "user to another user room", roomA, roomB } };
    constexpr int block = 256;
    const auto input = noise(48000 * 3, 17);
    const int request = 48000;
    const int end = input.getNumSamples();
    for (const auto& s : switches)
    {
        SCOPED_TRACE(s.name);
        ReverbEngine owner;
        owner.setUserImpulse(s.from);
        owner.prepare({ hostRate, block, 2 }, 5, 100.0f, s.from != nullptr);
        Buffer output(2, end);
        playPaced(owner, input, output, 0, request, block);
        if (s.to != nullptr)
            owner.setUserImpulse(s.to);
        owner.requestImpulse(5, 100.0f, s.to != nullptr);
        playPaced(owner, input, output, request, end, block);
        owner.stop();

        const auto before = heardAllAlong(s.from, input, block);
        const auto after = heardAllAlong(s.to, input, block);
        int start = 0;
        while (start < end && output.getSample(0, start) == before.getSample(0, start)
               && output.getSample(1, start) == before.getSample(1, start))
            ++start;
        ASSERT_GE(start, request) << "the output left the room before the switch was asked for";
        const int fade = 2400;
        ASSERT_LT(start + fade, end - 24000) << "no switch within a second of the request";
        double worst = 0.0;
        int differing = 0;
        for (int ch = 0; ch < 2; ++ch)
        {
            for (int i = start; i < start + fade; ++i)
            {
                const auto g = std::min((float) (i - start + 1) / (float) fade, 1.0f);
                const auto mixed = after.getSample(ch, i) * g + before.getSample(ch, i) * (1.0f - g);
                worst = std::max(worst, (double) std::abs(output.getSample(ch, i) - mixed));
            }
            for (int i = start + fade; i < end; ++i)
                differing += output.getSample(ch, i) != after.getSample(ch, i) ? 1 : 0;
        }
        EXPECT_LT(worst, 1e-6) << "the crossfade";
        EXPECT_EQ(differing, 0) << "samples after the crossfade that are not the new room's";
    }
}

// A room longer than the recorded input is seeded from what is recorded: with the
// input silent before that, the switch is still exactly the room heard all along.
// Its engine grows past what the spares are reserved for, and is freed on the way back.
TEST(UserRoomEngine, ARoomLongerThanTheRecordedInputIsSeededFromWhatIsRecorded)
{
    const auto seconds = zqv::longestImpulseSeconds() + 3.0;
    const auto length = (int) (seconds * hostRate);
    const auto room = loadFile(writeFile(decayingImpulse(Container::wav, 2, 48000.0, 16, false, length, 0), "long.wav"),
                               hostRate);
    ASSERT_GT(room->atHostRate.getNumSamples(), (int) (zqv::longestImpulseSeconds() * hostRate) + 48000);
    constexpr int block = 512;
    const int silent = length + 48000, playing = 48000 * 2;
    auto input = noise(silent + playing, 5);
    for (int ch = 0; ch < 2; ++ch)
        input.clear(ch, 0, silent);
    const int request = silent + 24000;

    ReverbEngine owner;
    owner.prepare({ hostRate, block, 2 }, 5, 100.0f);
    Buffer output(2, input.getNumSamples());
    // The silent part flat out, the rest paced.
    for (int position = 0; position < silent; position += block)
    {
        Buffer chunk(2, block);
        for (int ch = 0; ch < 2; ++ch)
            chunk.copyFrom(ch, 0, input, ch, position, std::min(block, silent - position));
        owner.render(chunk, std::min(block, silent - position), false);
    }
    playPaced(owner, input, output, silent, request, block);
    owner.setUserImpulse(room);
    owner.requestImpulse(5, 100.0f, true);
    playPaced(owner, input, output, request, input.getNumSamples(), block);
    owner.stop();

    const auto after = heardAllAlong(room, input, block);
    const int end = input.getNumSamples();
    const int checked = 24000;
    int differing = 0;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = end - checked; i < end; ++i)
            differing += output.getSample(ch, i) != after.getSample(ch, i) ? 1 : 0;
    EXPECT_GT(after.getMagnitude(end - checked, checked), 0.01f);
    EXPECT_EQ(differing, 0) << "of the last " << checked << " samples";
}
// The audio thread's side of playing, switching to, between and from user rooms
// allocates, frees, locks and waits for nothing.
TEST(UserRoomEngine, SwitchingToAndFromUserRoomsIsRealTimeSafe)
{
    if (! rt::hooksActive())
        GTEST_SKIP() << "allocation hooks are off in sanitizer builds and on Windows";
    const auto roomA = loadFile(writeFile(decayingImpulse(Container::wav, 2, 48000.0, 24, false, 24000, 100), "rt-a.wav"), hostRate);
    const auto roomB = loadFile(writeFile(decayingImpulse(Container::wav, 4, 48000.0, 16, false, 20000, 100), "rt-b.wav"), 44100.0);
    ReverbEngine owner;
    zqv::ReverbEngineTestAccess access { owner };
    owner.prepare({ hostRate, 256, 2 }, 5, 100.0f);
    const auto input = noise(256 * 64, 9);
    Buffer block(2, 256);
    rt::Counts total;
    int handOvers = 0;
    const auto* last = access.current();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i)
    {
        // Off the audio thread, as the processor does.
        if (i == 100)
            owner.setUserImpulse(roomA);
        if (i == 400)
            owner.setUserImpulse(roomB); // at another rate than prepared: converted by the builder
        const bool user = i >= 100 && i < 700;
        for (int ch = 0; ch < 2; ++ch)
            block.copyFrom(ch, 0, input, ch, (i % 64) * 256, 256);
        {
            rt::RealtimeScope scope;
            owner.requestImpulse(5, i >= 850 ? 70.0f : 100.0f, user);
            owner.render(block, 256, false);
            total += scope.counts();
        }
        if (access.current() != last)
        {
            ++handOvers;
            last = access.current();
        }
        std::this_thread::sleep_until(start + std::chrono::microseconds((std::int64_t) ((i + 1) * 256 * 1e6 * paceStretch() / hostRate)));
    }
    owner.stop();
    EXPECT_EQ(total.total(), 0) << total.allocations << " allocations, " << total.frees << " frees, " << total.locks
                                << " locks, " << total.waits << " waits";
    EXPECT_GE(handOvers, 4) << "built-in, room A, room B, built-in, a Decay change";
}
} // namespace
