#pragma once

#include <juce_graphics/juce_graphics.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zqv::artwork
{
// One embedded picture: its encoded bytes (null or empty when the resource is missing).
struct EncodedPicture
{
    const void* data = nullptr;
    std::size_t size = 0;
};

// Decodes one picture to exactly the pixels juce::ImageFileFormat::loadFrom gives;
// an invalid image when the bytes are missing or do not decode.
juce::Image decode(const void* data, std::size_t size);

// Decodes all pictures on every core (up to one thread a picture) and returns when
// the last one is done: one image per picture, in order. 8-bit RGBA PNGs (all of the
// panel artwork) are read straight into one shared block of memory, whose pages are
// made present in one go and which goes away with the last image that uses it;
// anything else goes through the framework's loader. Same pixels as decode().
std::vector<juce::Image> decodeAll(const std::vector<EncodedPicture>& pictures);

// How many threads decodeAll uses, the calling one included.
int decodingThreads();

class PixelBlock;

// Decodes pictures of one size one at a time into memory made ready beforehand.
// The first write to fresh memory can cost as much as decoding into it (some
// virtual machines fault on every page's first write), so keepReady() prepares
// blocks for the next pictures while nothing waits, and decode() takes the next
// place. A picture of another size or kind, or one that comes while nothing is
// ready, is decoded as decodeAll() decodes it. Not thread-safe: its owner locks.
class ReadyMemory
{
public:
    ReadyMemory(std::uint32_t width, std::uint32_t height, std::size_t picturesPerBlock);
    ~ReadyMemory();

    // Makes memory ready for at least this many pictures.
    void keepReady(std::size_t pictures);
    juce::Image decode(const EncodedPicture& picture);

    std::size_t picturesReady() const noexcept;
    std::size_t bytesReady() const noexcept;

private:
    struct Spare
    {
        juce::ReferenceCountedObjectPtr<PixelBlock> block;
        std::size_t used;
    };

    const std::uint32_t pictureWidth, pictureHeight;
    const std::size_t pictureBytes, blockPictures;
    std::vector<Spare> spares; // the first one is taken from first

    JUCE_DECLARE_NON_COPYABLE(ReadyMemory)
};
} // namespace zqv::artwork
