#pragma once

namespace zqv
{
// True when the bytes hold exactly one complete value-tree node in JUCE's binary
// form, within the limits a saved block may have (nine levels, 256 nodes, 64
// properties and 256 children per node, names and strings of at most 4096 bytes,
// only the scalar value types the plug-in writes) and nothing follows it.
// Runs before the framework parses anything, so a hostile block cannot make the
// parser recurse deeply, allocate huge arrays or read past the end.
bool isCompleteState(const void* data, unsigned long size);
} // namespace zqv
