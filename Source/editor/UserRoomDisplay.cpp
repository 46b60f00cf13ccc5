#include "editor/UserRoomDisplay.h"

namespace zqv::panel
{
bool takesRoomFile(const juce::File& file)
{
    const auto extension = file.getFileExtension().toLowerCase();
    const bool known = extension == ".wav" || extension == ".wave" || extension == ".aif" || extension == ".aiff"
        || extension == ".aifc" || (extension == ".flac" && zqv::readsFlacFiles());
    return known && ! file.isDirectory();
}

juce::String describeUserRoom(const zqv::UserImpulseSamples& room)
{
    const auto layout = room.channels == 1 ? "mono" : room.channels == 2 ? "stereo"
                                                                         : "true stereo";
    const auto seconds = room.sampleRate > 0.0 ? (double) room.length / room.sampleRate : 0.0;
    // 48 kHz, 44.1 kHz, 11.025 kHz: the rate's own digits, no trailing zeros.
    auto kiloHertz = juce::String(room.sampleRate / 1000.0, 3);
    while (kiloHertz.containsChar('.') && (kiloHertz.endsWithChar('0') || kiloHertz.endsWithChar('.')))
        kiloHertz = kiloHertz.dropLastCharacters(1);
    return room.name + juce::String(juce::CharPointer_UTF8(" \xe2\x80\x94 ")) + layout + ", "
        + juce::String(seconds, 2) + " s, " + kiloHertz + " kHz";
}
} // namespace zqv::panel
