#pragma once

// PNG decoding for the artwork: straight through the system's libpng where the
// framework uses it too, else through the framework's loader.
#include "editor/ArtworkDecoder.h"

#include <cstddef>
#include <cstdint>

namespace zqv::artwork
{
struct BlockSize
{
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    std::size_t bytes() const noexcept { return std::size_t { width } * height * 4; }
};

// Whether the framework's loader would take these bytes for a PNG.
bool isPng(const EncodedPicture& picture) noexcept;

// The size of a non-interlaced 8-bit RGBA PNG, read from its header: such pictures
// (all of the artwork) go into a shared block. Zero for anything else.
BlockSize blockSizeOf(const EncodedPicture& picture) noexcept;

// What the framework's loaders record on every image they make.
void markAsDecoded(juce::Image& image);

// The same pixels as juce::ImageFileFormat::loadFrom; an invalid image on any error.
juce::Image decodePng(const EncodedPicture& picture);

// Reads an 8-bit RGBA picture of `size` into its place in a block (rows of
// width × 4 bytes); false when it is not such a picture or does not decode.
bool decodeIntoBlock(const EncodedPicture& picture, BlockSize size, std::uint8_t* pixels);
} // namespace zqv::artwork
