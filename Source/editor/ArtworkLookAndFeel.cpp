#include "editor/ArtworkLookAndFeel.h"

#include "editor/PanelControls.h"

#include <algorithm>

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

    setColour(juce::AlertWindow::backgroundColourId, juce::Colour(0xFF26282A));
    setColour(juce::AlertWindow::textColourId, juce::Colour(0xFFFFFFFF));
    setColour(juce::AlertWindow::outlineColourId, juce::Colour(zqv::panel::dropOutlineColour));
    setColour(juce::TextButton::buttonColourId, juce::Colour(0xFF3A3D3F));
    setColour(juce::TextButton::textColourOffId, juce::Colour(0xFFFFFFFF));
}

ArtworkLookAndFeel::~ArtworkLookAndFeel()
{
    closeAlerts();
}

juce::AlertWindow* ArtworkLookAndFeel::createAlertWindow(const juce::String& title, const juce::String& message,
                                                         const juce::String& button1, const juce::String& button2,
                                                         const juce::String& button3, juce::MessageBoxIconType iconType,
                                                         int numButtons, juce::Component* associatedComponent)
{
    auto* alert = juce::LookAndFeel_V4::createAlertWindow(title, message, button1, button2, button3, iconType,
                                                          numButtons, associatedComponent);
    alert->setLookAndFeel(this);
    const auto closed = [](const juce::Component::SafePointer<juce::AlertWindow>& a)
    { return a == nullptr; };
    alerts.erase(std::remove_if(alerts.begin(), alerts.end(), closed), alerts.end());
    alerts.emplace_back(alert);
    return alert;
}

void ArtworkLookAndFeel::closeAlerts()
{
    for (auto& alert : alerts)
        delete alert.getComponent();
    alerts.clear();
}

void ArtworkLookAndFeel::drawFileDropHighlight(juce::Graphics& g, juce::Rectangle<int> window)
{
    const auto width = static_cast<float>(window.getWidth());
    const auto line = width * zqv::panel::dropOutlineWidthFraction;
    const auto corner = width * zqv::panel::dropCornerFraction;
    const auto area = window.toFloat().reduced(line * 0.5f);
    g.setColour(juce::Colour(zqv::panel::dropWashColour));
    g.fillRoundedRectangle(area, corner);
    g.setColour(juce::Colour(zqv::panel::dropOutlineColour));
    g.drawRoundedRectangle(area, corner, line);
}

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
