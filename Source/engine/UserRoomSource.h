// The user's own room as one engine owner plays it. The processor hands the prepared
// response over from any thread but the audio thread; the audio thread reads only the
// serial that names it in request keys; builders (and offline renders) take it at the
// host rate, converted here once per rate when the processor prepared it for another.
#pragma once

#include "engine/UserImpulseFile.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace zqv
{
class UserRoomSource
{
public:
    // Serials name successive rooms in keys: 8 bits, never 0, which names the
    // built-in room the selector chooses.
    static constexpr std::uint32_t none = 0;
    static constexpr std::uint32_t serialMask = 0xFF;

    // Replaces the room; null clears it. Not on the audio thread.
    void set(std::shared_ptr<const UserImpulse> impulse);
    // Lock-free: the room's serial, or none.
    std::uint32_t serial() const noexcept { return currentSerial.load(std::memory_order_acquire); }

    // A response at the host rate, with what it was converted from.
    struct AtRate
    {
        std::shared_ptr<const juce::AudioBuffer<float>> samples;
        int sourceLength = 0;
        double sourceRate = 0.0;
    };
    // The room `serial` names, at hostRate; nothing when another room has replaced it
    // or the rate is unusable. Builder and offline threads: a conversion runs here, a
    // chunk at a time (an interrupted builder gives up within one).
    std::optional<AtRate> atRate(std::uint32_t serial, double hostRate);

private:
    std::mutex lock;
    std::shared_ptr<const UserImpulse> impulse;
    std::uint32_t impulseSerial = none;
    std::atomic<std::uint32_t> currentSerial { none };
    // The response converted for a rate the processor did not prepare it for.
    std::shared_ptr<const juce::AudioBuffer<float>> converted;
    std::uint32_t convertedSerial = none;
    double convertedRate = 0.0;
};
} // namespace zqv
