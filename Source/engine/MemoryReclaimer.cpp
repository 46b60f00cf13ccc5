#include "engine/MemoryReclaimer.h"

#include <system_error>
#include <utility>

namespace zqv
{
MemoryReclaimer& MemoryReclaimer::forProcess()
{
    // Never destroyed, like the engine pool: an owner may hand memory over while the
    // process exits.
    static auto* reclaimer = new MemoryReclaimer();
    return *reclaimer;
}

void MemoryReclaimer::dispose(std::shared_ptr<const void> memory) noexcept
{
    std::thread ended; // a worker that has finished its queue, joined outside the lock
    {
        const std::lock_guard<std::mutex> guard(lock);
        try
        {
            queue.push_back(memory);
        }
        catch (const std::exception&)
        {
            return; // freed here as `memory` goes out of scope
        }
        memory.reset();
        if (running)
            return;
        try
        {
            ended = std::move(worker);
            worker = std::thread([this]
                                 { run(); });
            running = true;
        }
        catch (const std::system_error&)
        {
            queue.clear(); // no thread: freed on this one
        }
    }
    if (ended.joinable())
        ended.join();
}

void MemoryReclaimer::run()
{
    for (;;)
    {
        std::vector<std::shared_ptr<const void>> batch;
        {
            const std::lock_guard<std::mutex> guard(lock);
            if (queue.empty())
            {
                running = false;
                finished.notify_all();
                return;
            }
            batch.swap(queue);
        }
        batch.clear(); // the freeing, outside the lock
    }
}

void MemoryReclaimer::drain()
{
    std::thread ended;
    {
        std::unique_lock<std::mutex> guard(lock);
        finished.wait(guard, [this]
                      { return ! running; });
        ended = std::move(worker);
    }
    if (ended.joinable())
        ended.join();
}
} // namespace zqv
