#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace zqv::parameters
{
// How a parameter's value is laid out over its knob.
enum class Skew
{
    linear,
    toCentre // the value `centre` sits at the middle of the travel
};

// Everything the code knows about one parameter, in host order. Text conversion,
// the processor's parameter layout and the editor read these rows; nothing
// compares ID strings to find out what a parameter is.
struct Row
{
    const char* id;          // permanent identity: hosts, saved projects and the editor bind to it
    const char* description; // the name in the description table
    const char* hostName;    // the name a host shows
    const char* unit;        // "dB", "Hz", "ms", "%" or empty
    float displayScale;      // shown value = stored value x displayScale
    float minimum;
    float maximum;
    float defaultValue;
    Skew skew;
    float centre;
    bool automatable;
};

enum Index : std::size_t
{
    input,
    output,
    mix,
    preDelay,
    decay,
    lowPass,
    highPass,
    dirt,
    reverbType,
    dirtType,
    count
};

inline constexpr std::array<Row, count> table { {
    { "gainID", "Input", "Input", "dB", 1.0f, -30.0f, 30.0f, 0.0f, Skew::linear, 0.0f, true },
    { "outputID", "Output", "Output", "dB", 1.0f, -30.0f, 30.0f, 0.0f, Skew::linear, 0.0f, true },
    { "mixID", "Mix", "Mix", "%", 1.0f, 0.0f, 100.0f, 50.0f, Skew::linear, 0.0f, true },
    { "preDelayID", "Pre-Delay", "Pre-Delay", "ms", 1.0f, 0.0f, 1000.0f, 0.0f, Skew::toCentre, 50.0f, true },
    { "decayID", "Decay", "Decay", "%", 1.0f, 0.0f, 100.0f, 100.0f, Skew::linear, 0.0f, true },
    { "lpID", "LPF", "LPF", "Hz", 1.0f, 2000.0f, 20000.0f, 20000.0f, Skew::toCentre, 5000.0f, true },
    { "hpID", "HPF", "HPF", "Hz", 1.0f, 20.0f, 500.0f, 20.0f, Skew::toCentre, 150.0f, true },
    // Dirt is stored on a 0..40 scale and shown as 0..100 %.
    { "saturationID", "Dirt", "Dirt", "%", 2.5f, 0.0f, 40.0f, 0.0f, Skew::linear, 0.0f, true },
    { "irChoiceID", "Choice", "Reverb type", "", 1.0f, 0.0f, 15.0f, 0.0f, Skew::linear, 0.0f, true },
    { "dirtChoiceID", "Dirt Type", "Dirt type (unused)", "", 1.0f, 0.0f, 2.0f, 1.0f, Skew::linear, 0.0f, false },
} };

// The row of a parameter ID; null when no parameter has that ID.
constexpr const Row* find(std::string_view id) noexcept
{
    for (const auto& row : table)
        if (std::string_view(row.id) == id)
            return &row;
    return nullptr;
}
} // namespace zqv::parameters
