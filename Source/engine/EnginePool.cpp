#include "engine/EnginePool.h"

#include "convolution/AlignedBuffer.h"
#include "engine/MemoryReclaimer.h"

#include <algorithm>

namespace zqv
{
EnginePool& EnginePool::forProcess()
{
    // Never destroyed: a builder may still take or give while the process exits.
    static auto* pool = new EnginePool();
    return *pool;
}

int EnginePool::sparesFor(int owners) noexcept
{
    return std::min(owners, concurrentBuilds);
}

bool EnginePool::acquireTurn(const std::atomic<bool>& interrupted)
{
    std::unique_lock<std::mutex> guard(lock);
    const auto ticket = nextTicket++;
    waitingTickets.push_back(ticket);
    const auto cancelled = [&]
    { return interrupted.load(); };
    turnEnded.wait(guard, [&]
                   { return cancelled()
                         || (runningBuilds < concurrentBuilds
                             && ticket == *std::max_element(waitingTickets.begin(), waitingTickets.end())); });
    waitingTickets.erase(std::find(waitingTickets.begin(), waitingTickets.end(), ticket));
    if (cancelled())
    {
        turnEnded.notify_all(); // the next newest may go now
        return false;
    }
    ++runningBuilds;
    return true;
}

void EnginePool::releaseTurn()
{
    {
        const std::lock_guard<std::mutex> guard(lock);
        --runningBuilds;
    }
    turnEnded.notify_all();
}

void EnginePool::wakeWaiting()
{
    {
        const std::lock_guard<std::mutex> guard(lock);
    }
    turnEnded.notify_all();
}

void EnginePool::join(const Shape& shape)
{
    const std::lock_guard<std::mutex> guard(lock);
    ++shapes[shape].owners;
    ++seedUsers;
}

void EnginePool::leave(const Shape& shape)
{
    std::vector<std::unique_ptr<RoomEngine>> freed;
    std::vector<std::vector<float>> freedSeedBuffers;
    {
        const std::lock_guard<std::mutex> guard(lock);
        auto found = shapes.find(shape);
        if (found != shapes.end())
        {
            auto& spares = found->second;
            spares.owners = std::max(0, spares.owners - 1);
            const auto kept = (std::size_t) sparesFor(spares.owners);
            while (spares.engines.size() > kept)
            {
                freed.push_back(std::move(spares.engines.back()));
                spares.engines.pop_back();
            }
            if (spares.owners == 0)
                shapes.erase(found);
        }
        seedUsers = std::max(0, seedUsers - 1);
        if (seedUsers == 0)
            freedSeedBuffers.swap(seedBuffers);
    }
    auto& reclaimer = MemoryReclaimer::forProcess();
    for (auto& engine : freed)
        reclaimer.dispose(std::move(engine));
    for (auto& buffer : freedSeedBuffers)
        reclaimer.dispose(std::make_unique<std::vector<float>>(std::move(buffer)));
}

std::unique_ptr<RoomEngine> EnginePool::take(const Shape& shape)
{
    {
        const std::lock_guard<std::mutex> guard(lock);
        auto& engines = shapes[shape].engines;
        if (! engines.empty())
        {
            auto engine = std::move(engines.back());
            engines.pop_back();
            return engine;
        }
    }
    auto engine = std::make_unique<RoomEngine>();
    try
    {
        engine->convolution.reserve(shape.reservedLength, shape.channels);
    }
    catch (const conv::WorkInterrupted&)
    {
        MemoryReclaimer::forProcess().dispose(std::move(engine)); // what was reserved so far
        throw;
    }
    return engine;
}

void EnginePool::give(const Shape& shape, std::unique_ptr<RoomEngine> engine)
{
    if (engine == nullptr)
        return;
    {
        const std::lock_guard<std::mutex> guard(lock);
        auto found = shapes.find(shape);
        if (found != shapes.end() && found->second.engines.size() < (std::size_t) sparesFor(found->second.owners))
        {
            found->second.engines.push_back(std::move(engine));
            return;
        }
    }
    MemoryReclaimer::forProcess().dispose(std::move(engine));
}

bool EnginePool::topUp(const Shape& shape)
{
    {
        // Claimed under the lock, so builders of many owners idle at once reserve only
        // the spares still missing between them.
        const std::lock_guard<std::mutex> guard(lock);
        const auto found = shapes.find(shape);
        if (found == shapes.end()
            || (int) found->second.engines.size() + found->second.reserving >= sparesFor(found->second.owners))
            return false;
        ++found->second.reserving;
    }
    // Reserved outside the lock: touching the memory takes a while.
    std::unique_ptr<RoomEngine> engine;
    try
    {
        engine = std::make_unique<RoomEngine>();
        engine->convolution.reserve(shape.reservedLength, shape.channels);
    }
    catch (const std::exception&)
    {
        MemoryReclaimer::forProcess().dispose(std::move(engine));
    }
    {
        const std::lock_guard<std::mutex> guard(lock);
        auto found = shapes.find(shape);
        if (found != shapes.end())
        {
            --found->second.reserving;
            if (engine != nullptr && found->second.engines.size() < (std::size_t) sparesFor(found->second.owners))
            {
                found->second.engines.push_back(std::move(engine));
                return true;
            }
        }
    }
    return engine != nullptr;
}

std::size_t EnginePool::spares(const Shape& shape)
{
    const std::lock_guard<std::mutex> guard(lock);
    const auto found = shapes.find(shape);
    return found == shapes.end() ? 0 : found->second.engines.size();
}

std::vector<float> EnginePool::takeSeedBuffer(std::size_t samples)
{
    {
        const std::lock_guard<std::mutex> guard(lock);
        for (auto it = seedBuffers.begin(); it != seedBuffers.end(); ++it)
            if (it->size() >= samples)
            {
                auto buffer = std::move(*it);
                seedBuffers.erase(it);
                return buffer;
            }
    }
    // Megabytes at high rates: touched a chunk at a time, and given up (empty) once
    // this thread's work is interrupted.
    std::vector<float> buffer;
    buffer.reserve(samples);
    while (buffer.size() < samples)
    {
        if (conv::interruptRequested())
            return {};
        buffer.resize(std::min(samples, buffer.size() + conv::interruptChunk), 0.0f);
    }
    return buffer;
}

void EnginePool::giveSeedBuffer(std::vector<float> buffer)
{
    const std::lock_guard<std::mutex> guard(lock);
    if (seedUsers > 0 && (int) seedBuffers.size() < sparesFor(seedUsers))
        seedBuffers.push_back(std::move(buffer));
}
} // namespace zqv
