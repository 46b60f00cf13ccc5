// How an engine owner's audio thread (and stop) wakes its sleeping builder. The
// audio thread's side is a flag exchange and, when the flag was clear, a semaphore
// post: no lock, no allocation, no wait. The builder sleeps on the semaphore, with
// a timeout when it backs off after a failure.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace zqv
{
class BuilderWake
{
public:
    BuilderWake();
    ~BuilderWake();

    // Any thread, the audio thread included: wakes the builder, or makes its next
    // wait return at once. Posts only when no wake is pending already.
    void notify() noexcept
    {
        if (! pending.exchange(true, std::memory_order_acq_rel))
            post();
    }
    // Whether a wake has been asked for that the builder has not taken yet.
    bool isPending() const noexcept { return pending.load(std::memory_order_acquire); }

    // Builder: sleeps until notified or `timeout` has passed, then clears the
    // pending flag, so anything changed after this returns notifies again.
    void wait(std::chrono::milliseconds timeout);
    // How many waits have ended, for tests and benchmarks of idle cost.
    std::uint64_t wakeUps() const noexcept { return ended.load(std::memory_order_relaxed); }

private:
    void post() noexcept;

    struct Semaphore;
    std::unique_ptr<Semaphore> semaphore;
    std::atomic<bool> pending { false };
    std::atomic<std::uint64_t> ended { 0 };
};
} // namespace zqv
