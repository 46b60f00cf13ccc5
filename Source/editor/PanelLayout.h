#pragma once

// Every fact about the panel's drawing in one place: where the controls sit, which
// filmstrip and parameter each one has, how the strips were rendered, and the window
// sizes. Plain constants with no framework types, so that the editor, the artwork
// generator, the benchmarks and the build (cmake/Resources.cmake reads the selector
// frame list from this file) all use the same values.

#include "plugin/ParameterTable.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace zqv::panel
{
struct Point
{
    float x;
    float y;
};

struct Rectangle
{
    int x;
    int y;
    int width;
    int height;
};

// Where the panel picture sits on the design canvas the control centres are measured on.
inline constexpr Rectangle crop { 200, 251, 1541, 559 };

// The three filmstrips a control can be drawn from.
enum class Strip
{
    knob,    // 128 grey knob frames
    teal,    // 128 teal knob frames
    selector // the sixteen selector frames
};

// Every filmstrip frame is a square picture of this many pixels a side.
inline constexpr int frameSide = 256;

// How a strip's frames are placed in a control's square: the strips were rendered
// with the art covering artFraction of a 206/256 square, and each frame is shifted
// left and up by offset times its drawn size.
struct StripPlacement
{
    float artFraction;
    Point offset;
};

inline constexpr StripPlacement knobPlacement { 0.799f, { 0.002f, 0.0000845f } };
inline constexpr StripPlacement tealPlacement { 0.798f, { 0.002f, 0.00023620001f } };
inline constexpr StripPlacement selectorPlacement { 0.799f, { 0.0004554f, 0.0000888f } };

constexpr const StripPlacement& placementOf(Strip strip) noexcept
{
    return strip == Strip::teal ? tealPlacement : strip == Strip::selector ? selectorPlacement
                                                                           : knobPlacement;
}

// One control of the panel, in focus order.
struct Control
{
    const char* title;           // what a screen reader announces; printed in capitals
    Point centre;                // on the design canvas
    Strip strip;                 // the filmstrip it is drawn from
    parameters::Index parameter; // the row of parameters::table it controls
};

inline constexpr std::array<Control, 9> controls { {
    { "Input", { 377.28f, 383.56f }, Strip::knob, parameters::input },
    { "Output", { 634.51f, 383.66f }, Strip::knob, parameters::output },
    { "Decay", { 892.6f, 382.94f }, Strip::knob, parameters::decay },
    { "Mix", { 1149.39f, 382.19f }, Strip::knob, parameters::mix },
    { "Pre-delay", { 377.98f, 645.09f }, Strip::knob, parameters::preDelay },
    { "High-pass", { 634.94f, 645.12f }, Strip::knob, parameters::highPass },
    { "Low-pass", { 892.4f, 645.49f }, Strip::knob, parameters::lowPass },
    { "Dirt", { 1148.36f, 645.72f }, Strip::teal, parameters::dirt },
    { "Reverb type", { 1504.16f, 521.13f }, Strip::selector, parameters::reverbType },
} };

// Each control is a square of this fraction of the window's width, centred on its point.
inline constexpr float controlSideFraction = 0.10255916f;

// Selector slot k shows position k; only these sixteen frames were rendered (87, not 88).
// cmake/Resources.cmake reads this line: keep the list on it.
inline constexpr std::array<int, 16> selectorFrameNumbers { 48, 56, 64, 72, 80, 87, 95, 103, 111, 119, 0, 8, 16, 24, 32, 40 };

// Small per-position corrections of the selector artwork, in degrees clockwise.
inline constexpr std::array<float, 16> selectorAngleTrims {
    -0.88413f, -1.2743f, -1.70459f, -2.04944f, -2.41629f, 0.1055f, -0.01918f, -0.24118f,
    -0.22905f, -0.17887f, -0.14655f, -0.03443f, -0.02881f, -0.10802f, -0.26178f, -0.5266f
};

// Rotary travel in radians, 0 = 12 o'clock, clockwise.
inline constexpr float rotaryStart = 3.6651914f;      // 210 degrees
inline constexpr float knobRotaryEnd = 8.901179f;     // 300 degrees of travel
inline constexpr float selectorRotaryEnd = 9.948377f; // a full turn

// While the user's own room is heard, the reverb-type selector is drawn at this opacity.
inline constexpr float userRoomSelectorOpacity = 0.4f;

// While a file the window can take is dragged over it: an outline in the Dirt
// label's teal (0xAARRGGBB) around a faint wash of it, inset by half the outline.
inline constexpr std::uint32_t dropOutlineColour = 0xFF47B5ADu;
inline constexpr std::uint32_t dropWashColour = 0x1447B5ADu;
inline constexpr float dropOutlineWidthFraction = 0.003f; // of the window's width
inline constexpr float dropCornerFraction = 0.008f;       // of the window's width

// The window's width at 100 %, and the four sizes of the size menu (75 % .. 150 %);
// the height follows the panel's proportions.
inline constexpr double baseWidth = 900.0;
inline constexpr std::array<double, 4> sizeScales { 0.75, 1.0, 1.25, 1.5 };

// The window's size in pixels for a size choice from 1 (75 %) to 4 (150 %), rounded
// to nearest with halves to even. Hosts are told this size, so tools that check
// what a host sees use it too.
struct WindowSize
{
    int width;
    int height;
};
inline WindowSize windowSizeForChoice(int choice)
{
    const auto width = std::nearbyint(sizeScales[static_cast<std::size_t>(choice - 1)] * baseWidth);
    const auto height = std::nearbyint(static_cast<double>(crop.height) * width / crop.width);
    return { static_cast<int>(width), static_cast<int>(height) };
}
} // namespace zqv::panel
