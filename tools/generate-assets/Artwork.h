#pragma once

#include <juce_graphics/juce_graphics.h>

#include <vector>

namespace assetgen
{
// One rendered picture and where it goes, relative to the repository root.
struct Picture
{
    juce::String path;
    juce::Image image;
};

// Knob and teal filmstrips, the sixteen selector frames, the panel, the two product
// pictures and docs/panel-preview.png. Throws std::runtime_error when a font is missing.
std::vector<Picture> renderArtwork();

// PNG with 8-bit RGBA pixels whatever the image's own format.
bool writeRgbaPng(const juce::Image& image, juce::OutputStream& out);

// Pointer angle of knob frame i in degrees, 0 = 12 o'clock, clockwise.
double knobFrameAngle(int frame) noexcept;
} // namespace assetgen
