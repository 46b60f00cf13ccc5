#include "editor/PanelAssets.h"

#include "BinaryData.h"

#include <algorithm>
#include <atomic>
#include <new>

namespace
{
using zqv::panel::Strip;

std::atomic<int> picturesDecoded { 0 };

// The instance the open windows share, for sharedMemoryBytes().
std::mutex sharedLock;
PanelAssets* shared = nullptr;

constexpr std::size_t panelSlot = 0;
constexpr std::size_t noSlot = PanelAssets::pictureCount;

// Where a frame sits in encodedPictures(); noSlot outside its strip.
std::size_t slotOf(PanelAssets::Frame frame) noexcept
{
    switch (frame.strip)
    {
        case Strip::knob:
            return frame.index < 128 ? 1 + 2 * frame.index : noSlot;
        case Strip::teal:
            return frame.index < 128 ? 2 + 2 * frame.index : noSlot;
        case Strip::selector:
            return frame.index < zqv::panel::selectorFrameNumbers.size() ? 1 + 2 * 128 + frame.index : noSlot;
    }
    return noSlot;
}

// The embedded bytes of a frame; none when the name is unknown.
zqv::artwork::EncodedPicture framePicture(const juce::String& prefix, int index)
{
    const auto name = PanelAssets::frameResourceName(prefix, index);
    int size = 0;
    const auto* data = BinaryData::getNamedResource(name.toRawUTF8(), size);
    if (data == nullptr || size <= 0)
        return {};
    return { data, static_cast<size_t>(size) };
}

std::size_t bytesOf(const juce::Image& image)
{
    if (! image.isValid())
        return 0;
    const juce::Image::BitmapData data(image, juce::Image::BitmapData::readOnly);
    return static_cast<std::size_t>(data.lineStride) * static_cast<std::size_t>(data.height);
}
} // namespace

PanelAssets::PanelAssets()
    : encoded(encodedPictures())
{
    const std::scoped_lock registration(sharedLock);
    shared = this;
}

PanelAssets::~PanelAssets()
{
    const std::scoped_lock registration(sharedLock);
    if (shared == this)
        shared = nullptr;
}

juce::Image PanelAssets::panel()
{
    return picture(panelSlot);
}

juce::Image PanelAssets::frame(Frame frame)
{
    return picture(slotOf(frame));
}

juce::Image PanelAssets::picture(std::size_t slot)
{
    if (slot >= pictureCount)
        return {};
    const std::scoped_lock guard(lock);
    if (! tried[slot])
        decodeLocked({ slot });
    return decoded[slot];
}

void PanelAssets::prepare(const std::vector<Frame>& frames)
{
    const std::scoped_lock guard(lock);
    std::vector<std::size_t> slots;
    auto add = [&](std::size_t slot)
    {
        if (slot < pictureCount && ! tried[slot] && std::find(slots.begin(), slots.end(), slot) == slots.end())
            slots.push_back(slot);
    };
    add(panelSlot);
    for (const auto& frame : frames)
        add(slotOf(frame));
    decodeLocked(slots);
}

void PanelAssets::decodeLocked(const std::vector<std::size_t>& slots)
{
    if (slots.empty())
        return;

    // Several side by side in one block; one alone into memory made ready for it.
    try
    {
        if (slots.size() == 1)
        {
            decoded[slots.front()] = frameMemory.decode(encoded[slots.front()]);
        }
        else
        {
            std::vector<zqv::artwork::EncodedPicture> pictures;
            pictures.reserve(slots.size());
            for (auto slot : slots)
                pictures.push_back(encoded[slot]);
            auto images = zqv::artwork::decodeAll(pictures);
            for (std::size_t i = 0; i < slots.size(); ++i)
                decoded[slots[i]] = std::move(images[i]);
        }
    }
    catch (const std::bad_alloc&) // nothing is drawn from these now; they are tried again
    {
        return;
    }

    for (auto slot : slots)
        tried[slot] = true;
    picturesDecoded += static_cast<int>(slots.size());
    readyAhead.triggerAsyncUpdate();
}

void PanelAssets::keepFramesReady()
{
    const std::scoped_lock guard(lock);
    try
    {
        frameMemory.keepReady(framesReady);
    }
    catch (const std::bad_alloc&) // frames are then decoded into fresh memory
    {
    }
}

bool PanelAssets::isPanelDecoded()
{
    const std::scoped_lock guard(lock);
    return tried[panelSlot];
}

bool PanelAssets::isDecoded(Frame frame)
{
    const auto slot = slotOf(frame);
    const std::scoped_lock guard(lock);
    return slot < pictureCount && tried[slot];
}

std::vector<zqv::artwork::EncodedPicture> PanelAssets::encodedPictures()
{
    std::vector<zqv::artwork::EncodedPicture> pictures;
    pictures.reserve(pictureCount);
    pictures.push_back({ BinaryData::panel_png, static_cast<size_t>(BinaryData::panel_pngSize) });
    for (int i = 0; i < 128; ++i)
    {
        pictures.push_back(framePicture("knob_", i));
        pictures.push_back(framePicture("teal_", i));
    }
    for (auto number : zqv::panel::selectorFrameNumbers)
        pictures.push_back(framePicture("selector_", number));
    return pictures;
}

juce::String PanelAssets::frameResourceName(const juce::String& prefix, int index)
{
    auto digits = juce::String(index);
    if (digits.length() < 5)
        digits = juce::String::repeatedString("0", 5 - digits.length()) + digits;
    return prefix + digits + "_png";
}

int PanelAssets::decodeCount() noexcept
{
    return picturesDecoded.load();
}

std::size_t PanelAssets::sharedMemoryBytes()
{
    const std::scoped_lock registration(sharedLock);
    if (shared == nullptr)
        return 0;

    const std::scoped_lock guard(shared->lock);
    auto total = shared->frameMemory.bytesReady();
    for (const auto& image : shared->decoded)
        total += bytesOf(image);
    return total;
}
