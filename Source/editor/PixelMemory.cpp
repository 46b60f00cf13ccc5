#include "editor/PixelMemory.h"

#include <cstring>

#if JUCE_LINUX
#include <sys/mman.h>
#endif

namespace zqv::artwork
{
PixelBlock::PixelBlock(std::size_t bytes)
    : size(bytes)
{
#if JUCE_LINUX
    constexpr std::size_t hugePage = std::size_t { 2 } << 20;
    const bool useHugePages = bytes >= hugePage;
    mappedBytes = useHugePages ? bytes + hugePage : bytes;
    auto* mapping = mmap(nullptr, mappedBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping != MAP_FAILED)
    {
        mapped = mapping;
        auto start = reinterpret_cast<std::uintptr_t>(mapping);
        if (useHugePages)
            start = (start + hugePage - 1) & ~std::uintptr_t { hugePage - 1 };
        data = reinterpret_cast<std::uint8_t*>(start);
        // Only advice: without huge pages, or on older kernels, the block still works.
#ifdef MADV_HUGEPAGE
        if (useHugePages)
            madvise(data, bytes, MADV_HUGEPAGE);
#endif
#ifdef MADV_POPULATE_WRITE
        madvise(data, bytes, MADV_POPULATE_WRITE); // one call instead of a fault per page
#endif
        return;
    }
#endif
    heap.malloc(bytes);
    data = heap.get();
}

PixelBlock::~PixelBlock()
{
#if JUCE_LINUX
    if (mapped != nullptr)
        munmap(mapped, mappedBytes);
#endif
}

void PixelBlock::touchEveryPage() noexcept
{
    if (data == nullptr)
        return;
    for (std::size_t offset = 0; offset < size; offset += 4096)
        static_cast<volatile std::uint8_t*>(data)[offset] = 0;
}

namespace
{
// A software ARGB image whose pixels live in a shared block, drawn and copied
// exactly like the framework's own software images.
class BlockPixelData : public juce::ImagePixelData
{
public:
    BlockPixelData(PixelBlock::Ptr owner, std::uint8_t* firstPixel, int w, int h)
        : juce::ImagePixelData(juce::Image::ARGB, w, h),
          block(std::move(owner)),
          pixels(firstPixel)
    {
    }

    std::unique_ptr<juce::LowLevelGraphicsContext> createLowLevelContext() override
    {
        sendDataChangeMessage();
        return std::make_unique<juce::LowLevelGraphicsSoftwareRenderer>(juce::Image(*this));
    }

    void initialiseBitmapData(juce::Image::BitmapData& bitmap, int x, int y,
                              juce::Image::BitmapData::ReadWriteMode mode) override
    {
        const auto offset = static_cast<std::size_t>(x) * 4 + static_cast<std::size_t>(y) * lineStride();
        bitmap.data = pixels + offset;
        bitmap.size = static_cast<std::size_t>(height) * lineStride() - offset;
        bitmap.pixelFormat = pixelFormat;
        bitmap.lineStride = static_cast<int>(lineStride());
        bitmap.pixelStride = 4;

        if (mode != juce::Image::BitmapData::readOnly)
            sendDataChangeMessage();
    }

    Ptr clone() override
    {
        juce::Image copy(juce::Image::ARGB, width, height, false, juce::SoftwareImageType());
        const juce::Image::BitmapData destination(copy, juce::Image::BitmapData::writeOnly);
        for (int y = 0; y < height; ++y)
            std::memcpy(destination.getLinePointer(y), pixels + static_cast<std::size_t>(y) * lineStride(), lineStride());
        return Ptr(copy.getPixelData());
    }

    std::unique_ptr<juce::ImageType> createType() const override
    {
        return std::make_unique<juce::SoftwareImageType>();
    }

private:
    std::size_t lineStride() const noexcept { return static_cast<std::size_t>(width) * 4; }

    PixelBlock::Ptr block;
    std::uint8_t* pixels;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(BlockPixelData)
};
} // namespace

juce::Image imageInBlock(PixelBlock::Ptr block, std::uint8_t* firstPixel, int width, int height)
{
    return juce::Image(juce::ImagePixelData::Ptr(new BlockPixelData(std::move(block), firstPixel, width, height)));
}
} // namespace zqv::artwork
