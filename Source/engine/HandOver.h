// What the builder and the audio thread of one engine owner pass each other, one way
// each: the builder publishes a seeded engine into a slot that only it fills and only
// the audio thread empties, with the engine's key in an atomic beside it, so the
// builder never reads an engine it has given away; the audio thread gives engines
// back (refused, faded out) through a single-producer, single-consumer queue that
// only the builder (or, offline, the rendering thread while the builder rests)
// empties. The audio thread also publishes the room it hears and the one it is
// catching up, and wakes the builder whenever any of this changes.
#pragma once

#include "engine/BuilderWake.h"
#include "engine/EnginePool.h"

#include <array>
#include <atomic>
#include <cstdint>

namespace zqv
{
class HandOver
{
public:
    // Keys name a room (impulse, Decay and user room, the low bits) and the request
    // that asked for it (the generation above); a room is heard whatever the
    // generation, and a later request has a later generation. Generations wrap: of
    // two, the later is the one less than half the range ahead.
    static constexpr int generationShift = 44;
    static constexpr std::uint64_t roomBits = (std::uint64_t { 1 } << generationShift) - 1;
    static bool sameRoom(std::uint64_t a, std::uint64_t b) noexcept { return ((a ^ b) & roomBits) == 0; }
    static std::uint64_t generationOf(std::uint64_t key) noexcept { return key >> generationShift; }
    static bool isLaterRequest(std::uint64_t a, std::uint64_t b) noexcept
    {
        constexpr auto range = std::uint64_t { 1 } << (64 - generationShift);
        const auto ahead = (generationOf(a) - generationOf(b)) & (range - 1);
        return ahead != 0 && ahead < range / 2;
    }
    static constexpr std::uint64_t none = ~std::uint64_t { 0 };

    HandOver();
    ~HandOver();

    // Not while either thread runs: forgets the keys; engines left in the slot or the
    // queue are deleted.
    void clear(std::uint64_t heardKey);

    // Builder: publishes into the empty slot; the engine is the audio thread's from
    // then on.
    void publish(RoomEngine* engine) noexcept;
    bool slotFull() const noexcept { return slot.load(std::memory_order_acquire) != nullptr; }
    // Builder: the next engine given back, or null.
    RoomEngine* collect() noexcept;
    // Builder: whether an engine for the room of `key` is published, being caught up or
    // heard. Reads the keys in the reverse order of the audio thread's writes, so an
    // engine moving from one state to the next is always seen in one of them.
    bool roomOnItsWay(std::uint64_t key) const noexcept;
    // Builder: whether the audio thread is crossfading or catching up.
    bool busy() const noexcept { return audioBusy.load(std::memory_order_acquire); }

    // Audio thread: the published engine, left in the slot (null when empty).
    RoomEngine* peek() const noexcept { return slot.load(std::memory_order_acquire); }
    // Audio thread: empties the slot after peek(); `catchingUpKey` (or none) is
    // published first.
    void takeFromSlot(std::uint64_t catchingUpKey) noexcept;
    // Audio thread: hands an engine back to the builder. Never full: it holds more
    // than the engines one owner can have out at once.
    void giveBack(RoomEngine* engine) noexcept;
    void hear(std::uint64_t key) noexcept;
    void catchUp(std::uint64_t key) noexcept { catchingUp.store(key, std::memory_order_release); }
    void setBusy(bool isBusy) noexcept;

    std::uint64_t heard() const noexcept { return heardKey.load(std::memory_order_acquire); }
    std::uint64_t publishedKey() const noexcept { return slotKey.load(std::memory_order_acquire); }

    // Wakes the builder: from the audio thread after any change above, from the
    // request and from stop.
    BuilderWake wake;

private:
    static constexpr std::uint32_t queueSize = 8;
    std::atomic<RoomEngine*> slot { nullptr };
    std::atomic<std::uint64_t> slotKey { none }; // the slot's engine's key, for the builder
    std::array<std::atomic<RoomEngine*>, queueSize> returned {};
    std::atomic<std::uint32_t> returnHead { 0 }; // written by the audio thread
    std::atomic<std::uint32_t> returnTail { 0 }; // written by the collecting thread
    std::atomic<std::uint64_t> heardKey { none };
    std::atomic<std::uint64_t> catchingUp { none };
    std::atomic<bool> audioBusy { false };
};
} // namespace zqv
