#include "engine/HandOver.h"

#include <juce_core/juce_core.h>

namespace zqv
{
static_assert(std::atomic<RoomEngine*>::is_always_lock_free, "engine slots must be lock-free");
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "keys must be lock-free");

HandOver::HandOver() = default;

HandOver::~HandOver()
{
    clear(none);
}

void HandOver::clear(std::uint64_t heardKey_)
{
    slotKey.store(none);
    delete slot.exchange(nullptr);
    while (auto* engine = collect())
        delete engine;
    heardKey.store(heardKey_);
    catchingUp.store(none);
    audioBusy.store(false);
}

void HandOver::publish(RoomEngine* engine) noexcept
{
    jassert(! slotFull());
    // The key first: whoever sees the slot full finds its key.
    slotKey.store(engine->key, std::memory_order_release);
    slot.store(engine, std::memory_order_release);
}

RoomEngine* HandOver::collect() noexcept
{
    const auto tail = returnTail.load(std::memory_order_relaxed);
    if (tail == returnHead.load(std::memory_order_acquire))
        return nullptr;
    auto* engine = returned[tail % queueSize].load(std::memory_order_relaxed);
    returnTail.store(tail + 1, std::memory_order_release);
    return engine;
}

bool HandOver::roomOnItsWay(std::uint64_t key) const noexcept
{
    // The audio thread writes catchingUp before it clears the slot's key, and heard
    // before it clears catchingUp.
    const auto published = slotKey.load(std::memory_order_acquire);
    if (published != none && sameRoom(published, key))
        return true;
    const auto caught = catchingUp.load(std::memory_order_acquire);
    if (caught != none && sameRoom(caught, key))
        return true;
    return sameRoom(heardKey.load(std::memory_order_acquire), key);
}

void HandOver::takeFromSlot(std::uint64_t catchingUpKey) noexcept
{
    catchingUp.store(catchingUpKey, std::memory_order_release);
    // The key before the slot: a builder that sees the slot empty publishes its next
    // key only after this.
    slotKey.store(none, std::memory_order_release);
    slot.store(nullptr, std::memory_order_release);
    wake.notify();
}

void HandOver::giveBack(RoomEngine* engine) noexcept
{
    if (engine == nullptr)
        return;
    const auto head = returnHead.load(std::memory_order_relaxed);
    jassert(head - returnTail.load(std::memory_order_acquire) < queueSize);
    returned[head % queueSize].store(engine, std::memory_order_relaxed);
    returnHead.store(head + 1, std::memory_order_release);
    wake.notify();
}

void HandOver::hear(std::uint64_t key) noexcept
{
    heardKey.store(key, std::memory_order_release);
    catchingUp.store(none, std::memory_order_release);
    wake.notify();
}

void HandOver::setBusy(bool isBusy) noexcept
{
    if (audioBusy.load(std::memory_order_relaxed) == isBusy)
        return;
    audioBusy.store(isBusy, std::memory_order_release);
    if (! isBusy)
        wake.notify();
}
} // namespace zqv
