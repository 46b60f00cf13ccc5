#include "Values.h"

#include "Errors.h"

#include <cmath>
#include <cstdlib>

namespace render
{
namespace
{
struct Unit
{
    const char* label; // the parameter's own unit label this one converts to
    const char* text;
    double factor;
};

// Every unit a value may carry, and what it is worth in the parameter's own unit.
constexpr Unit units[] = {
    { "dB", "dB", 1.0 },
    { "%", "%", 1.0 },
    { "ms", "ms", 1.0 },
    { "ms", "s", 1000.0 },
    { "Hz", "Hz", 1.0 },
    { "Hz", "kHz", 1000.0 },
    { "Hz", "k", 1000.0 },
};

const Unit* unitFor(const juce::String& label, const juce::String& text)
{
    for (const auto& unit : units)
        if (label == unit.label && text.equalsIgnoreCase(unit.text))
            return &unit;
    return nullptr;
}

bool isKnownUnit(const juce::String& text)
{
    for (const auto& unit : units)
        if (text.equalsIgnoreCase(unit.text))
            return true;
    return false;
}

struct NumberAndUnit
{
    double number;
    juce::String unit; // what follows the number, trimmed; empty when none
};

// A decimal number ("-6", "0.5", "1e3") and what follows it. No hexadecimal, no
// infinities: text strtod would take but no host shows.
std::optional<NumberAndUnit> splitNumber(const juce::String& text)
{
    const auto trimmed = text.trim().toStdString();
    size_t at = 0;
    if (at < trimmed.size() && (trimmed[at] == '-' || trimmed[at] == '+'))
        ++at;
    const auto digitsFrom = at;
    while (at < trimmed.size() && (std::isdigit((unsigned char) trimmed[at]) || trimmed[at] == '.'))
        ++at;
    if (at == digitsFrom || trimmed.substr(digitsFrom, at - digitsFrom) == ".")
        return std::nullopt;
    if (at + 1 < trimmed.size() && (trimmed[at] == 'e' || trimmed[at] == 'E')
        && (std::isdigit((unsigned char) trimmed[at + 1]) || trimmed[at + 1] == '-' || trimmed[at + 1] == '+'))
    {
        at += 2;
        while (at < trimmed.size() && std::isdigit((unsigned char) trimmed[at]))
            ++at;
    }
    char* end = nullptr;
    const auto number = trimmed.substr(0, at);
    const double value = std::strtod(number.c_str(), &end);
    if (*end != 0 || ! std::isfinite(value))
        return std::nullopt;
    return NumberAndUnit { value, juce::String(trimmed.substr(at)).trim() };
}

// A value that names a file: someone took --output for the output file.
juce::String fileNameHint(const juce::AudioParameterFloat& parameter, const juce::String& text)
{
    const auto lower = text.trim().toLowerCase();
    const bool looksLikeFile = lower.containsChar('/')
        || lower.endsWith(".wav") || lower.endsWith(".flac") || lower.endsWith(".aif") || lower.endsWith(".aiff")
        || lower.endsWith(".ogg") || lower.endsWith(".opus")
        || juce::File::getCurrentWorkingDirectory().getChildFile(text).existsAsFile();
    if (! looksLikeFile)
        return {};
    const auto option = parameter.getName(100).toLowerCase().retainCharacters("abcdefghijklmnopqrstuvwxyz0123456789 -").trim();
    return "; " + text.quoted('\'') + " looks like a file name: --" + option.replaceCharacter(' ', '-')
        + " sets the " + parameter.getName(100) + " parameter (" + rangeText(parameter)
        + "), and the input and output files come after the options";
}

[[noreturn]] void refuse(const juce::AudioParameterFloat& parameter, const juce::String& text, const juce::String& why)
{
    throw UsageError((parameter.getName(100) + ": " + why + fileNameHint(parameter, text)).toStdString());
}
} // namespace

std::string normalised(const juce::String& name)
{
    std::string key;
    for (auto c : name.toLowerCase())
        if (juce::CharacterFunctions::isLetterOrDigit(c))
            key += (char) c;
    return key;
}

bool isReverbType(const juce::AudioParameterFloat& parameter)
{
    return parameter.getParameterID() == OrvexParameters::irChoiceID;
}

juce::String textAt(const juce::AudioProcessorParameter& parameter, float normalisedValue)
{
    return parameter.getText(normalisedValue, 0);
}

float defaultOf(const juce::AudioProcessorParameter& parameter)
{
    return parameter.getDefaultValue();
}

juce::String rangeText(const juce::AudioParameterFloat& parameter)
{
    if (isReverbType(parameter))
        return juce::String(zqv::controls::irNames[0]) + " ... " + zqv::controls::irNames[15] + ", or 0 to 15";
    auto text = textAt(parameter, 0.0f) + " to " + textAt(parameter, 1.0f);
    if (parameter.getLabel().isNotEmpty())
        text << " " << parameter.getLabel();
    return text;
}

juce::String unitsText(const juce::AudioParameterFloat& parameter)
{
    juce::StringArray accepted;
    for (const auto& unit : units)
        if (parameter.getLabel() == unit.label && juce::String(unit.text) != "k")
            accepted.add(unit.text);
    return accepted.joinIntoString(" or ");
}

float valueFromText(const juce::AudioParameterFloat& parameter, const juce::String& text)
{
    const auto& range = parameter.getNormalisableRange();
    const auto quoted = text.quoted('\'');

    if (isReverbType(parameter))
    {
        if (const auto index = zqv::controls::nameIndex(text); index >= 0)
            return (float) index;
        const auto number = splitNumber(text);
        if (! number || number->unit.isNotEmpty() || number->number < 0.0 || number->number > 15.0)
            refuse(parameter, text,
                   quoted + " is neither a type name (" + juce::StringArray(zqv::controls::irNames, 16).joinIntoString(", ")
                       + ") nor a number from 0 to 15");
        return (float) number->number;
    }

    const auto number = splitNumber(text);
    if (! number)
        refuse(parameter, text, quoted + " is not a number");
    double value = number->number;
    if (number->unit.isNotEmpty())
    {
        const auto* unit = unitFor(parameter.getLabel(), number->unit);
        if (unit == nullptr && parameter.getLabel().isEmpty())
            refuse(parameter, text, quoted + " carries a unit, and " + parameter.getName(100) + " has none");
        if (unit == nullptr)
            refuse(parameter, text,
                   (isKnownUnit(number->unit) ? number->unit.quoted('\'') + " is not a unit of " + parameter.getName(100)
                                              : quoted + " is not a number followed by a unit")
                       + " (" + unitsText(parameter) + ")");
        value *= unit->factor;
    }

    // The parameter's own text conversion, as a host would use it (Dirt's percent scale).
    const auto stored = zqv::controls::textToValue(juce::String(value, 9), parameter.getParameterID());
    const auto slack = 1.0e-6f * (range.end - range.start);
    if (! (stored >= range.start - slack && stored <= range.end + slack))
        refuse(parameter, text, text.trim() + " is out of range (" + rangeText(parameter) + ")");
    return juce::jlimit(range.start, range.end, stored);
}

std::optional<double> secondsFromText(const juce::String& text)
{
    const auto number = splitNumber(text);
    if (! number || number->number < 0.0)
        return std::nullopt;
    if (number->unit.isEmpty() || number->unit.equalsIgnoreCase("s"))
        return number->number;
    if (number->unit.equalsIgnoreCase("ms"))
        return number->number / 1000.0;
    return std::nullopt;
}
} // namespace render
