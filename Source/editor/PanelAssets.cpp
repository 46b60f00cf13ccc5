#include "editor/PanelAssets.h"

#include "BinaryData.h"

namespace
{
int timesDecoded = 0;
const PanelAssets* shared = nullptr;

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
{
    // All 273 pictures in one go, on every core; they are complete on return.
    auto images = zqv::artwork::decodeAll(encodedPictures());
    auto next = images.begin();
    panel = *next++;
    for (size_t i = 0; i < 128; ++i)
    {
        knobFrames[i] = *next++;
        tealFrames[i] = *next++;
    }
    for (auto& frame : selectorFrames)
        frame = *next++;

    ++timesDecoded;
    shared = this;
}

PanelAssets::~PanelAssets()
{
    if (shared == this)
        shared = nullptr;
}

const juce::Image& PanelAssets::frame(zqv::panel::Strip strip, std::size_t index) const noexcept
{
    switch (strip)
    {
        case zqv::panel::Strip::teal:
            return tealFrames[index];
        case zqv::panel::Strip::selector:
            return selectorFrames[index];
        case zqv::panel::Strip::knob:
            break;
    }
    return knobFrames[index];
}

std::vector<zqv::artwork::EncodedPicture> PanelAssets::encodedPictures()
{
    std::vector<zqv::artwork::EncodedPicture> pictures;
    pictures.reserve(1 + 128 * 2 + zqv::panel::selectorFrameNumbers.size());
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
    return timesDecoded;
}

std::size_t PanelAssets::sharedMemoryBytes()
{
    if (shared == nullptr)
        return 0;

    auto total = bytesOf(shared->panel);
    for (const auto& frame : shared->knobFrames)
        total += bytesOf(frame);
    for (const auto& frame : shared->tealFrames)
        total += bytesOf(frame);
    for (const auto& frame : shared->selectorFrames)
        total += bytesOf(frame);
    return total;
}
