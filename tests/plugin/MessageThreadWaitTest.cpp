// The wait against the framework's own plug-in message thread and host-driven loop, the
// two classes the LV2 wrapper uses on Linux, in one process.
#include <gtest/gtest.h>

// The framework's message thread needs the X declarations; gtest comes first, as X's
// macros (None, Bool) would break it.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include <juce_audio_plugin_client/utility/juce_LinuxMessageThread.h>

#include "plugin/MessageThreadWait.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace
{
using MessageThreadRef = juce::SharedResourcePointer<juce::MessageThread>;
using WaitRef = juce::SharedResourcePointer<MessageThreadWait>;

constexpr int deliveryTimeoutMs = 5000;

juce::Thread* threadOf(MessageThreadRef& messageThread)
{
    return &messageThread.get();
}

// Runs `post` on a thread of its own (as a timer or the audio side would) and waits for
// the callback it sets off; returns the thread the callback ran on, or nullopt.
std::optional<juce::Thread*> deliveredOn(const std::function<void(std::function<void()>)>& post)
{
    auto ranOn = std::make_shared<std::atomic<juce::Thread*>>(nullptr);
    auto done = std::make_shared<juce::WaitableEvent>();
    std::thread poster([&]
                       { post([ranOn, done]
                              {
                                  ranOn->store(juce::Thread::getCurrentThread());
                                  done->signal(); }); });
    poster.join();
    if (! done->wait(deliveryTimeoutMs))
        return std::nullopt;
    return ranOn->load();
}

std::optional<juce::Thread*> asyncCallDeliveredOn()
{
    return deliveredOn([](std::function<void()> callback)
                       { juce::MessageManager::callAsync(std::move(callback)); });
}

struct OneShotUpdater final : juce::AsyncUpdater
{
    std::function<void()> callback;
    void handleAsyncUpdate() override { callback(); }
};

struct CountingTimer final : juce::Timer
{
    std::function<void()> callback;
    std::atomic<int> calls { 0 };
    void timerCallback() override
    {
        if (++calls == 5)
        {
            stopTimer();
            callback();
        }
    }
};

long kernelThreadId(juce::Thread& thread)
{
    std::atomic<long> tid { 0 };
    juce::WaitableEvent done;
    juce::MessageManager::callAsync([&]
                                    {
                                        EXPECT_EQ(juce::Thread::getCurrentThread(), &thread);
                                        tid = static_cast<long>(syscall(SYS_gettid));
                                        done.signal(); });
    EXPECT_TRUE(done.wait(deliveryTimeoutMs));
    return tid;
}

// Voluntary and involuntary context switches of one thread of this process.
long contextSwitches(long tid)
{
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    long total = 0;
    for (std::string line; std::getline(status, line);)
        if (line.find("ctxt_switches:") != std::string::npos)
            total += std::stol(line.substr(line.find(':') + 1));
    return total;
}

long wakeUpsOver(long tid, int milliseconds)
{
    const long before = contextSwitches(tid);
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return contextSwitches(tid) - before;
}

// How often the message thread wakes while nothing is posted: the framework's loop alone
// wakes about once a millisecond, the waiting one only for events (and once a second).
constexpr int quietWindowMs = 600;
constexpr long pollingWakeUpsAtLeast = 150;
constexpr long waitingWakeUpsAtMost = 15;

void settle()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// The thread's end tells the message manager to stop (it takes no more messages), as
// the last instance does in a host before the framework shuts down: one thread serves
// every case, and the end is checked in a process of its own.
class MessageThreadWaitTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { suiteThread = std::make_unique<MessageThreadRef>(); }
    static void TearDownTestSuite()
    {
        suiteThread.reset();
        juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
    }

    static std::unique_ptr<MessageThreadRef> suiteThread;
};

std::unique_ptr<MessageThreadRef> MessageThreadWaitTest::suiteThread;
} // namespace

TEST_F(MessageThreadWaitTest, SleepsUntilAnEventAndDeliversMessagesTimersAndUpdates)
{
    MessageThreadRef messageThread;
    const long tid = kernelThreadId(*messageThread);
    ASSERT_NE(tid, 0);
    EXPECT_GE(wakeUpsOver(tid, quietWindowMs), pollingWakeUpsAtLeast) << "the framework's loop alone polls";

    WaitRef wait;
    settle();
    EXPECT_LE(wakeUpsOver(tid, quietWindowMs), waitingWakeUpsAtMost);

    EXPECT_EQ(asyncCallDeliveredOn(), threadOf(messageThread));

    OneShotUpdater updater;
    EXPECT_EQ(deliveredOn([&](std::function<void()> callback)
                          {
                              updater.callback = std::move(callback);
                              updater.triggerAsyncUpdate(); }),
              threadOf(messageThread));

    CountingTimer timer;
    EXPECT_EQ(deliveredOn([&](std::function<void()> callback)
                          {
                              timer.callback = std::move(callback);
                              timer.startTimer(10); }),
              threadOf(messageThread));
    timer.stopTimer();

    // Delivering them left it waiting, not polling.
    settle();
    EXPECT_LE(wakeUpsOver(tid, quietWindowMs), waitingWakeUpsAtMost);
}

TEST_F(MessageThreadWaitTest, StepsAsideWhileAHostDrivesTheLoopAndWaitsAgainAfterTheEditor)
{
    MessageThreadRef messageThread;
    // The first instance made before the window opens, or while it is open.
    for (const bool madeWhileHostDrives : { false, true })
    {
        SCOPED_TRACE(madeWhileHostDrives ? "made while the host drives" : "made before");
        std::optional<WaitRef> wait;
        if (! madeWhileHostDrives)
            wait.emplace();
        settle();

        {
            // A window opening: the framework stops its thread (this returns only if the
            // wait let go of it) and the host's thread, this one, drives the loop.
            juce::SharedResourcePointer<juce::HostDrivenEventLoop> hostLoop;
            EXPECT_FALSE(messageThread->isRunning());
            if (madeWhileHostDrives)
                wait.emplace();

            auto done = std::make_shared<std::atomic<bool>>(false);
            juce::MessageManager::callAsync([done]
                                            { *done = true; });
            // Returns only when nothing is pending: the wait's descriptor must not stay
            // readable on the host's thread.
            hostLoop->processPendingEvents();
            EXPECT_TRUE(*done);
            hostLoop->processPendingEvents();

            (*wait)->resumeAfterEditor();
        }

        ASSERT_TRUE(messageThread->isRunning());
        EXPECT_EQ(asyncCallDeliveredOn(), threadOf(messageThread));
        const long tid = kernelThreadId(*messageThread);
        settle();
        EXPECT_LE(wakeUpsOver(tid, quietWindowMs), waitingWakeUpsAtMost);
    }
}

TEST_F(MessageThreadWaitTest, InstancesComeAndGoInAnyOrderWhileTheThreadWaits)
{
    MessageThreadRef messageThread;
    for (int round = 0; round < 6; ++round)
    {
        std::vector<std::unique_ptr<WaitRef>> waits;
        for (int i = 0; i < 4; ++i)
            waits.push_back(std::make_unique<WaitRef>());
        settle();
        EXPECT_EQ(asyncCallDeliveredOn(), threadOf(messageThread)) << "round " << round;

        // Let go oldest first, newest first, or from another thread, while the thread sleeps.
        if (round % 3 == 1)
            std::reverse(waits.begin(), waits.end());
        if (round % 3 == 2)
            std::thread([&]
                        { waits.clear(); })
                .join();
        waits.clear();

        // Without the wait the thread polls again and still delivers.
        EXPECT_EQ(asyncCallDeliveredOn(), threadOf(messageThread)) << "round " << round;
    }
}

TEST(MessageThreadWaitEndTest, TheLastInstanceTakesTheThreadDownAfterTheWait)
{
    // The child must start afresh as its own program: the earlier cases left threads
    // in this one. Under an emulator without a binfmt handler it cannot.
    if (std::getenv("TINDERHALL_NO_REEXEC") != nullptr)
        GTEST_SKIP() << "a program cannot start itself again under this emulator";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(20); // a hang fails the case instead of the whole run
            auto messageThread = std::make_unique<MessageThreadRef>();
            auto wait = std::make_unique<WaitRef>();
            settle();
            wait.reset();
            messageThread.reset();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
