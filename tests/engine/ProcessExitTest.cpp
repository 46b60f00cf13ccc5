// A host or a program may end its process with instances still alive and their
// builders loading: nothing a builder uses may be destroyed by the exit handlers
// under it. The address sanitizer run catches a use after free here.
#include "engine/ReverbEngine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace
{
using zqv::ReverbEngine;

// Owners left alive on purpose, reachable so the leak checker does not count them.
std::vector<std::unique_ptr<ReverbEngine>>* owners = nullptr;

[[noreturn]] void exitWhileBuildersLoad()
{
    owners = new std::vector<std::unique_ptr<ReverbEngine>>();
    for (const double rate : { 48000.0, 96000.0, 44100.0 })
    {
        owners->push_back(std::make_unique<ReverbEngine>());
        owners->back()->prepare({ rate, 128, 2 }, 5, 100.0f);
    }
    // The audio thread: a new Decay every block, so every builder loads all the time.
    std::thread([]
                {
        juce::AudioBuffer<float> block(2, 128);
        for (int b = 0;; ++b)
            for (auto& owner : *owners)
            {
                block.clear();
                block.setSample(0, 0, 1.0f);
                owner->requestImpulse(b % 3 == 0 ? 0 : 5, 20.0f + (float) (b % 80));
                owner->render(block, 128, false);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            } })
        .detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    std::exit(0);
}

TEST(ProcessExit, BuildersLoadingWhileTheProcessExitsFindEverythingTheyUse)
{
    // The child starts afresh as its own program, away from this one's threads; under
    // an emulator without a binfmt handler a program cannot start itself again, and
    // the child is forked instead (nothing here has started a thread yet).
    if (std::getenv("TINDERHALL_NO_REEXEC") == nullptr)
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A few times: the exit handlers take well under a millisecond.
    for (int run = 0; run < 5; ++run)
        EXPECT_EXIT(exitWhileBuildersLoad(), testing::ExitedWithCode(0), "") << "run " << run;
}
} // namespace
