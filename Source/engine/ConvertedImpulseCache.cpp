#include "engine/ConvertedImpulseCache.h"

#include "engine/MemoryReclaimer.h"

namespace zqv
{
ConvertedImpulseCache::Lease& ConvertedImpulseCache::Lease::operator=(Lease&& other) noexcept
{
    if (this != &other)
    {
        release();
        cache = std::exchange(other.cache, nullptr);
        rate = other.rate;
    }
    return *this;
}

void ConvertedImpulseCache::Lease::release() noexcept
{
    if (cache != nullptr)
        std::exchange(cache, nullptr)->releaseRate(rate);
}

ConvertedImpulseCache::ConvertedImpulseCache(Loader sourceLoader) : loader(std::move(sourceLoader)) {}

ConvertedImpulseCache::~ConvertedImpulseCache() = default;

ConvertedImpulseCache::Lease ConvertedImpulseCache::lease(double hostRate)
{
    // A rate that cannot key the map (NaN) or be converted to holds nothing.
    if (! isConvertibleRate(hostRate))
        return {};
    const std::lock_guard<std::mutex> lock(mutex);
    ++leases[hostRate];
    return Lease(this, hostRate);
}

void ConvertedImpulseCache::releaseRate(double rate) noexcept
{
    std::vector<std::shared_ptr<const void>> freed; // handed over outside the lock
    {
        const std::lock_guard<std::mutex> lock(mutex);
        const auto found = leases.find(rate);
        if (found == leases.end() || --found->second > 0)
            return;
        leases.erase(found);
        // A slot being worked on is dropped when its work ends.
        for (auto it = slots.begin(); it != slots.end();)
        {
            if (it->first.first == rate && ! it->second.running)
            {
                freed.push_back(std::move(it->second.ready));
                freed.push_back(std::shared_ptr<const void>(std::move(it->second.paused)));
                it = slots.erase(it);
            }
            else
                ++it;
        }
    }
    for (auto& memory : freed)
        if (memory != nullptr)
            MemoryReclaimer::forProcess().dispose(std::move(memory));
}

ConvertedImpulseCache::ImpulsePtr ConvertedImpulseCache::loadAsStored(int index)
{
    auto source = loader(index);
    if (! source)
        return nullptr;
    const auto length = source->samples.getNumSamples();
    return std::make_shared<const Impulse>(Impulse { std::move(source->samples), source->sampleRate, length });
}

bool ConvertedImpulseCache::isLeased(double rate) const
{
    return leases.count(rate) > 0;
}

ConvertedImpulseCache::ImpulsePtr ConvertedImpulseCache::work(const Key& key, std::unique_lock<std::mutex>& lock,
                                                              const std::function<bool()>& shouldPause)
{
    auto& slot = slots[key];
    jassert(! slot.running && slot.ready == nullptr && ! slot.failed);
    slot.running = true;
    auto resampler = std::move(slot.paused);
    auto sourceRate = slot.sourceRate;
    auto sourceLength = slot.sourceLength;
    const auto waiting = slot.waiting;
    if (resampler == nullptr)
        ++started;
    lock.unlock();

    bool failed = false;
    const bool fresh = resampler == nullptr;
    try
    {
        if (resampler == nullptr)
        {
            if (auto source = loader(key.second))
            {
                sourceRate = source->sampleRate;
                sourceLength = source->samples.getNumSamples();
                resampler = std::make_unique<ImpulseResampler>(std::move(source->samples), sourceRate, key.first);
            }
            else
                failed = true;
        }
        const auto pauseWanted = [&]
        { return waiting->load() > 0 || (shouldPause && shouldPause()); };
        // A fresh conversion may pause right after decoding (a chunk of its own);
        // a resumed one converts a chunk first, so every call moves it on.
        if (resampler != nullptr && ! (fresh && pauseWanted()))
            while (! resampler->step())
                if (pauseWanted())
                    break;
    }
    catch (...)
    {
        // Nothing kept: the next caller starts over.
        lock.lock();
        slots.erase(key);
        jobEnded.notify_all();
        throw;
    }

    ImpulsePtr result;
    if (resampler != nullptr && resampler->finished())
        result = std::make_shared<const Impulse>(Impulse { resampler->takeResult(), sourceRate, sourceLength });

    lock.lock();
    // Nobody erases a slot while it runs, so it is still there.
    auto& after = slots[key];
    after.running = false;
    if (! isLeased(key.first))
        slots.erase(key);
    else if (result != nullptr)
        after.ready = result;
    else if (failed)
        after.failed = true;
    else
    {
        after.paused = std::move(resampler);
        after.sourceRate = sourceRate;
        after.sourceLength = sourceLength;
    }
    jobEnded.notify_all();
    return result;
}

ConvertedImpulseCache::ImpulsePtr ConvertedImpulseCache::get(int index, double hostRate,
                                                             const std::function<bool()>& shouldPause)
{
    if (! isConvertibleRate(hostRate))
        return loadAsStored(index);

    const Key key { hostRate, index };
    std::unique_lock<std::mutex> lock(mutex);
    for (;;)
    {
        const auto found = slots.find(key);
        if (found != slots.end())
        {
            if (found->second.ready != nullptr || found->second.failed)
                return found->second.ready;
            // Another thread is converting it: it parks it at its next chunk's end.
            if (found->second.running)
            {
                const auto waiting = found->second.waiting;
                ++*waiting;
                jobEnded.wait(lock);
                --*waiting;
                continue;
            }
        }
        if (shouldPause && shouldPause())
            return nullptr;
        if (auto result = work(key, lock, shouldPause))
            return result;
        // Parked (for this thread's own reason, or for another that waits for it and
        // carries on with it), failed, or dropped with its rate's last lease.
        const auto after = slots.find(key);
        if (after == slots.end() || after->second.paused == nullptr || (shouldPause && shouldPause()))
            return nullptr;
    }
}

bool ConvertedImpulseCache::fillNext(double hostRate, const std::vector<int>& order, const std::function<bool()>& shouldPause)
{
    std::unique_lock<std::mutex> lock(mutex);
    if (! isLeased(hostRate))
        return false;

    for (const auto index : order)
    {
        const Key key { hostRate, index };
        if (const auto found = slots.find(key); found != slots.end())
            if (found->second.ready != nullptr || found->second.failed || found->second.running)
                continue;
        try
        {
            work(key, lock, shouldPause);
        }
        catch (const std::exception&)
        {
            return false; // out of memory: try again later
        }
        return true;
    }
    return false;
}

std::size_t ConvertedImpulseCache::bytesFor(double hostRate) const
{
    const std::lock_guard<std::mutex> lock(mutex);
    std::size_t bytes = 0;
    for (const auto& [key, slot] : slots)
        if (key.first == hostRate && slot.ready != nullptr)
            bytes += sizeof(float) * (std::size_t) slot.ready->samples.getNumChannels() * (std::size_t) slot.ready->samples.getNumSamples();
    return bytes;
}

int ConvertedImpulseCache::readyCount(double hostRate) const
{
    const std::lock_guard<std::mutex> lock(mutex);
    int count = 0;
    for (const auto& [key, slot] : slots)
        if (key.first == hostRate && slot.ready != nullptr)
            ++count;
    return count;
}

std::uint64_t ConvertedImpulseCache::loadsStarted() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return started;
}
} // namespace zqv
