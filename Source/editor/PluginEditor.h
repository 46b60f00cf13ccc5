#pragma once

// The plug-in window and everything it draws. The folder holds the window
// (PluginEditor), the constants of the panel's drawing (PanelLayout.h: control
// positions, filmstrips, sizes; also read by the artwork generator and the build),
// the artwork shared by all open windows (PanelAssets: each picture decoded by
// ArtworkDecoder when a window first needs it: PNGs read by PngDecoding into the
// shared memory of PixelMemory), the controls (PanelControls) and
// the look-and-feel that draws them (ArtworkLookAndFeel). Dependencies run one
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

class PanelSlider;

class PluginEditor : public juce::AudioProcessorEditor,
                     public juce::Timer
{
public:
    explicit PluginEditor(PluginProcessor&);
    ~PluginEditor() override;

    void mouseDown(const juce::MouseEvent& event) override;
    void paint(juce::Graphics& g) override;
    void resized() override;
    int getControlParameterIndex(juce::Component& component) override;

    // The window-size menu, ticked from the processor's current choice.
    juce::PopupMenu createSizeMenu() const;
    // What the size menu does with its result; nothing once the window is gone.
    static void sizeMenuChosen(juce::Component::SafePointer<PluginEditor> editor, int result);

    // Applies the processor's size choice (clamped to 1..4) to the window.
    void applySize();
    int getCurrentSize() const noexcept { return currentSize; }

    // Follows a size choice changed elsewhere (state loading, another window).
    void timerCallback() override;

private:
    void initialiseControls();
    void attachKnob(PanelSlider& knob, const zqv::parameters::Row& parameter);
    void attachSelector(PanelSlider& selector, const zqv::parameters::Row& parameter);

    PluginProcessor& processorRef;
    std::unique_ptr<ArtworkLookAndFeel> lookAndFeel;
    std::vector<std::unique_ptr<PanelSlider>> controls; // in the order of zqv::panel::controls
    std::vector<std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment>> attachments;
    std::unique_ptr<juce::ParameterAttachment> selectorAttachment;
    bool selectorGestureActive = false;
    int currentSize = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(PluginEditor)
};
