#include "editor/ArtworkLookAndFeel.h"

#include "editor/PanelControls.h"

namespace
{
zqv::panel::Strip stripOf(const juce::Slider& slider)
{
    if (const auto* control = dynamic_cast<const PanelSlider*>(&slider))
        return control->getStrip();
    return zqv::panel::Strip::knob;
}
} // namespace

ArtworkLookAndFeel::ArtworkLookAndFeel()
{
    setColour(juce::PopupMenu::backgroundColourId, juce::Colour(0xFF26282A));
    setColour(juce::PopupMenu::textColourId, juce::Colour(0xFFFFFFFF));
}

ArtworkLookAndFeel::~ArtworkLookAndFeel() = default;

PanelAssets& ArtworkLookAndFeel::getAssets() noexcept
{
    return *panelAssets;
}

PanelAssets::Frame ArtworkLookAndFeel::frameAt(const juce::Slider& slider, float sliderPos)
{
    const auto strip = stripOf(slider);
    if (strip == zqv::panel::Strip::selector)
        return { strip, static_cast<std::size_t>(zqv::panel::selectorPosition(slider.getValue())) };
    return { strip, static_cast<std::size_t>(zqv::panel::knobFrameIndex(sliderPos)) };
}

PanelAssets::Frame ArtworkLookAndFeel::frameShownBy(juce::Slider& slider)
{
    // The position the slider hands drawRotarySlider.
    return frameAt(slider, static_cast<float>(slider.valueToProportionOfLength(slider.getValue())));
}

void ArtworkLookAndFeel::prepareToShow(const std::vector<juce::Slider*>& sliders)
{
    std::vector<PanelAssets::Frame> frames;
    frames.reserve(sliders.size());
    for (auto* slider : sliders)
        frames.push_back(frameShownBy(*slider));
    panelAssets->prepare(frames);
}

void ArtworkLookAndFeel::drawRotarySlider(juce::Graphics& g, int x, int y, int width, int height,
                                          float sliderPos, float, float, juce::Slider& slider)
{
    g.setImageResamplingQuality(juce::Graphics::highResamplingQuality);
    const juce::Graphics::ScopedSaveState saved(g); // keeps the selector's turn to this control

    const juce::Rectangle<float> bounds(static_cast<float>(x), static_cast<float>(y),
                                        static_cast<float>(width), static_cast<float>(height));
    const auto frame = frameAt(slider, sliderPos);

    if (frame.strip == zqv::panel::Strip::selector)
    {
        const auto radians = zqv::panel::selectorAngleTrims[frame.index] * 0.017453292f;
        g.addTransform(juce::AffineTransform::rotation(radians, bounds.getCentreX(), bounds.getCentreY()));
    }
    drawFrame(g, panelAssets->frame(frame), bounds, zqv::panel::placementOf(frame.strip));
}

void ArtworkLookAndFeel::drawFrame(juce::Graphics& g, const juce::Image& frame, juce::Rectangle<float> bounds,
                                   const zqv::panel::StripPlacement& placement)
{
    // The strips were rendered with the art covering artFraction of a 206/256 square.
    const float k = (0.8046875f / placement.artFraction) * 0.88f;
    const float w = bounds.getWidth() * k;
    const float h = bounds.getHeight() * k;
    const float x = bounds.getX() + (bounds.getWidth() - w) * 0.5f - placement.offset.x * w;
    const float y = bounds.getY() + (bounds.getHeight() - h) * 0.5f - placement.offset.y * h;
    const juce::Rectangle<float> area(x, y, w, h);

    if (frame.isValid())
        g.drawImage(frame, area, juce::RectanglePlacement::stretchToFit, false);

    g.setColour(juce::Colour(0x0BFFFFFF));
    if (frame.isValid())
        g.drawImage(frame, area, juce::RectanglePlacement::stretchToFit, true);
}
