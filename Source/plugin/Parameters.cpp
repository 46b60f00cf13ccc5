#include "plugin/Parameters.h"

namespace orvex::ParameterData
{
void fillDescriptionTable(Params& params)
{
    params.sliders.clear();
    params.buttons.clear();
    params.menus.clear();

    for (const auto& row : zqv::parameters::table)
        params.sliders.push_back({ row.id, row.description, row.minimum, row.maximum, row.defaultValue,
                                   row.skew == zqv::parameters::Skew::toCentre ? skewToCentre : linear,
                                   row.centre });
}
} // namespace orvex::ParameterData

namespace zqv::controls
{
const char* const irNames[16] = { "Gate 1", "Gate 2", "Large 1", "Large 2",
                                  "Large 3", "Large 4", "Medium 1", "Medium 2",
                                  "Medium 3", "Medium 4", "Medium 5", "Medium 6",
                                  "Small 1", "Small 2", "Small 3", "Small 4" };

const int printedIRs[16] = { 0, 1, 12, 13, 14, 15, 6, 7, 8, 9, 10, 11, 2, 3, 4, 5 };

juce::String unit(const juce::String& id)
{
    const auto* row = zqv::parameters::find(id.toRawUTF8());
    return row != nullptr ? juce::String(row->unit) : juce::String();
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

float displayScale(const juce::String& id)
{
    const auto* row = zqv::parameters::find(id.toRawUTF8());
    return row != nullptr ? row->displayScale : 1.0f;
}

static double readLeadingNumber(const juce::String& text)
{
    auto p = text.getCharPointer();
    return juce::CharacterFunctions::readDoubleValue(p);
}

juce::String valueToText(float value, int maximumStringLength, const juce::String& id,
                         const juce::String& label, bool unitInText)
{
    const auto v = value * displayScale(id);

    auto text = juce::String(static_cast<double>(v), 1);
    if (unitInText && label.isNotEmpty())
        text << " " << label;

    if (maximumStringLength > 0)
        text = text.substring(0, maximumStringLength);
    return text;
}

float textToValue(const juce::String& text, const juce::String& id)
{
    return static_cast<float>(readLeadingNumber(text)) * (1.0f / displayScale(id));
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
