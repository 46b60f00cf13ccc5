#pragma once

#include "plugin/ParameterTable.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <vector>

// The ten parameter IDs and description names, as named constants. The rows of
// zqv::parameters::table hold them; the ID strings are the parameters' permanent
// identity: hosts, saved projects and the editor bind to them.
struct OrvexParameters
{
    using T = zqv::parameters::Index;
    static constexpr const char* gainID = zqv::parameters::table[T::input].id;
    static constexpr const char* outputID = zqv::parameters::table[T::output].id;
    static constexpr const char* mixID = zqv::parameters::table[T::mix].id;
    static constexpr const char* preDelayID = zqv::parameters::table[T::preDelay].id;
    static constexpr const char* decayID = zqv::parameters::table[T::decay].id;
    static constexpr const char* lpID = zqv::parameters::table[T::lowPass].id;
    static constexpr const char* hpID = zqv::parameters::table[T::highPass].id;
    static constexpr const char* saturationID = zqv::parameters::table[T::dirt].id;
    static constexpr const char* irChoiceID = zqv::parameters::table[T::reverbType].id;
    static constexpr const char* dirtChoiceID = zqv::parameters::table[T::dirtType].id;

    static constexpr const char* gainName = zqv::parameters::table[T::input].description;
    static constexpr const char* outputName = zqv::parameters::table[T::output].description;
    static constexpr const char* mixName = zqv::parameters::table[T::mix].description;
    static constexpr const char* preDelayName = zqv::parameters::table[T::preDelay].description;
    static constexpr const char* decayName = zqv::parameters::table[T::decay].description;
    static constexpr const char* lpName = zqv::parameters::table[T::lowPass].description;
    static constexpr const char* hpName = zqv::parameters::table[T::highPass].description;
    static constexpr const char* saturationName = zqv::parameters::table[T::dirt].description;
    static constexpr const char* irChoiceName = zqv::parameters::table[T::reverbType].description;
    static constexpr const char* dirtChoiceName = zqv::parameters::table[T::dirtType].description;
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

// Shown value / stored value of a parameter ID; 1 for anything else.
float displayScale(const juce::String& id);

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
