#pragma once

#include <juce_graphics/juce_graphics.h>

#include <cstddef>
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
} // namespace zqv::artwork
