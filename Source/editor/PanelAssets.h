#pragma once

#include "editor/ArtworkDecoder.h"
#include "editor/PanelLayout.h"

#include <juce_graphics/juce_graphics.h>

#include <array>
#include <cstddef>
#include <mutex>
#include <vector>

// The panel picture and the three filmstrips. The embedded compressed pictures stay
// as they are; a picture is decoded the first time a window needs it and kept until
// the last window closes. Windows share one instance through
// juce::SharedResourcePointer, which frees it with the last one. The windows ask on
// the message thread; a lock keeps the cache whole should two windows ever ask from
// two threads at once. While the message thread is idle, memory for the next few
// frames is made ready, so that a frame decoded during a drag costs no page faults.
class PanelAssets
{
public:
    // One frame of a strip: 0..127 for the knob strips, slot 0..15 for the selector.
    struct Frame
    {
        zqv::panel::Strip strip;
        std::size_t index;
    };

    PanelAssets();
    ~PanelAssets();

    // The panel picture and a frame, decoded on first use; an invalid image for a
    // frame outside its strip or a picture that does not decode.
    juce::Image panel();
    juce::Image frame(Frame frame);

    // Decodes side by side whatever of the panel and these frames is not decoded yet:
    // what a window about to open shows.
    void prepare(const std::vector<Frame>& frames);

    bool isPanelDecoded();
    bool isDecoded(Frame frame);

    // The embedded pictures in catalogue order: the panel, then knob and teal frame i
    // alternating, then the selector slots.
    static std::vector<zqv::artwork::EncodedPicture> encodedPictures();
    static constexpr std::size_t pictureCount = 1 + 2 * 128 + zqv::panel::selectorFrameNumbers.size();
    // Catalogue name of a filmstrip frame: prefix + five-digit index + "_png".
    static juce::String frameResourceName(const juce::String& prefix, int index);
    // How many pictures have been decoded in this process.
    static int decodeCount() noexcept;
    // Bytes of pixel memory held by the shared artwork, decoded or made ready; 0 when
    // no window holds it.
    static std::size_t sharedMemoryBytes();

    // How many frames' memory is kept ready, and how many frames one block holds.
    static constexpr std::size_t framesReady = 2;
    static constexpr std::size_t framesPerBlock = 8;

private:
    // Tops the ready frame memory up on the message thread, after what asked for it.
    class KeepFramesReady : public juce::AsyncUpdater
    {
    public:
        explicit KeepFramesReady(PanelAssets& assets) : owner(assets) {}
        void handleAsyncUpdate() override { owner.keepFramesReady(); }

    private:
        PanelAssets& owner;
    };

    juce::Image picture(std::size_t slot);
    void decodeLocked(const std::vector<std::size_t>& slots);
    void keepFramesReady();

    const std::vector<zqv::artwork::EncodedPicture> encoded;
    std::mutex lock; // guards the members below it
    std::array<juce::Image, pictureCount> decoded;
    std::array<bool, pictureCount> tried {}; // a picture that fails is not tried again
    zqv::artwork::ReadyMemory frameMemory { zqv::panel::frameSide, zqv::panel::frameSide, framesPerBlock };
    KeepFramesReady readyAhead { *this }; // last: cancelled before the rest goes

    JUCE_DECLARE_NON_COPYABLE(PanelAssets)
};
