#pragma once

#include "editor/PanelAssets.h"
#include "editor/PanelLayout.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

// Draws the panel's controls from the filmstrips and holds this window's share of
// the artwork, which decodes each picture the first time a window draws it. A
// PanelSlider is drawn from its own strip; any other slider from the grey knob strip.
class ArtworkLookAndFeel : public juce::LookAndFeel_V4
{
public:
    ArtworkLookAndFeel();
    ~ArtworkLookAndFeel() override;

    void drawRotarySlider(juce::Graphics& g, int x, int y, int width, int height,
                          float sliderPos, float startAngle, float endAngle,
                          juce::Slider& slider) override;

    // One filmstrip frame, scaled to the strip's art size inside bounds and
    // lightened by a faint white fill of its alpha mask.
    static void drawFrame(juce::Graphics& g, const juce::Image& frame,
                          juce::Rectangle<float> bounds, const zqv::panel::StripPlacement& placement);

    // The frame a slider draws at a position of 0..1 along its travel.
    static PanelAssets::Frame frameAt(const juce::Slider& slider, float sliderPos);
    // The frame a slider draws now.
    static PanelAssets::Frame frameShownBy(juce::Slider& slider);

    // Decodes, side by side, the panel and the frames these sliders show.
    void prepareToShow(const std::vector<juce::Slider*>& sliders);

    // The window's sign that it will take the file dragged over it.
    static void drawFileDropHighlight(juce::Graphics& g, juce::Rectangle<int> window);

    // Alerts the window raises are drawn in the panel's colours too.
    juce::AlertWindow* createAlertWindow(const juce::String& title, const juce::String& message,
                                         const juce::String& button1, const juce::String& button2,
                                         const juce::String& button3, juce::MessageBoxIconType iconType,
                                         int numButtons, juce::Component* associatedComponent) override;
    // Closes the alerts still open: they are drawn with this look and placed by the window.
    void closeAlerts();

    PanelAssets& getAssets() noexcept;

private:
    juce::SharedResourcePointer<PanelAssets> panelAssets;
    std::vector<juce::Component::SafePointer<juce::AlertWindow>> alerts;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ArtworkLookAndFeel)
};
