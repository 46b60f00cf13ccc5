#include "plugin/UserRoomLoader.h"

#include "plugin/PluginProcessor.h"

UserRoomLoader::UserRoomLoader(PluginProcessor& p)
    : juce::Thread("Tinderhall room loader"),
      processor(p)
{
}

UserRoomLoader::~UserRoomLoader()
{
    signalThreadShouldExit();
    wake.signal();
    stopThread(-1);
}

void UserRoomLoader::load(const juce::File& file, Finished whenFinished)
{
    {
        const std::lock_guard<std::mutex> hold(waitingLock);
        waiting = std::make_pair(file, std::move(whenFinished));
    }
    if (! isThreadRunning())
        startThread();
    wake.signal();
}

std::optional<std::pair<juce::File, UserRoomLoader::Finished>> UserRoomLoader::takeWaiting()
{
    const std::lock_guard<std::mutex> hold(waitingLock);
    auto next = std::move(waiting);
    waiting.reset();
    return next;
}

void UserRoomLoader::run()
{
    while (! threadShouldExit())
    {
        auto next = takeWaiting();
        if (! next)
        {
            wake.wait(-1);
            continue;
        }
        const auto result = processor.loadUserImpulse(next->first);
        if (next->second)
            next->second(result);
    }
}
