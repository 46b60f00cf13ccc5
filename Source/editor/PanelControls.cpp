#include "editor/PanelControls.h"

#include <algorithm>
#include <cmath>

namespace
{
bool isArrowKey(const juce::KeyPress& key)
{
    return key.isKeyCode(juce::KeyPress::upKey) || key.isKeyCode(juce::KeyPress::downKey)
        || key.isKeyCode(juce::KeyPress::leftKey) || key.isKeyCode(juce::KeyPress::rightKey);
}

// Round to nearest, halves to even (the default floating-point rounding mode).
int clampedNearest(double v, int lowest, int highest)
{
    if (! (v >= lowest)) // NaN lands here too
        return lowest;
    if (v >= highest)
        return highest;
    return juce::jlimit(lowest, highest, static_cast<int>(std::nearbyint(v)));
}
} // namespace

//==============================================================================
class PanelSlider::Value : public juce::AccessibilityValueInterface
{
public:
    explicit Value(PanelSlider& s) : slider(s) {}

    bool isReadOnly() const override { return false; }
    double getCurrentValue() const override { return slider.getValue(); }
    juce::String getCurrentValueAsString() const override { return slider.getAccessibleValueText(); }
    void setValue(double newValue) override { slider.setValueAsGesture(newValue); }
    void setValueAsString(const juce::String& text) override { setValue(slider.getValueFromText(text)); }
    AccessibleValueRange getRange() const override
    {
        const auto range = slider.getRange();
        const auto interval = slider.getInterval();
        const auto step = interval > 0.0
            ? interval
            : 0.01 * (std::max(range.getEnd(), range.getStart()) - range.getStart());
        return { { range.getStart(), range.getEnd() }, step };
    }

private:
    PanelSlider& slider;
};

PanelSlider::PanelSlider(zqv::panel::Strip stripToDrawFrom)
    : juce::Slider(juce::Slider::RotaryVerticalDrag, juce::Slider::NoTextBox),
      strip(stripToDrawFrom)
{
}

bool PanelSlider::keyPressed(const juce::KeyPress& key)
{
    if (key.getModifiers().isAnyModifierKeyDown() || ! isArrowKey(key) || dragging)
        return juce::Slider::keyPressed(key);

    ScopedDragNotification gesture(*this);
    return juce::Slider::keyPressed(key);
}

std::unique_ptr<juce::AccessibilityHandler> PanelSlider::createAccessibilityHandler()
{
    return std::make_unique<juce::AccessibilityHandler>(
        *this, juce::AccessibilityRole::slider, juce::AccessibilityActions {},
        juce::AccessibilityHandler::Interfaces { std::make_unique<Value>(*this) });
}

void PanelSlider::setValueAsGesture(double newValue)
{
    if (dragging)
    {
        setValue(newValue, juce::sendNotificationSync);
        return;
    }
    ScopedDragNotification gesture(*this);
    setValue(newValue, juce::sendNotificationSync);
}

//==============================================================================
bool IRSelector::keyPressed(const juce::KeyPress& key)
{
    if (key.getModifiers().isAnyModifierKeyDown())
        return PanelSlider::keyPressed(key);

    int step = 0;
    if (key.isKeyCode(juce::KeyPress::upKey) || key.isKeyCode(juce::KeyPress::rightKey))
        step = 1;
    else if (key.isKeyCode(juce::KeyPress::downKey) || key.isKeyCode(juce::KeyPress::leftKey))
        step = -1;
    else
        return PanelSlider::keyPressed(key);

    const auto position = (zqv::panel::selectorPosition(getValue()) + step + 16) % 16;
    setValueAsGesture(position);
    return true;
}

void IRSelector::showUserRoom(const juce::String& description)
{
    if (description == userRoom)
        return;
    userRoom = description;
    setAlpha(isShowingUserRoom() ? zqv::panel::userRoomSelectorOpacity : 1.0f);
    setTooltip(description);
    if (auto* handler = getAccessibilityHandler())
        handler->notifyAccessibilityEvent(juce::AccessibilityEvent::valueChanged);
}

juce::String IRSelector::getAccessibleValueText()
{
    if (isShowingUserRoom())
        return "User room: " + userRoom;
    return PanelSlider::getAccessibleValueText();
}

//==============================================================================
namespace zqv::panel
{
int knobFrameIndex(float sliderPos)
{
    const float f = sliderPos <= 0.5f ? 128.0f * sliderPos : 64.0f + 126.0f * (sliderPos - 0.5f);
    return clampedNearest(static_cast<double>(f), 0, 127);
}

int selectorPosition(double value)
{
    return clampedNearest(value, 0, 15);
}
} // namespace zqv::panel
