#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zqv
{
// Frees memory on a thread of its own. Giving back tens of megabytes of touched
// pages takes milliseconds on a busy machine (every page is returned, and every core
// that ran the process drops its mappings), so stop() and the engine pool hand what
// they free here and return within their bound. The thread runs only while there is
// something to free; the last engine owner to go waits for it (drain), so nothing of
// ours is left running once the last instance is gone and a host may unload us.
//
// Never used by an audio thread: it locks and allocates.
class MemoryReclaimer
{
public:
    static MemoryReclaimer& forProcess();

    // Frees `memory` soon, on the reclaiming thread (on the calling thread when no
    // thread can be started).
    void dispose(std::shared_ptr<const void> memory) noexcept;
    template <typename T, typename Deleter>
    void dispose(std::unique_ptr<T, Deleter> memory) noexcept
    {
        if (memory == nullptr)
            return;
        try
        {
            dispose(std::shared_ptr<const void>(std::move(memory)));
        }
        catch (const std::exception&)
        {
            // No memory for the hand-over: memory is freed here, when it goes out of scope.
        }
    }

    // Returns once everything handed over so far is freed and the thread has ended.
    void drain();

private:
    MemoryReclaimer() = default;
    void run();

    std::mutex lock;
    std::condition_variable finished;
    std::vector<std::shared_ptr<const void>> queue;
    std::thread worker;
    bool running = false;
};
} // namespace zqv
