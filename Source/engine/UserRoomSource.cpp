#include "engine/UserRoomSource.h"

#include "convolution/AlignedBuffer.h"
#include "dsp/FloatCompare.h"
#include "engine/ImpulseResampler.h"

#include <utility>

namespace zqv
{
void UserRoomSource::set(std::shared_ptr<const UserImpulse> newImpulse)
{
    std::shared_ptr<const UserImpulse> old;
    std::shared_ptr<const juce::AudioBuffer<float>> oldConverted;
    const std::lock_guard<std::mutex> guard(lock);
    old = std::exchange(impulse, std::move(newImpulse));
    oldConverted = std::exchange(converted, nullptr);
    convertedSerial = none;
    if (impulse == nullptr)
        impulseSerial = none;
    else
        impulseSerial = (impulseSerial & serialMask) == serialMask ? 1 : impulseSerial + 1;
    currentSerial.store(impulseSerial, std::memory_order_release);
}

std::optional<UserRoomSource::AtRate> UserRoomSource::atRate(std::uint32_t serial, double hostRate)
{
    std::shared_ptr<const UserImpulse> room;
    {
        const std::lock_guard<std::mutex> guard(lock);
        if (serial == none || serial != impulseSerial || impulse == nullptr || ! isConvertibleRate(hostRate))
            return std::nullopt;
        room = impulse;
        if (room->hostRate > 0.0 && approximatelyEqual(room->hostRate, hostRate))
            // Prepared at this rate by the processor: shared, not copied.
            return AtRate { std::shared_ptr<const juce::AudioBuffer<float>>(room, &room->atHostRate),
                            room->sourceLength(), room->sourceRate() };
        if (converted != nullptr && convertedSerial == serial && approximatelyEqual(convertedRate, hostRate))
            return AtRate { converted, room->sourceLength(), room->sourceRate() };
    }

    // Converted outside the lock, so replacing the room never waits for it.
    ImpulseResampler resampler(room->normalised, room->sourceRate(), hostRate);
    while (! resampler.step())
        if (conv::interruptRequested())
            throw conv::WorkInterrupted();
    auto result = std::make_shared<const juce::AudioBuffer<float>>(resampler.takeResult());

    const std::lock_guard<std::mutex> guard(lock);
    if (serial != impulseSerial)
        return std::nullopt;
    converted = result;
    convertedSerial = serial;
    convertedRate = hostRate;
    return AtRate { std::move(result), room->sourceLength(), room->sourceRate() };
}
} // namespace zqv
