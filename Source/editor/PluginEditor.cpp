#include "editor/PluginEditor.h"

#include "editor/ArtworkDecoder.h"
#include "BinaryData.h"
#include "plugin/Parameters.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

//==============================================================================
// Decoded once by the first window and shared until the last one closes.
class PanelAssets
{
public:
    PanelAssets()
    {
        // All 273 pictures in one go, on every core; they are complete on return.
        std::vector<zqv::artwork::EncodedPicture> pictures;
        pictures.reserve(1 + knobFrames.size() + tealFrames.size() + selectorFrames.size());
        pictures.push_back({ BinaryData::panel_png, static_cast<size_t>(BinaryData::panel_pngSize) });
        for (int i = 0; i < 128; ++i)
        {
            pictures.push_back(framePicture("knob_", i));
            pictures.push_back(framePicture("teal_", i));
        }
        for (auto number : selectorFrameNumbers)
            pictures.push_back(framePicture("selector_", number));

        auto images = zqv::artwork::decodeAll(pictures);
        auto next = images.begin();
        panel = *next++;
        for (size_t i = 0; i < 128; ++i)
        {
            knobFrames[i] = *next++;
            tealFrames[i] = *next++;
        }
        for (auto& frame : selectorFrames)
            frame = *next++;

        ++decodeCount;
        live = this;
    }

    ~PanelAssets()
    {
        if (live == this)
            live = nullptr;
    }

    // The embedded bytes of a frame; none when the name is unknown.
    static zqv::artwork::EncodedPicture framePicture(const juce::String& prefix, int index)
    {
        const auto name = PluginEditor::frameResourceName(prefix, index);
        int size = 0;
        const auto* data = BinaryData::getNamedResource(name.toRawUTF8(), size);
        if (data == nullptr || size <= 0)
            return {};
        return { data, static_cast<size_t>(size) };
    }

    // Slot k shows selector position k; only these sixteen frames were rendered.
    static constexpr std::array<int, 16> selectorFrameNumbers {
        48, 56, 64, 72, 80, 87, 95, 103, 111, 119, 0, 8, 16, 24, 32, 40
    };

    juce::Image panel;
    std::array<juce::Image, 128> knobFrames;
    std::array<juce::Image, 128> tealFrames;
    std::array<juce::Image, 16> selectorFrames;

    // Message thread only, like everything else here.
    static inline int decodeCount = 0;
    static inline const PanelAssets* live = nullptr;

    JUCE_DECLARE_NON_COPYABLE(PanelAssets)
};

namespace
{
// Where the panel picture sits on the design canvas the centres are measured on.
const juce::Rectangle<int> panelCrop { 200, 251, 1541, 559 };

struct ControlRow
{
    const char* id;
    const char* name;
};

const std::array<ControlRow, 9> controlRows { {
    { OrvexParameters::gainID, "Input" },
    { OrvexParameters::outputID, "Output" },
    { OrvexParameters::decayID, "Decay" },
    { OrvexParameters::mixID, "Mix" },
    { OrvexParameters::preDelayID, "Pre-delay" },
    { OrvexParameters::hpID, "High-pass" },
    { OrvexParameters::lpID, "Low-pass" },
    { OrvexParameters::saturationID, "Dirt" },
    { OrvexParameters::irChoiceID, "Reverb type" },
} };

const std::array<juce::Point<float>, 9> centres { {
    { 377.28f, 383.56f },
    { 634.51f, 383.66f },
    { 892.6f, 382.94f },
    { 1149.39f, 382.19f },
    { 377.98f, 645.09f },
    { 634.94f, 645.12f },
    { 892.4f, 645.49f },
    { 1148.36f, 645.72f },
    { 1504.16f, 521.13f },
} };

constexpr size_t selectorRow = 8;

const std::array<double, 4> sizeScales { 0.75, 1.0, 1.25, 1.5 };
constexpr double baseWidth = 900.0;
constexpr float controlSideFraction = 0.10255916f;

constexpr float rotaryStart = 3.6651914f; // 210 degrees
constexpr float knobRotaryEnd = 8.901179f; // 300 degrees of travel
constexpr float selectorRotaryEnd = 9.948377f; // a full turn

// Small per-position corrections of the selector artwork, in degrees clockwise.
const std::array<float, 16> selectorAngleTrims {
    -0.88413f, -1.2743f, -1.70459f, -2.04944f, -2.41629f, 0.1055f, -0.01918f, -0.24118f,
    -0.22905f, -0.17887f, -0.14655f, -0.03443f, -0.02881f, -0.10802f, -0.26178f, -0.5266f
};

struct StripConstants
{
    float artFraction;
    juce::Point<float> offset;
};

constexpr StripConstants knobStrip { 0.799f, { 0.002f, 0.0000845f } };
constexpr StripConstants tealStrip { 0.798f, { 0.002f, 0.00023620001f } };
constexpr StripConstants selectorStrip { 0.799f, { 0.0004554f, 0.0000888f } };

// Round to nearest, halves to even (the default floating-point rounding mode).
int nearest(double v)
{
    return static_cast<int>(std::nearbyint(v));
}

int clampedNearest(double v, int lowest, int highest)
{
    if (! (v >= lowest)) // NaN lands here too
        return lowest;
    if (v >= highest)
        return highest;
    return juce::jlimit(lowest, highest, nearest(v));
}

int positionOfIR(int irIndex)
{
    for (int k = 0; k < 16; ++k)
        if (zqv::controls::printedIRs[k] == irIndex)
            return k;
    return 16;
}

// Equal within the smallest normal float, or within epsilon times the larger
// magnitude; non-finite values only equal themselves.
bool approximatelyEqual(float a, float b)
{
    if (! (std::isfinite(a) && std::isfinite(b)))
        return a == b;
    const auto diff = std::abs(a - b);
    return diff <= std::numeric_limits<float>::min()
        || diff <= std::numeric_limits<float>::epsilon() * std::max(std::abs(a), std::abs(b));
}

bool isArrowKey(const juce::KeyPress& key)
{
    return key.isKeyCode(juce::KeyPress::upKey) || key.isKeyCode(juce::KeyPress::downKey)
        || key.isKeyCode(juce::KeyPress::leftKey) || key.isKeyCode(juce::KeyPress::rightKey);
}

//==============================================================================
// A knob whose keyboard steps and screen-reader changes reach the host as whole
// gestures, or join the mouse drag that is already running.
class PanelSlider : public juce::Slider
{
public:
    PanelSlider() : juce::Slider(juce::Slider::RotaryVerticalDrag, juce::Slider::NoTextBox) {}

    bool keyPressed(const juce::KeyPress& key) override
    {
        if (key.getModifiers().isAnyModifierKeyDown() || ! isArrowKey(key) || dragging)
            return juce::Slider::keyPressed(key);

        ScopedDragNotification gesture(*this);
        return juce::Slider::keyPressed(key);
    }

    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override
    {
        return std::make_unique<juce::AccessibilityHandler>(
            *this, juce::AccessibilityRole::slider, juce::AccessibilityActions {},
            juce::AccessibilityHandler::Interfaces { std::make_unique<Value>(*this) });
    }

    void startedDragging() override { dragging = true; }
    void stoppedDragging() override { dragging = false; }

    // Sets a value as its own gesture unless a drag of this control is running.
    void setValueAsGesture(double newValue)
    {
        if (dragging)
        {
            setValue(newValue, juce::sendNotificationSync);
            return;
        }
        ScopedDragNotification gesture(*this);
        setValue(newValue, juce::sendNotificationSync);
    }

    bool dragging = false;

private:
    class Value : public juce::AccessibilityValueInterface
    {
    public:
        explicit Value(PanelSlider& s) : slider(s) {}

        bool isReadOnly() const override { return false; }
        double getCurrentValue() const override { return slider.getValue(); }
        juce::String getCurrentValueAsString() const override
        {
            return slider.getTextFromValue(slider.getValue());
        }
        void setValue(double newValue) override { slider.setValueAsGesture(newValue); }
        void setValueAsString(const juce::String& text) override
        {
            setValue(slider.getValueFromText(text));
        }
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

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(PanelSlider)
};

// The sixteen-position reverb-type selector: every position owns an equal sector
// of a full turn, and stepping or dragging past either end wraps around.
class IRSelector : public PanelSlider
{
public:
    bool keyPressed(const juce::KeyPress& key) override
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

        const auto position = (PluginEditor::selectorPosition(getValue()) + step + 16) % 16;
        setValueAsGesture(position);
        return true;
    }

    double proportionOfLengthToValue(double proportion) override { return proportion * 16.0 - 0.5; }
    double valueToProportionOfLength(double value) override { return (value + 0.5) * 0.0625; }
};
} // namespace

//==============================================================================
PluginEditor::ArtworkLookAndFeel::ArtworkLookAndFeel()
{
    setColour(juce::PopupMenu::backgroundColourId, juce::Colour(0xFF26282A));
    setColour(juce::PopupMenu::textColourId, juce::Colour(0xFFFFFFFF));
}

PluginEditor::ArtworkLookAndFeel::~ArtworkLookAndFeel() = default;

const PanelAssets& PluginEditor::ArtworkLookAndFeel::getAssets() const noexcept
{
    return *panelAssets;
}

void PluginEditor::ArtworkLookAndFeel::drawRotarySlider(juce::Graphics& g, int x, int y, int width,
                                                        int height, float sliderPos, float, float,
                                                        juce::Slider& slider)
{
    g.setImageResamplingQuality(juce::Graphics::highResamplingQuality);
    const juce::Graphics::ScopedSaveState saved(g); // keeps the selector's turn to this control

    const juce::Rectangle<float> bounds(static_cast<float>(x), static_cast<float>(y),
                                        static_cast<float>(width), static_cast<float>(height));
    const auto& id = slider.getComponentID();
    const PanelAssets& assets = *panelAssets;

    if (id == OrvexParameters::irChoiceID)
    {
        const auto position = static_cast<size_t>(selectorPosition(slider.getValue()));
        const auto radians = selectorAngleTrims[position] * 0.017453292f;
        g.addTransform(juce::AffineTransform::rotation(radians, bounds.getCentreX(), bounds.getCentreY()));
        drawFrame(g, assets.selectorFrames[position], bounds, selectorStrip.artFraction,
                  selectorStrip.offset);
        return;
    }

    const auto index = static_cast<size_t>(knobFrameIndex(sliderPos));
    if (id == OrvexParameters::saturationID)
        drawFrame(g, assets.tealFrames[index], bounds, tealStrip.artFraction, tealStrip.offset);
    else
        drawFrame(g, assets.knobFrames[index], bounds, knobStrip.artFraction, knobStrip.offset);
}

void PluginEditor::ArtworkLookAndFeel::drawFrame(juce::Graphics& g, const juce::Image& frame,
                                                 juce::Rectangle<float> bounds, float artFraction,
                                                 juce::Point<float> offset)
{
    // The strips were rendered with the art covering artFraction of a 206/256 square.
    const float k = (0.8046875f / artFraction) * 0.88f;
    const float w = bounds.getWidth() * k;
    const float h = bounds.getHeight() * k;
    const float x = bounds.getX() + (bounds.getWidth() - w) * 0.5f - offset.x * w;
    const float y = bounds.getY() + (bounds.getHeight() - h) * 0.5f - offset.y * h;
    const juce::Rectangle<float> area(x, y, w, h);

    if (frame.isValid())
        g.drawImage(frame, area, juce::RectanglePlacement::stretchToFit, false);

    g.setColour(juce::Colour(0x0BFFFFFF));
    if (frame.isValid())
        g.drawImage(frame, area, juce::RectanglePlacement::stretchToFit, true);
}

//==============================================================================
PluginEditor::PluginEditor(PluginProcessor& p)
    : juce::AudioProcessorEditor(p),
      processorRef(p),
      lookAndFeel(std::make_unique<ArtworkLookAndFeel>())
{
    setOpaque(true);
    setLookAndFeel(lookAndFeel.get());
    initialiseKnobs();
    initialiseIR();
    setResizable(false, false);
    applySize();
    startTimer(50);
}

PluginEditor::~PluginEditor()
{
    stopTimer();

    // A drag still running must not leave the host with an open gesture.
    auto& tree = processorRef.getTreeState();
    for (size_t r = 0; r < attachments.size(); ++r)
        if (auto* knob = dynamic_cast<PanelSlider*>(sliders[r].get()); knob != nullptr && knob->dragging)
            if (auto* parameter = tree.getParameter(knob->getComponentID()))
                parameter->endChangeGesture();

    for (auto& slider : sliders)
    {
        slider->onValueChange = nullptr;
        slider->onDragStart = nullptr;
        slider->onDragEnd = nullptr;
    }

    if (irGestureActive)
        irAttachment->endGesture();

    irAttachment.reset();
    attachments.clear();
    setLookAndFeel(nullptr);

    while (! sliders.empty())
        sliders.pop_back();
}

void PluginEditor::initialiseKnobs()
{
    auto& tree = processorRef.getTreeState();

    for (size_t r = 0; r < controlRows.size(); ++r)
    {
        const auto& row = controlRows[r];
        std::unique_ptr<juce::Slider> control;
        if (r == selectorRow)
            control = std::make_unique<IRSelector>();
        else
            control = std::make_unique<PanelSlider>();

        control->setComponentID(row.id);
        control->setName(row.name);
        control->setTitle(row.name);
        control->setWantsKeyboardFocus(true);
        control->setExplicitFocusOrder(static_cast<int>(r) + 1);

        control->setSliderStyle(juce::Slider::RotaryVerticalDrag);
        control->setTextBoxStyle(juce::Slider::NoTextBox, false, 0, 0);
        control->setMouseDragSensitivity(200);
        control->setVelocityBasedMode(false);
        control->setVelocityModeParameters(0.2, 1, 0.0, true, juce::ModifierKeys::shiftModifier);
        control->setScrollWheelEnabled(false);
        control->setPopupDisplayEnabled(false, false, nullptr, 2000);
        control->setDoubleClickReturnValue(true, 0.0, juce::ModifierKeys::altModifier);
        control->setRotaryParameters(rotaryStart, r == selectorRow ? selectorRotaryEnd : knobRotaryEnd,
                                     r != selectorRow);

        if (r != selectorRow)
        {
            const juce::String id(row.id);
            attachments.push_back(
                std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment>(tree, id, *control));
            control->setTextValueSuffix(" " + zqv::controls::unit(id));

            // Shown on the parameter's display scale (Dirt: 0..40 stored, 0..100 % shown).
            const auto scale = zqv::controls::displayScale(id);
            control->textFromValueFunction = [scale](double value)
            {
                return juce::String(static_cast<double>(static_cast<float>(value) * scale), 1);
            };

            if (auto* parameter = tree.getParameter(id))
                control->setDoubleClickReturnValue(true, parameter->convertFrom0to1(parameter->getDefaultValue()),
                                                   juce::ModifierKeys::altModifier);
        }

        addAndMakeVisible(*control);
        sliders.push_back(std::move(control));
    }
}

void PluginEditor::initialiseIR()
{
    auto& selector = *sliders[selectorRow];
    selector.setRange(0.0, 15.0, 1.0);
    selector.setDoubleClickReturnValue(true, 0.0, juce::ModifierKeys::altModifier);

    selector.textFromValueFunction = [](double value)
    {
        return juce::String(zqv::controls::irNames[zqv::controls::printedIRs[selectorPosition(value)]]);
    };
    selector.valueFromTextFunction = [&selector](const juce::String& text)
    {
        const auto irIndex = zqv::controls::nameIndex(text);
        if (irIndex < 0)
            return selector.getValue();
        return static_cast<double>(positionOfIR(irIndex));
    };

    auto& parameter = *processorRef.getTreeState().getParameter(OrvexParameters::irChoiceID);
    irAttachment = std::make_unique<juce::ParameterAttachment>(
        parameter,
        [&selector](float irValue)
        {
            const auto position = positionOfIR(zqv::controls::irIndexFromValue(irValue));
            selector.setValue(position, juce::dontSendNotification);
        },
        nullptr);

    selector.onDragStart = [this]
    {
        irGestureActive = true;
        irAttachment->beginGesture();
    };
    selector.onDragEnd = [this]
    {
        irAttachment->endGesture();
        irGestureActive = false;
    };
    selector.onValueChange = [this, &selector, &parameter]
    {
        const auto irIndex = static_cast<float>(zqv::controls::printedIRs[selectorPosition(selector.getValue())]);
        if (approximatelyEqual(parameter.convertTo0to1(irIndex), parameter.getValue()))
            return;
        if (irGestureActive)
            irAttachment->setValueAsPartOfGesture(irIndex);
        else
            irAttachment->setValueAsCompleteGesture(irIndex);
    };

    irAttachment->sendInitialUpdate();
}

//==============================================================================
void PluginEditor::applySize()
{
    const auto n = juce::jlimit(1, 4, processorRef.sizeMenu.load());
    currentSize = n;
    const auto w = nearest(sizeScales[static_cast<size_t>(n - 1)] * baseWidth);
    const auto h = nearest(static_cast<double>(panelCrop.getHeight()) * w / panelCrop.getWidth());
    setSize(w, h);
}

void PluginEditor::timerCallback()
{
    if (processorRef.sizeMenu.load() != currentSize)
        applySize();
}

void PluginEditor::paint(juce::Graphics& g)
{
    g.fillAll(juce::Colour(0xFF292B2C));
    g.setImageResamplingQuality(juce::Graphics::highResamplingQuality);

    const auto& panel = lookAndFeel->getAssets().panel;
    if (panel.isValid())
        g.drawImage(panel, 0, 0, getWidth(), getHeight(), 0, 0, panel.getWidth(), panel.getHeight(), false);
}

void PluginEditor::resized()
{
    if (sliders.empty())
        return;

    const auto width = static_cast<float>(getWidth());
    const float s = width / static_cast<float>(panelCrop.getWidth());
    const float d = width * controlSideFraction;

    for (size_t r = 0; r < sliders.size(); ++r)
    {
        const juce::Point<float> c((centres[r].x - static_cast<float>(panelCrop.getX())) * s,
                                   (centres[r].y - static_cast<float>(panelCrop.getY())) * s);
        auto& control = *sliders[r];
        control.setBounds(nearest(c.x - d * 0.5f), nearest(c.y - d * 0.5f), nearest(d), nearest(d));

        // Integer bounds would move the drawn centre by up to half a pixel.
        const auto b = control.getBounds().toFloat();
        control.setTransform(juce::AffineTransform::translation(c.x - (b.getX() + b.getWidth() * 0.5f),
                                                                c.y - (b.getY() + b.getHeight() * 0.5f)));
    }
}

//==============================================================================
juce::PopupMenu PluginEditor::createSizeMenu() const
{
    const auto chosen = processorRef.sizeMenu.load();
    juce::PopupMenu menu;
    const char* const texts[] = { "75%", "100%", "125%", "150%" };
    for (int id = 1; id <= 4; ++id)
        menu.addItem(id, texts[id - 1], true, chosen == id);
    return menu;
}

void PluginEditor::sizeMenuChosen(juce::Component::SafePointer<PluginEditor> editor, int result)
{
    if (editor == nullptr || result < 1 || result > 4)
        return;
    editor->processorRef.sizeMenu.store(result);
    editor->applySize();
}

void PluginEditor::mouseDown(const juce::MouseEvent& event)
{
    // Clicks on the controls are theirs, right-clicks included.
    if (! event.mods.isPopupMenu() || event.originalComponent != this)
        return;

    const auto screenPosition = localPointToGlobal(event.getPosition());
    const auto options = juce::PopupMenu::Options()
                             .withTargetComponent(this)
                             .withTargetScreenArea({ screenPosition.x, screenPosition.y, 1, 1 })
                             .withDeletionCheck(*this);

    createSizeMenu().showMenuAsync(options, [safe = juce::Component::SafePointer<PluginEditor>(this)](int result)
                                   { sizeMenuChosen(safe, result); });
}

int PluginEditor::getControlParameterIndex(juce::Component& component)
{
    for (auto& control : sliders)
    {
        if (&component != control.get() && ! control->isParentOf(&component))
            continue;
        if (auto* parameter = processorRef.getTreeState().getParameter(control->getComponentID()))
            return parameter->getParameterIndex();
        return -1;
    }
    return -1;
}

//==============================================================================
int PluginEditor::knobFrameIndex(float sliderPos)
{
    const float f = sliderPos <= 0.5f ? 128.0f * sliderPos : 64.0f + 126.0f * (sliderPos - 0.5f);
    return clampedNearest(static_cast<double>(f), 0, 127);
}

int PluginEditor::selectorPosition(double value)
{
    return clampedNearest(value, 0, 15);
}

juce::String PluginEditor::frameResourceName(const juce::String& prefix, int index)
{
    auto digits = juce::String(index);
    if (digits.length() < 5)
        digits = juce::String::repeatedString("0", 5 - digits.length()) + digits;
    return prefix + digits + "_png";
}

int PluginEditor::artworkDecodeCount()
{
    return PanelAssets::decodeCount;
}

std::size_t PluginEditor::artworkMemoryBytes()
{
    const auto* assets = PanelAssets::live;
    if (assets == nullptr)
        return 0;

    auto bytesOf = [](const juce::Image& image) -> std::size_t
    {
        if (! image.isValid())
            return 0;
        const juce::Image::BitmapData data(image, juce::Image::BitmapData::readOnly);
        return static_cast<std::size_t>(data.lineStride) * static_cast<std::size_t>(data.height);
    };

    auto total = bytesOf(assets->panel);
    for (const auto& frame : assets->knobFrames)
        total += bytesOf(frame);
    for (const auto& frame : assets->tealFrames)
        total += bytesOf(frame);
    for (const auto& frame : assets->selectorFrames)
        total += bytesOf(frame);
    return total;
}

// Defined with the window so that the processor's code never depends on the editor's.
juce::AudioProcessorEditor* PluginProcessor::createEditor()
{
    return new PluginEditor(*this);
}
