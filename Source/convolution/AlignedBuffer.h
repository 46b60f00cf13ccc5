#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace zqv::conv
{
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
        for (std::size_t i = 0; i < count; ++i)
            storage[i] = 0.0f;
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
