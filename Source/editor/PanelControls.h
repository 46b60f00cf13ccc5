#pragma once

#include "editor/PanelLayout.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

// A knob of the panel: drawn from its filmstrip, and its keyboard steps and
// screen-reader changes reach the host as whole gestures, or join the mouse drag
// that is already running.
class PanelSlider : public juce::Slider
{
public:
    explicit PanelSlider(zqv::panel::Strip stripToDrawFrom);

    bool keyPressed(const juce::KeyPress& key) override;
    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override;
    void startedDragging() override { dragging = true; }
    void stoppedDragging() override { dragging = false; }

    // Sets a value as its own gesture unless a drag of this control is running.
    void setValueAsGesture(double newValue);
    // What a screen reader reads as the control's value.
    virtual juce::String getAccessibleValueText() { return getTextFromValue(getValue()); }

    bool isDragging() const noexcept { return dragging; }
    zqv::panel::Strip getStrip() const noexcept { return strip; }

private:
    class Value;

    const zqv::panel::Strip strip;
    bool dragging = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(PanelSlider)
};

// The sixteen-position reverb-type selector: every position owns an equal sector
// of a full turn, and stepping or dragging past either end wraps around.
class IRSelector : public PanelSlider
{
public:
    IRSelector() : PanelSlider(zqv::panel::Strip::selector) {}

    bool keyPressed(const juce::KeyPress& key) override;
    double proportionOfLengthToValue(double proportion) override { return proportion * 16.0 - 0.5; }
    double valueToProportionOfLength(double value) override { return (value + 0.5) * 0.0625; }

    // While the user's own room is heard the selector is dimmed, its tooltip
    // describes the room and a screen reader reads the room as its value; an empty
    // description is the built-in rooms again.
    void showUserRoom(const juce::String& description);
    bool isShowingUserRoom() const noexcept { return userRoom.isNotEmpty(); }
    juce::String getAccessibleValueText() override;

private:
    juce::String userRoom;
};

namespace zqv::panel
{
// Knob filmstrip frame (0..127) for a slider position of 0..1: 128 steps over the
// lower half of the travel and 126 over the upper, halves rounded to even.
int knobFrameIndex(float sliderPos);
// Selector position 0..15 of a slider value.
int selectorPosition(double value);
} // namespace zqv::panel
