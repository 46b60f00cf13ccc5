#include "Parameters.h"

namespace orvex::ParameterData
{
void fillDescriptionTable(Params& params)
{
    using P = OrvexParameters;
    params.sliders.clear();
    params.buttons.clear();
    params.menus.clear();

    params.sliders = {
        { P::gainID, P::gainName, -30.0f, 30.0f, 0.0f, linear, 0.0f },
        { P::outputID, P::outputName, -30.0f, 30.0f, 0.0f, linear, 0.0f },
        { P::mixID, P::mixName, 0.0f, 100.0f, 50.0f, linear, 0.0f },
        { P::preDelayID, P::preDelayName, 0.0f, 1000.0f, 0.0f, skewToCentre, 50.0f },
        { P::decayID, P::decayName, 0.0f, 100.0f, 100.0f, linear, 0.0f },
        { P::lpID, P::lpName, 2000.0f, 20000.0f, 20000.0f, skewToCentre, 5000.0f },
        { P::hpID, P::hpName, 20.0f, 500.0f, 20.0f, skewToCentre, 150.0f },
        { P::saturationID, P::saturationName, 0.0f, 40.0f, 0.0f, linear, 0.0f },
        { P::irChoiceID, P::irChoiceName, 0.0f, 15.0f, 0.0f, linear, 0.0f },
        { P::dirtChoiceID, P::dirtChoiceName, 0.0f, 2.0f, 1.0f, linear, 0.0f },
    };
}
} // namespace orvex::ParameterData

namespace zqv::controls
{
const char* const irNames[16] = { "Gate 1",   "Gate 2",   "Large 1",  "Large 2",
                                  "Large 3",  "Large 4",  "Medium 1", "Medium 2",
                                  "Medium 3", "Medium 4", "Medium 5", "Medium 6",
                                  "Small 1",  "Small 2",  "Small 3",  "Small 4" };

const int printedIRs[16] = { 0, 1, 12, 13, 14, 15, 6, 7, 8, 9, 10, 11, 2, 3, 4, 5 };

juce::String unit(const juce::String& id)
{
    using P = OrvexParameters;
    if (id == P::gainID || id == P::outputID)
        return "dB";
    if (id == P::hpID || id == P::lpID)
        return "Hz";
    if (id == P::preDelayID)
        return "ms";
    if (id == P::saturationID || id == P::decayID || id == P::mixID)
        return "%";
    return {};
}

int nameIndex(const juce::String& text)
{
    const auto trimmed = text.trim();
    for (int i = 0; i < 16; ++i)
        if (trimmed.equalsIgnoreCase(irNames[i]))
            return i;
    return -1;
}

int irIndexFromValue(float value)
{
    // Casting a NaN or a huge value to int is undefined: clamp in float first.
    if (! (value > 0.0f))
        return 0;
    if (value >= 15.0f)
        return 15;
    return juce::jlimit(0, 15, static_cast<int>(value));
}

static double readLeadingNumber(const juce::String& text)
{
    auto p = text.getCharPointer();
    return juce::CharacterFunctions::readDoubleValue(p);
}

juce::String valueToText(float value, int maximumStringLength, const juce::String& id,
                         const juce::String& label, bool unitInText)
{
    auto v = value;
    if (id == OrvexParameters::saturationID)
        v *= 2.5f;

    auto text = juce::String(static_cast<double>(v), 1);
    if (unitInText && label.isNotEmpty())
        text << " " << label;

    if (maximumStringLength > 0)
        text = text.substring(0, maximumStringLength);
    return text;
}

float textToValue(const juce::String& text, const juce::String& id)
{
    auto v = static_cast<float>(readLeadingNumber(text));
    if (id == OrvexParameters::saturationID)
        v *= 0.4f;
    return v;
}

ReverbType::~ReverbType() = default;

juce::String ReverbType::getText(float normalisedValue, int maximumStringLength) const
{
    const auto& r = getNormalisableRange();
    const auto plainValue = r.convertFrom0to1(juce::jlimit(0.0f, 1.0f, normalisedValue));
    juce::String text(irNames[irIndexFromValue(plainValue)]);

    if (maximumStringLength > 0)
        text = text.substring(0, maximumStringLength);
    return text;
}

float ReverbType::getValueForText(const juce::String& text) const
{
    const auto& r = getNormalisableRange();

    if (const auto index = nameIndex(text); index >= 0)
        return r.convertTo0to1(static_cast<float>(index));

    const auto trimmed = text.trim();
    if (! trimmed.containsAnyOf("0123456789") || ! trimmed.containsOnly("0123456789.-+"))
        return r.convertTo0to1(get()); // neither a name nor a plain number: keep the current value

    const auto v = juce::jlimit(0.0f, 15.0f, static_cast<float>(readLeadingNumber(trimmed)));
    return r.convertTo0to1(v);
}
} // namespace zqv::controls
