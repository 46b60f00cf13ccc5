#pragma once

// The plug-in window and everything it draws. The folder holds the window
// (PluginEditor), the constants of the panel's drawing (PanelLayout.h: control
// positions, filmstrips, sizes; also read by the artwork generator and the build),
// the artwork shared by all open windows (PanelAssets: each picture decoded by
// ArtworkDecoder when a window first needs it: PNGs read by PngDecoding into the
// shared memory of PixelMemory), the controls (PanelControls) and
// the look-and-feel that draws them (ArtworkLookAndFeel), and which room files the
// window takes and how it names them (UserRoomDisplay). Dependencies run one
// way: editor -> plugin -> engine. The editor may use the processor's public
// interface and read the parameter table (plugin/ParameterTable.h); nothing outside
// this folder uses the editor except the processor's createEditor() (defined here)
// and tests, tools and benchmarks.

#include "editor/ArtworkLookAndFeel.h"
#include "plugin/PluginProcessor.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <vector>

class IRSelector;
class PanelSlider;

class PluginEditor : public juce::AudioProcessorEditor,
                     public juce::FileDragAndDropTarget,
                     public juce::Timer
{
public:
    explicit PluginEditor(PluginProcessor&);
    ~PluginEditor() override;

    void mouseDown(const juce::MouseEvent& event) override;
    void paint(juce::Graphics& g) override;
    void paintOverChildren(juce::Graphics& g) override;
    void resized() override;
    int getControlParameterIndex(juce::Component& component) override;

    // The window-size menu, ticked from the processor's current choice.
    juce::PopupMenu createSizeMenu() const;
    // What the size menu does with its result; nothing once the window is gone.
    static void sizeMenuChosen(juce::Component::SafePointer<PluginEditor> editor, int result);

    // Applies the processor's size choice (clamped to 1..4) to the window.
    void applySize();
    int getCurrentSize() const noexcept { return currentSize; }

    // Follows a size choice and a user room changed elsewhere (state loading, another
    // window, the selector's automation).
    void timerCallback() override;

    // A single room file dropped on the window becomes the user room; it is read on
    // the processor's loader thread and a refusal is shown in an alert.
    bool isInterestedInFileDrag(const juce::StringArray& files) override;
    void fileDragEnter(const juce::StringArray& files, int x, int y) override;
    void fileDragExit(const juce::StringArray& files) override;
    void filesDropped(const juce::StringArray& files, int x, int y) override;
    bool isShowingDropHighlight() const noexcept { return dropHighlight; }

private:
    void initialiseControls();
    void attachKnob(PanelSlider& knob, const zqv::parameters::Row& parameter);
    void attachSelector(PanelSlider& selector, const zqv::parameters::Row& parameter);
    void showDropHighlight(bool shown);
    // Shows the processor's user room, if any, on the selector.
    void followUserRoom();
    // From the loader's thread: the result goes to the window on the message thread,
    // if the window is still open then.
    static void reportLoad(juce::Component::SafePointer<PluginEditor> editor, const juce::Result& result);
    void userRoomLoaded(const juce::Result& result);

    PluginProcessor& processorRef;
    std::unique_ptr<ArtworkLookAndFeel> lookAndFeel;
    std::vector<std::unique_ptr<PanelSlider>> controls; // in the order of zqv::panel::controls
    std::vector<std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment>> attachments;
    std::unique_ptr<juce::ParameterAttachment> selectorAttachment;
    bool selectorGestureActive = false;
    int currentSize = 0;

    IRSelector* selectorControl = nullptr;
    bool dropHighlight = false;
    // The room the selector shows; weak, so the samples of a room left go with it.
    std::weak_ptr<const zqv::UserImpulse> shownUserRoom;
    bool showsUserRoom = false;
    std::unique_ptr<juce::TooltipWindow> tooltips; // made when a user room first shows

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(PluginEditor)
};
