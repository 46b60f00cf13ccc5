#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <new>

namespace zqv::conv
{
// Fresh storage is touched a page at a time, which takes about 10 us a page on some
// machines, and loading or seeding a long response runs its transforms: tens of
// milliseconds at high rates. A thread that may have to give such work up points
// this at a flag; once the flag is set, a reservation or a load in progress stops
// within a chunk of bounded work and throws WorkInterrupted (a seed returns false).
inline thread_local const std::atomic<bool>* interruptFlag = nullptr;

inline bool interruptRequested() noexcept
{
    return interruptFlag != nullptr && interruptFlag->load(std::memory_order_relaxed);
}

struct WorkInterrupted : std::exception
{
    const char* what() const noexcept override { return "work interrupted"; }
};

// Floats cleared or copied between two checks of the interruption flag: 64 KiB.
constexpr std::size_t interruptChunk = 16384;

// Floats on a 64-byte boundary (wide enough for any vector width), zeroed on
// allocation so that every page is touched before real-time use. Storage is kept
// and reused while it is large enough: a convolver loaded again into memory it
// already touched pays no page faults.
class AlignedBuffer
{
public:
    static constexpr std::size_t alignment = 64;

    // Makes room for at least `count` floats without changing the size.
    void reserve(std::size_t count)
    {
        if (count <= capacity)
            return;
        storage.reset(static_cast<float*>(::operator new[](count * sizeof(float), std::align_val_t { alignment })));
        capacity = count;
        length = 0;
        for (std::size_t from = 0; from < count; from += interruptChunk)
        {
            if (interruptRequested())
            {
                storage.reset();
                capacity = 0;
                throw WorkInterrupted();
            }
            for (std::size_t i = from; i < std::min(count, from + interruptChunk); ++i)
                storage[i] = 0.0f;
        }
    }

    // `count` zeroed floats, in the storage already held when it is large enough.
    void allocate(std::size_t count)
    {
        if (count > capacity)
            reserve(count); // fresh storage comes zeroed
        else
            for (std::size_t from = 0; from < count; from += interruptChunk)
            {
                if (interruptRequested())
                {
                    length = 0;
                    throw WorkInterrupted();
                }
                for (std::size_t i = from; i < std::min(count, from + interruptChunk); ++i)
                    storage[i] = 0.0f;
            }
        length = count;
    }

    float* data() noexcept { return storage.get(); }
    const float* data() const noexcept { return storage.get(); }
    std::size_t size() const noexcept { return length; }
    std::size_t reserved() const noexcept { return capacity; }

private:
    struct Release
    {
        void operator()(float* p) const noexcept { ::operator delete[](p, std::align_val_t { alignment }); }
    };

    std::unique_ptr<float[], Release> storage;
    std::size_t length = 0;
    std::size_t capacity = 0;
};
} // namespace zqv::conv
