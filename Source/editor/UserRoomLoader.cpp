#include "editor/UserRoomLoader.h"

UserRoomLoader::UserRoomLoader(PluginProcessor& p, Finished whenFinished)
    : juce::Thread("Tinderhall room loader"),
      processor(p),
      finished(std::move(whenFinished))
{
}

UserRoomLoader::~UserRoomLoader()
{
    signalThreadShouldExit();
    wake.signal();
    stopThread(-1);
}

void UserRoomLoader::load(const juce::File& file)
{
    {
        const std::lock_guard<std::mutex> hold(waitingLock);
        waiting = file;
    }
    if (! isThreadRunning())
        startThread();
    wake.signal();
}

std::optional<juce::File> UserRoomLoader::takeWaitingFile()
{
    const std::lock_guard<std::mutex> hold(waitingLock);
    auto file = std::move(waiting);
    waiting.reset();
    return file;
}

void UserRoomLoader::run()
{
    while (! threadShouldExit())
    {
        const auto file = takeWaitingFile();
        if (! file)
        {
            wake.wait(-1);
            continue;
        }
        const auto result = processor.loadUserImpulse(*file);
        finished(*file, result);
    }
}

bool UserRoomLoader::takesFile(const juce::File& file)
{
    const auto extension = file.getFileExtension().toLowerCase();
    const bool known = extension == ".wav" || extension == ".wave" || extension == ".aif" || extension == ".aiff"
        || extension == ".aifc" || (extension == ".flac" && zqv::readsFlacFiles());
    return known && ! file.isDirectory();
}

namespace zqv::panel
{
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
