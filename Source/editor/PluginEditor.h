#pragma once

#include "plugin/PluginProcessor.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

// The decoded artwork, shared by every open window. Defined in PluginEditor.cpp only.
class PanelAssets;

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

    // Draws the panel's controls from the filmstrips and holds this window's share
    // of the decoded artwork.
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
                              juce::Rectangle<float> bounds, float artFraction,
                              juce::Point<float> offset);

        const PanelAssets& getAssets() const noexcept;

    private:
        juce::SharedResourcePointer<PanelAssets> panelAssets;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ArtworkLookAndFeel)
    };

    // The window-size menu, ticked from the processor's current choice.
    juce::PopupMenu createSizeMenu() const;
    // What the size menu does with its result; nothing once the window is gone.
    static void sizeMenuChosen(juce::Component::SafePointer<PluginEditor> editor, int result);

    // Applies the processor's size choice (clamped to 1..4) to the window.
    void applySize();
    int getCurrentSize() const noexcept { return currentSize; }

    // Knob filmstrip frame (0..127) for a slider position of 0..1.
    static int knobFrameIndex(float sliderPos);
    // Selector position 0..15 of a slider value.
    static int selectorPosition(double value);
    // Catalogue name of a filmstrip frame: prefix + five-digit index + "_png".
    static juce::String frameResourceName(const juce::String& prefix, int index);
    // How many times the artwork has been decoded in this process.
    static int artworkDecodeCount();
    // Bytes of pixel data held by the shared artwork; 0 when no window is open.
    static std::size_t artworkMemoryBytes();

    // Follows a size choice changed elsewhere (state loading, another window).
    void timerCallback() override;

private:
    void initialiseKnobs();
    void initialiseIR();

    PluginProcessor& processorRef;
    std::unique_ptr<ArtworkLookAndFeel> lookAndFeel;
    std::vector<std::unique_ptr<juce::Slider>> sliders;
    std::vector<std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment>> attachments;
    std::unique_ptr<juce::ParameterAttachment> irAttachment;
    bool irGestureActive = false;
    int currentSize = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(PluginEditor)
};
