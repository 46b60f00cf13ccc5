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
// machines: tens of milliseconds for a large convolver. A thread that may have to
// give up such a reservation points this at a flag; once the flag is set, a
// reservation in progress stops within a chunk, keeps nothing and throws
// ReservationCancelled.
inline thread_local const std::atomic<bool>* reservationCancel = nullptr;

struct ReservationCancelled : std::exception
{
    const char* what() const noexcept override { return "reservation cancelled"; }
};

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
        constexpr std::size_t chunk = 16384; // 64 KiB
        for (std::size_t from = 0; from < count; from += chunk)
        {
            if (reservationCancel != nullptr && reservationCancel->load(std::memory_order_relaxed))
            {
                storage.reset();
                capacity = 0;
                throw ReservationCancelled();
            }
            for (std::size_t i = from; i < std::min(count, from + chunk); ++i)
                storage[i] = 0.0f;
        }
    }

    // `count` zeroed floats, in the storage already held when it is large enough.
    void allocate(std::size_t count)
    {
        if (count > capacity)
            reserve(count); // fresh storage comes zeroed
        else
            for (std::size_t i = 0; i < count; ++i)
                storage[i] = 0.0f;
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
