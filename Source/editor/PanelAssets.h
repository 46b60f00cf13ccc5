#pragma once

#include "editor/ArtworkDecoder.h"
#include "editor/PanelLayout.h"

#include <juce_graphics/juce_graphics.h>

#include <array>
#include <cstddef>
#include <vector>

// The panel picture and the three filmstrips, decoded from the embedded catalogue.
// Windows share one instance through juce::SharedResourcePointer: the first window
// decodes it, the last one to close frees it. Message thread only.
class PanelAssets
{
public:
    PanelAssets();
    ~PanelAssets();

    // Frame `index` of a strip: 0..127 for the knob strips, slot 0..15 for the selector.
    const juce::Image& frame(zqv::panel::Strip strip, std::size_t index) const noexcept;

    juce::Image panel;
    std::array<juce::Image, 128> knobFrames;
    std::array<juce::Image, 128> tealFrames;
    std::array<juce::Image, zqv::panel::selectorFrameNumbers.size()> selectorFrames;

    // The 273 embedded pictures in the order they are decoded: the panel, then knob
    // and teal frame i alternating, then the selector slots.
    static std::vector<zqv::artwork::EncodedPicture> encodedPictures();
    // Catalogue name of a filmstrip frame: prefix + five-digit index + "_png".
    static juce::String frameResourceName(const juce::String& prefix, int index);
    // How many times the artwork has been decoded in this process.
    static int decodeCount() noexcept;
    // Bytes of pixel data held by the shared artwork; 0 when no window holds it.
    static std::size_t sharedMemoryBytes();

private:
    JUCE_DECLARE_NON_COPYABLE(PanelAssets)
};
