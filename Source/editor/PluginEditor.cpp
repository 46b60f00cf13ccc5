#include "editor/PluginEditor.h"

#include "editor/PanelControls.h"
#include "editor/UserRoomDisplay.h"
#include "dsp/FloatCompare.h"
#include "plugin/Parameters.h"

#include <cmath>

namespace
{
using zqv::panel::Strip;

// Round to nearest, halves to even (the default floating-point rounding mode).
int nearest(double v)
{
    return static_cast<int>(std::nearbyint(v));
}

int positionOfIR(int irIndex)
{
    for (int k = 0; k < 16; ++k)
        if (zqv::controls::printedIRs[k] == irIndex)
            return k;
    return 16;
}

const zqv::parameters::Row& parameterOf(const zqv::panel::Control& control)
{
    return zqv::parameters::table[control.parameter];
}
} // namespace

//==============================================================================
PluginEditor::PluginEditor(PluginProcessor& p)
    : juce::AudioProcessorEditor(p),
      processorRef(p),
      lookAndFeel(std::make_unique<ArtworkLookAndFeel>())
{
    setOpaque(true);
    setLookAndFeel(lookAndFeel.get());
    initialiseControls();
    setResizable(false, false);
    applySize();
    followUserRoom();
    startTimer(50);

    // What the window shows first, decoded before it is shown; any other frame is
    // decoded when a control first draws it.
    std::vector<juce::Slider*> sliders;
    for (auto& control : controls)
        sliders.push_back(control.get());
    lookAndFeel->prepareToShow(sliders);
}

PluginEditor::~PluginEditor()
{
    stopTimer();

    // A drag still running must not leave the host with an open gesture.
    auto& tree = processorRef.getTreeState();
    for (size_t r = 0; r < controls.size(); ++r)
        if (controls[r]->getStrip() != Strip::selector && controls[r]->isDragging())
            if (auto* parameter = tree.getParameter(parameterOf(zqv::panel::controls[r]).id))
                parameter->endChangeGesture();

    for (auto& control : controls)
    {
        control->onValueChange = nullptr;
        control->onDragStart = nullptr;
        control->onDragEnd = nullptr;
    }

    if (selectorGestureActive)
        selectorAttachment->endGesture();

    selectorAttachment.reset();
    attachments.clear();
    lookAndFeel->closeAlerts();
    tooltips.reset();
    setLookAndFeel(nullptr);

    while (! controls.empty())
        controls.pop_back();

    processorRef.editorClosed();
}

void PluginEditor::initialiseControls()
{
    for (size_t r = 0; r < zqv::panel::controls.size(); ++r)
    {
        const auto& row = zqv::panel::controls[r];
        const bool isSelector = row.strip == Strip::selector;
        std::unique_ptr<PanelSlider> control;
        if (isSelector)
        {
            auto selector = std::make_unique<IRSelector>();
            selectorControl = selector.get();
            control = std::move(selector);
        }
        else
            control = std::make_unique<PanelSlider>(row.strip);

        control->setComponentID(parameterOf(row).id);
        control->setName(row.title);
        control->setTitle(row.title);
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
        control->setRotaryParameters(zqv::panel::rotaryStart,
                                     isSelector ? zqv::panel::selectorRotaryEnd : zqv::panel::knobRotaryEnd,
                                     ! isSelector);
        if (! isSelector)
            attachKnob(*control, parameterOf(row));

        addAndMakeVisible(*control);
        controls.push_back(std::move(control));
    }

    for (size_t r = 0; r < controls.size(); ++r)
        if (controls[r]->getStrip() == Strip::selector)
            attachSelector(*controls[r], parameterOf(zqv::panel::controls[r]));
}

void PluginEditor::attachKnob(PanelSlider& knob, const zqv::parameters::Row& parameter)
{
    auto& tree = processorRef.getTreeState();
    attachments.push_back(
        std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment>(tree, parameter.id, knob));
    knob.setTextValueSuffix(" " + juce::String(parameter.unit));

    // Shown on the parameter's display scale (Dirt: 0..40 stored, 0..100 % shown).
    knob.textFromValueFunction = [scale = parameter.displayScale](double value)
    {
        return juce::String(static_cast<double>(static_cast<float>(value) * scale), 1);
    };

    if (auto* hosted = tree.getParameter(parameter.id))
        knob.setDoubleClickReturnValue(true, hosted->convertFrom0to1(hosted->getDefaultValue()),
                                       juce::ModifierKeys::altModifier);
}

void PluginEditor::attachSelector(PanelSlider& selector, const zqv::parameters::Row& parameter)
{
    selector.setRange(0.0, 15.0, 1.0);
    selector.setDoubleClickReturnValue(true, 0.0, juce::ModifierKeys::altModifier);

    selector.textFromValueFunction = [](double value)
    {
        return juce::String(zqv::controls::irNames[zqv::controls::printedIRs[zqv::panel::selectorPosition(value)]]);
    };
    selector.valueFromTextFunction = [&selector](const juce::String& text)
    {
        const auto irIndex = zqv::controls::nameIndex(text);
        if (irIndex < 0)
            return selector.getValue();
        return static_cast<double>(positionOfIR(irIndex));
    };

    auto& hosted = *processorRef.getTreeState().getParameter(parameter.id);
    selectorAttachment = std::make_unique<juce::ParameterAttachment>(
        hosted,
        [&selector](float irValue)
        {
            const auto position = positionOfIR(zqv::controls::irIndexFromValue(irValue));
            selector.setValue(position, juce::dontSendNotification);
        },
        nullptr);

    selector.onDragStart = [this]
    {
        selectorGestureActive = true;
        selectorAttachment->beginGesture();
    };
    selector.onDragEnd = [this]
    {
        selectorAttachment->endGesture();
        selectorGestureActive = false;
    };
    selector.onValueChange = [this, &selector, &hosted]
    {
        const auto position = zqv::panel::selectorPosition(selector.getValue());
        const auto irIndex = static_cast<float>(zqv::controls::printedIRs[position]);
        if (zqv::approximatelyEqual(hosted.convertTo0to1(irIndex), hosted.getValue()))
            return;
        if (selectorGestureActive)
            selectorAttachment->setValueAsPartOfGesture(irIndex);
        else
            selectorAttachment->setValueAsCompleteGesture(irIndex);
        followUserRoom(); // the choice left any user room
    };

    selectorAttachment->sendInitialUpdate();
}

//==============================================================================
void PluginEditor::applySize()
{
    const auto n = juce::jlimit(1, 4, processorRef.sizeMenu.load());
    currentSize = n;
    const auto size = zqv::panel::windowSizeForChoice(n);
    setSize(size.width, size.height);
}

void PluginEditor::timerCallback()
{
    if (processorRef.sizeMenu.load() != currentSize)
        applySize();
    followUserRoom();
}

void PluginEditor::followUserRoom()
{
    std::shared_ptr<const zqv::UserImpulse> room;
    if (processorRef.hasUserImpulse()) // lock-free; the room itself only while there is one
        room = processorRef.getUserImpulse();

    const bool sameRoom = room != nullptr
        ? showsUserRoom && ! shownUserRoom.owner_before(room) && ! room.owner_before(shownUserRoom)
        : ! showsUserRoom;
    if (sameRoom || selectorControl == nullptr)
        return;

    showsUserRoom = room != nullptr;
    shownUserRoom = room;
    if (showsUserRoom && tooltips == nullptr)
        tooltips = std::make_unique<juce::TooltipWindow>(this);
    selectorControl->showUserRoom(showsUserRoom ? zqv::panel::describeUserRoom(room->original) : juce::String());
}

//==============================================================================
bool PluginEditor::isInterestedInFileDrag(const juce::StringArray& files)
{
    return files.size() == 1 && zqv::panel::takesRoomFile(juce::File(files[0]));
}

void PluginEditor::fileDragEnter(const juce::StringArray&, int, int)
{
    showDropHighlight(true);
}

void PluginEditor::fileDragExit(const juce::StringArray&)
{
    showDropHighlight(false);
}

void PluginEditor::filesDropped(const juce::StringArray& files, int, int)
{
    showDropHighlight(false);
    if (! isInterestedInFileDrag(files))
        return;

    // Loaded on the processor's thread, which outlives the window: closing it waits
    // for nothing, and a result that comes later finds no window.
    const juce::Component::SafePointer<PluginEditor> safe(this); // made here, on the message thread
    processorRef.loadUserImpulseInBackground(juce::File(files[0]), [safe](const juce::Result& result)
                                             { reportLoad(safe, result); });
}

void PluginEditor::reportLoad(juce::Component::SafePointer<PluginEditor> editor, const juce::Result& result)
{
    juce::MessageManager::callAsync([editor, result]
                                    {
                                        if (editor != nullptr)
                                            editor->userRoomLoaded(result); });
}

void PluginEditor::showDropHighlight(bool shown)
{
    if (dropHighlight == shown)
        return;
    dropHighlight = shown;
    repaint();
}

void PluginEditor::userRoomLoaded(const juce::Result& result)
{
    followUserRoom();
    if (result.wasOk())
        return;

    // A window with no screen to show it on (a display-less test run) shows nothing:
    // the framework cannot place an alert there. Nothing else changes either way.
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
        return;

    // The message names the file and the reason; the room heard before stays.
    juce::AlertWindow::showAsync(juce::MessageBoxOptions()
                                     .withIconType(juce::MessageBoxIconType::WarningIcon)
                                     .withTitle("Room not loaded")
                                     .withMessage(result.getErrorMessage())
                                     .withButton("OK")
                                     .withAssociatedComponent(this),
                                 nullptr);
}

void PluginEditor::paint(juce::Graphics& g)
{
    g.fillAll(juce::Colour(0xFF292B2C));
    g.setImageResamplingQuality(juce::Graphics::highResamplingQuality);

    const auto panel = lookAndFeel->getAssets().panel();
    if (panel.isValid())
        g.drawImage(panel, 0, 0, getWidth(), getHeight(), 0, 0, panel.getWidth(), panel.getHeight(), false);
}

void PluginEditor::paintOverChildren(juce::Graphics& g)
{
    if (dropHighlight)
        ArtworkLookAndFeel::drawFileDropHighlight(g, getLocalBounds());
}

void PluginEditor::resized()
{
    if (controls.empty())
        return;

    const auto width = static_cast<float>(getWidth());
    const float s = width / static_cast<float>(zqv::panel::crop.width);
    const float d = width * zqv::panel::controlSideFraction;

    for (size_t r = 0; r < controls.size(); ++r)
    {
        const auto centre = zqv::panel::controls[r].centre;
        const juce::Point<float> c((centre.x - static_cast<float>(zqv::panel::crop.x)) * s,
                                   (centre.y - static_cast<float>(zqv::panel::crop.y)) * s);
        auto& control = *controls[r];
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
    for (size_t r = 0; r < controls.size(); ++r)
    {
        auto* control = controls[r].get();
        if (&component != control && ! control->isParentOf(&component))
            continue;
        if (auto* parameter = processorRef.getTreeState().getParameter(parameterOf(zqv::panel::controls[r]).id))
            return parameter->getParameterIndex();
        return -1;
    }
    return -1;
}

// Defined with the window so that the processor's code never depends on the editor's.
juce::AudioProcessorEditor* PluginProcessor::createEditor()
{
    return new PluginEditor(*this);
}
