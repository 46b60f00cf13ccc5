#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <vector>

// The ten parameter IDs and description names. The ID strings are the
// parameters' permanent identity: hosts, saved projects and the editor bind to them.
struct OrvexParameters
{
    static constexpr const char* gainID = "gainID";
    static constexpr const char* outputID = "outputID";
    static constexpr const char* mixID = "mixID";
    static constexpr const char* preDelayID = "preDelayID";
    static constexpr const char* decayID = "decayID";
    static constexpr const char* lpID = "lpID";
    static constexpr const char* hpID = "hpID";
    static constexpr const char* saturationID = "saturationID";
    static constexpr const char* irChoiceID = "irChoiceID";
    static constexpr const char* dirtChoiceID = "dirtChoiceID";

    static constexpr const char* gainName = "Input";
    static constexpr const char* outputName = "Output";
    static constexpr const char* mixName = "Mix";
    static constexpr const char* preDelayName = "Pre-Delay";
    static constexpr const char* decayName = "Decay";
    static constexpr const char* lpName = "LPF";
    static constexpr const char* hpName = "HPF";
    static constexpr const char* saturationName = "Dirt";
    static constexpr const char* irChoiceName = "Choice";
    static constexpr const char* dirtChoiceName = "Dirt Type";
};

namespace orvex::ParameterData
{
enum SkewMode : int
{
    skewToCentre = 0,
    linear = 1
};

struct SliderParameterData
{
    juce::String paramID;
    juce::String paramName;
    float minValue = 0.0f;
    float maxValue = 1.0f;
    float initialValue = 0.0f;
    SkewMode skewMode = linear;
    float centreValue = 0.0f;
};

struct ButtonParameterData
{
    juce::String paramID;
    juce::String paramName;
    bool initialValue = false;
};

struct MenuParameterData
{
    juce::String paramID;
    juce::String paramName;
    juce::StringArray choices;
    int initialIndex = 0;
};

struct Params
{
    std::vector<SliderParameterData> sliders;
    std::vector<ButtonParameterData> buttons;
    std::vector<MenuParameterData> menus;
};

// The plug-in's ten parameters, in host order.
void fillDescriptionTable(Params& params);
} // namespace orvex::ParameterData

namespace zqv::controls
{
// Display names of the sixteen impulse responses, by IR index (alphabetical order).
extern const char* const irNames[16];

// Selector panel position -> IR index. The table is its own inverse.
extern const int printedIRs[16];

// Unit label of a parameter ID ("dB", "Hz", "ms", "%"), empty for anything else.
juce::String unit(const juce::String& id);

// IR index whose name matches the trimmed text, ignoring case; -1 when none does.
int nameIndex(const juce::String& text);

// IR index read from a reverb-type value: truncated toward zero, clamped to 0..15.
int irIndexFromValue(float value);

// Text conversions installed on the nine plain parameters. Values are in the
// parameter's own unit; Dirt is shown 2.5 times its internal 0..40 scale.
juce::String valueToText(float value, int maximumStringLength, const juce::String& id,
                         const juce::String& label, bool unitInText);
float textToValue(const juce::String& text, const juce::String& id);

// The reverb-type parameter: an IR index held as a continuous float, shown by name.
class ReverbType : public juce::AudioParameterFloat
{
public:
    using juce::AudioParameterFloat::AudioParameterFloat;
    ~ReverbType() override;

    juce::String getText(float normalisedValue, int maximumStringLength) const override;
    float getValueForText(const juce::String& text) const override;
};
} // namespace zqv::controls

// Typed references through which the audio path reads the current values.
struct ParameterRefs
{
    juce::AudioParameterFloat& gain;
    juce::AudioParameterFloat& output;
    juce::AudioParameterFloat& mix;
    juce::AudioParameterFloat& preDelay;
    juce::AudioParameterFloat& decay;
    juce::AudioParameterFloat& lowPass;
    juce::AudioParameterFloat& highPass;
    juce::AudioParameterFloat& saturation;
    juce::AudioParameterFloat& irChoice;
    juce::AudioParameterFloat& dirtChoice;
};
