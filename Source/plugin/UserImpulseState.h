#pragma once

#include "engine/UserImpulseFile.h"

#include <juce_data_structures/juce_data_structures.h>

#include <cstdint>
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

// The longest text a room within UserImpulseLimits can have (4 channels of 20 s at
// 768 kHz in 32 bits): the header, then the samples compressed no larger than zlib's
// bound for any of its settings (an eighth and a sixty-fourth over the data, 11 bytes
// of framing), all in base64. A saved block allows this one string past its limit.
struct UserImpulseTextLimits
{
    static constexpr std::uint64_t headerBytes = 20;
    static constexpr std::uint64_t maxSampleBytes = (std::uint64_t) UserImpulseLimits::maxChannels
        * (std::uint64_t)(UserImpulseLimits::maxSeconds * UserImpulseLimits::maxRate)
        * (std::uint64_t)(UserImpulseLimits::maxIntegerBits / 8);
    static constexpr std::uint64_t maxCompressedBytes = maxSampleBytes + (maxSampleBytes + 7) / 8 + (maxSampleBytes + 63) / 64 + 11;
    static constexpr std::uint64_t maxTextBytes = 4 * ((headerBytes + maxCompressedBytes + 2) / 3);
};

// The samples as text: base64 of a short header (format, bits, channels, length,
// rate) and the zlib-compressed samples at the file's own bit depth, each channel
// as byte planes. Lossless: the decoded samples are the encoded ones bit for bit.
juce::String encodeUserImpulseAudio(const UserImpulseSamples& samples);

// The samples the text holds, or nothing unless it is complete and canonical: plain
// base64 (no line breaks, padded), a header a room file could have (1, 2 or 4
// channels, 8 to 768 kHz, 1 frame to 20 s, a bit depth the loader reads), a zlib
// stream of exactly that many samples whose checksum closes the text, and every
// sample in its canonical form (in range for its bits, finite). The compressed bytes
// themselves are not compared with what this build's zlib would write: another zlib
// may compress the same samples differently, and its blocks load here too.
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
// The same with the text already encoded (a room kept as it was loaded or first saved).
void writeUserImpulse(juce::ValueTree& variables, const juce::String& name, const juce::String& encodedAudio);
void removeUserImpulse(juce::ValueTree& variables);
} // namespace zqv
