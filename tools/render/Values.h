#pragma once

#include "plugin/PluginProcessor.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace render
{
// The plug-in's parameters by every name a user may give them: the ID with or
// without its "ID", the host's name and the window's (case, spaces and hyphens
// do not matter: --preDelayID, --pre-delay and --predelay are one option).
class ParameterOptions
{
public:
    explicit ParameterOptions(PluginProcessor& processor);

    juce::AudioParameterFloat* find(const std::string& option) const;
    const std::vector<juce::AudioParameterFloat*>& all() const { return parameters; }

    // The option names shown in help: "--lpID, --lpf, --low-pass".
    juce::String namesOf(const juce::AudioParameterFloat& parameter) const;

private:
    void add(const juce::String& name, juce::AudioParameterFloat* parameter, bool shown);

    std::vector<juce::AudioParameterFloat*> parameters;
    std::map<std::string, juce::AudioParameterFloat*> byKey;
    std::map<juce::AudioParameterFloat*, juce::StringArray> shownNames;
};

// The option's key: lower case, letters and digits only.
std::string normalised(const juce::String& name);

bool isReverbType(const juce::AudioParameterFloat& parameter);

// The host's view of a parameter: its text for a normalised value, its default.
juce::String textAt(const juce::AudioProcessorParameter& parameter, float normalisedValue);
float defaultOf(const juce::AudioProcessorParameter& parameter);

// "0.0 to 100.0 %", or the reverb types.
juce::String rangeText(const juce::AudioParameterFloat& parameter);

// The units a parameter's value may carry, first its own: "Hz or kHz".
juce::String unitsText(const juce::AudioParameterFloat& parameter);

// The parameter's value in its own unit for text as a user types it ("8 kHz",
// "0.5s", "25%", "Large 4"); refuses what a host would silently clamp or ignore,
// naming a wrong unit and hinting when the text looks like a file name.
float valueFromText(const juce::AudioParameterFloat& parameter, const juce::String& text);

// Seconds for --tail: a number with "s" or "ms" (seconds when bare).
std::optional<double> secondsFromText(const juce::String& text);
} // namespace render
