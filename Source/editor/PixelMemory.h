#pragma once

// The pixel memory of the artwork: blocks shared by many pictures, made present in
// one go, and images that draw from a place in such a block.
#include <juce_graphics/juce_graphics.h>

#include <cstddef>
#include <cstdint>

namespace zqv::artwork
{
// Pixel memory for one or many pictures. On Linux it is a mapping whose pages are
// made present in one call, on huge pages from one huge page's worth up: on some
// virtual machines a page fault costs more than decoding the pixels written to it.
class PixelBlock : public juce::ReferenceCountedObject
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<PixelBlock>;

    explicit PixelBlock(std::size_t bytes);
    ~PixelBlock() override;

    // Writes every page once. Where the machine still faults on a page's first write
    // from the program (made present or not), this moves that cost to now.
    void touchEveryPage() noexcept;

    std::uint8_t* data = nullptr; // null when no memory was to be had
    const std::size_t size;

private:
    void* mapped = nullptr;
    std::size_t mappedBytes = 0;
    juce::HeapBlock<std::uint8_t> heap;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(PixelBlock)
};

// A software ARGB image of width × height whose premultiplied pixels start at
// `firstPixel` inside `block` (rows of width × 4 bytes), drawn and copied exactly
// like the framework's own software images; it keeps the block alive.
juce::Image imageInBlock(PixelBlock::Ptr block, std::uint8_t* firstPixel, int width, int height);
} // namespace zqv::artwork
