#include "plugin/UserRoomSlot.h"

#include "plugin/UserImpulseState.h"

#include <utility>

namespace
{
// NaN, which a host may send, is the same value as itself here.
bool sameValue(float a, float b) noexcept
{
    return a == b || (a != a && b != b);
}
} // namespace

UserRoomSlot::UserRoomSlot(juce::AudioParameterFloat& reverbType, Listener listener)
    : selector(reverbType),
      roomChanged(std::move(listener)),
      lastSelectorValue(reverbType.get())
{
    selector.addListener(this);
}

UserRoomSlot::~UserRoomSlot()
{
    selector.removeListener(this);
}

void UserRoomSlot::selectorSet() noexcept
{
    // A host that sends the value the selector already has changes nothing.
    const auto now = selector.get();
    if (! sameValue(lastSelectorValue.exchange(now), now))
        leaveRequested.store(true);
}

void UserRoomSlot::settle() const
{
    if (! leaveRequested.load())
        return;
    // held first, so isSet() never sees the room back between the two stores.
    held.store(false);
    leaveRequested.store(false);
    room = {};
    roomChanged(nullptr);
}

void UserRoomSlot::set(Room newRoom)
{
    Room old; // freed outside the lock
    const juce::ScopedLock scoped(lock);
    settle();
    old = std::exchange(room, std::move(newRoom));
    roomChanged(room.impulse);
    held.store(room.impulse != nullptr);
}

UserRoomSlot::Room UserRoomSlot::get() const
{
    const juce::ScopedLock scoped(lock);
    settle();
    return room;
}

UserRoomSlot::Room UserRoomSlot::getEncoded() const
{
    const juce::ScopedLock scoped(lock);
    settle();
    if (room.impulse != nullptr && room.encodedAudio.isEmpty())
        room.encodedAudio = zqv::encodeUserImpulseAudio(room.impulse->original);
    return room;
}

void UserRoomSlot::setAlong(const std::function<void()>& applyBlock, Room newRoom)
{
    Room old;
    const juce::ScopedLock scoped(lock);
    settle();
    applyBlock();
    // The block's own selector value, set just now, does not leave its room.
    lastSelectorValue.store(selector.get());
    leaveRequested.store(false);
    old = std::exchange(room, std::move(newRoom));
    roomChanged(room.impulse);
    held.store(room.impulse != nullptr);
}
