#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <mutex>
#include <optional>
#include <utility>

class PluginProcessor;

// Loads room files for the processor on a thread of its own, one at a time, so that
// the window's message thread never waits for a file, not even when the window
// closes while one loads. A file given while another is loading waits for it and
// replaces any file still waiting (whose result is never reported): the last file
// given is the room the user ends up with. The thread starts with the first file.
class UserRoomLoader : private juce::Thread
{
public:
    // Called on the loader's thread once a file has been tried.
    using Finished = std::function<void(const juce::Result& result)>;

    explicit UserRoomLoader(PluginProcessor& processor);
    // Lets a load that is running finish (the processor cannot stop it halfway); a
    // file still waiting is not loaded.
    ~UserRoomLoader() override;

    void load(const juce::File& file, Finished whenFinished);

private:
    void run() override;
    std::optional<std::pair<juce::File, Finished>> takeWaiting();

    PluginProcessor& processor;
    std::mutex waitingLock;
    std::optional<std::pair<juce::File, Finished>> waiting;
    juce::WaitableEvent wake;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(UserRoomLoader)
};
