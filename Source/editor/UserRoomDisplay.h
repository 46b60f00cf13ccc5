#pragma once

#include "engine/UserImpulseFile.h"

#include <juce_core/juce_core.h>

namespace zqv::panel
{
// Whether the window takes this file as a room: one whose extension a room file has
// (WAV, AIFF, AIFC, and FLAC where this build reads it), not a folder.
bool takesRoomFile(const juce::File& file);

// What the selector's tooltip says of a user room: "my hall.wav — stereo, 3.70 s, 48 kHz".
juce::String describeUserRoom(const zqv::UserImpulseSamples& room);
} // namespace zqv::panel
