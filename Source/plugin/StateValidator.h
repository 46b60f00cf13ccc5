#pragma once

namespace zqv
{
struct CheckedState
{
    bool complete = false;
    // The bytes of the user room's audio property (name, length and value), the one
    // string allowed past the string limit; 0 when the block has none.
    unsigned long userImpulseAudioBytes = 0;
};

// Complete when the bytes hold exactly one value-tree node in JUCE's binary form,
// within the limits a saved block may have (nine levels, 256 nodes, 64 properties
// and 256 children per node, names and strings of at most 4096 bytes, only the
// scalar value types the plug-in writes) and nothing follows it. One string may be
// longer: the user room's audio ("userImpulseAudio" in the root's "Variables"
// child), up to the longest text a room can have.
// Runs before the framework parses anything, so a hostile block cannot make the
// parser recurse deeply, allocate huge arrays or read past the end.
CheckedState checkState(const void* data, unsigned long size);

inline bool isCompleteState(const void* data, unsigned long size)
{
    return checkState(data, size).complete;
}
} // namespace zqv
