#pragma once

#include "plugin/PluginProcessor.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <mutex>
#include <optional>

// Loads the files dropped on the window on a thread of its own, one at a time, so
// that the message thread never waits for a file. A drop while a file is loading
// waits for it to finish and replaces any drop still waiting: the last file dropped
// is the room the user ends up with. The thread starts with the first file.
class UserRoomLoader : private juce::Thread
{
public:
    // Called on the loader's thread once a file has been tried.
    using Finished = std::function<void(const juce::File& file, const juce::Result& result)>;

    UserRoomLoader(PluginProcessor& processor, Finished whenFinished);
    // Lets a load that is running finish (the processor cannot stop it halfway);
    // a file still waiting is not loaded.
    ~UserRoomLoader() override;

    void load(const juce::File& file);

    // Whether the window takes this file: one whose extension a room file has
    // (WAV, AIFF, AIFC, and FLAC where this build reads it), not a folder.
    static bool takesFile(const juce::File& file);

private:
    void run() override;
    std::optional<juce::File> takeWaitingFile();

    PluginProcessor& processor;
    const Finished finished;
    std::mutex waitingLock;
    std::optional<juce::File> waiting;
    juce::WaitableEvent wake;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(UserRoomLoader)
};

namespace zqv::panel
{
// What the selector's tooltip says of a user room: "my hall.wav — stereo, 3.70 s, 48 kHz".
juce::String describeUserRoom(const zqv::UserImpulseSamples& room);
} // namespace zqv::panel
