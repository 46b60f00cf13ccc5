#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace zqv::conv
{
// Floats on a 64-byte boundary (wide enough for any vector width), zeroed on
// allocation so that every page is touched before real-time use.
class AlignedBuffer
{
public:
    static constexpr std::size_t alignment = 64;

    void allocate(std::size_t count)
    {
        storage.reset(count == 0 ? nullptr : static_cast<float*>(::operator new[](count * sizeof(float), std::align_val_t { alignment })));
        length = count;
        for (std::size_t i = 0; i < count; ++i)
            storage[i] = 0.0f;
    }

    float* data() noexcept { return storage.get(); }
    const float* data() const noexcept { return storage.get(); }
    std::size_t size() const noexcept { return length; }

private:
    struct Release
    {
        void operator()(float* p) const noexcept { ::operator delete[](p, std::align_val_t { alignment }); }
    };

    std::unique_ptr<float[], Release> storage;
    std::size_t length = 0;
};
} // namespace zqv::conv
