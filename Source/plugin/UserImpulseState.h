#pragma once

#include "engine/UserImpulseFile.h"

#include <juce_data_structures/juce_data_structures.h>

#include <optional>

namespace zqv
{
// Where a saved block keeps a user room: two strings in its "Variables" node, which
// earlier builds take over verbatim and ignore, so such a block still loads there
// (with the built-in room it names).
struct UserImpulseStateKeys
{
    static constexpr const char* name = "userImpulseName";
    static constexpr const char* audio = "userImpulseAudio";
};

// The samples as text: base64 of a short header (format, bits, channels, length,
// rate) and the zlib-compressed samples at the file's own bit depth, each channel
// as byte planes. Lossless: the decoded samples are the encoded ones bit for bit.
juce::String encodeUserImpulseAudio(const UserImpulseSamples& samples);

// The samples the text holds, or nothing unless it is complete and canonical: it
// decodes, its header is one a room file could have (1, 2 or 4 channels, 8 to
// 768 kHz, 1 frame to 20 s, a bit depth the loader reads), it holds exactly that
// many samples, each in range and finite, and encoding them again gives the same text.
std::optional<UserImpulseSamples> decodeUserImpulseAudio(const juce::String& encoded);

// A user room as stored in a "Variables" node.
struct StoredUserImpulse
{
    enum class Kind
    {
        none,   // the node carries no user room (every block saved before there were any)
        room,   // a complete one, in samples
        damaged // part of one, or one that does not decode: the block is refused
    };
    Kind kind = Kind::none;
    UserImpulseSamples samples;
};

StoredUserImpulse readUserImpulse(const juce::ValueTree& variables);
void writeUserImpulse(juce::ValueTree& variables, const UserImpulseSamples& samples);
void removeUserImpulse(juce::ValueTree& variables);
} // namespace zqv
