#pragma once

#include "engine/UserImpulseFile.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <memory>

// The processor's user room: the file's room as the editor, the renderer and the
// saved state see it. Set and read off the audio thread (the editor loads files on a
// thread of its own, hosts save and load blocks on theirs); its lock is never taken
// on the audio thread.
//
// Any change of the reverb-type selector's value leaves the user room: the selector
// chooses the room. Hosts may automate from the audio thread, and the framework then
// tells listeners there, so the listener only raises an atomic flag; the room itself
// is let go under the lock the next time anything off the audio thread asks for it.
// While the flag is up the room counts as gone, so what reads isSet() (lock-free)
// sees the change at once.
class UserRoomSlot : private juce::AudioProcessorParameter::Listener
{
public:
    struct Room
    {
        std::shared_ptr<const zqv::UserImpulse> impulse;
        // The samples as the saved block stores them, encoded once: hosts save often.
        // Empty until getEncoded() (a file just loaded is heard without waiting for it).
        juce::String encodedAudio;
    };

    // Told of every change of the room (null when it goes), under the slot's lock and
    // before isSet() shows it: the engine then always has the room the slot names.
    using Listener = std::function<void(std::shared_ptr<const zqv::UserImpulse>)>;

    UserRoomSlot(juce::AudioParameterFloat& reverbType, Listener roomChanged);
    ~UserRoomSlot() override;

    // Replaces the room; an empty one clears it.
    void set(Room room);
    void clear() { set({}); }
    // The room, or an empty one.
    Room get() const;
    // The same with its samples encoded for the saved block, encoded now (once per
    // room, under the lock) if that has not been done.
    Room getEncoded() const;
    // Lock-free and wait-free: whether a room is set and the selector has not left it.
    bool isSet() const noexcept { return held.load() && ! leaveRequested.load(); }

    // Loading a saved block: runs `applyBlock` (which sets the selector to the
    // block's value) and sets the block's own room, which that change of the
    // selector does not drop.
    void setAlong(const std::function<void()>& applyBlock, Room room);

    // What the listener does when the selector was set: a value other than the one it
    // held before leaves the user room. Only atomics; any thread.
    void selectorSet() noexcept;

private:
    void parameterValueChanged(int, float) override { selectorSet(); }
    void parameterGestureChanged(int, bool) override {}
    // Lets a room the selector has left go. Under the lock.
    void settle() const;

    juce::AudioParameterFloat& selector;
    Listener roomChanged;
    juce::CriticalSection lock; // recursive: a host may call back in while a block loads
    mutable Room room;
    mutable std::atomic<bool> held { false };
    mutable std::atomic<bool> leaveRequested { false };
    // The value the selector held when last seen (what it holds, not what was sent:
    // the parameter keeps values in its own range).
    std::atomic<float> lastSelectorValue;
};
