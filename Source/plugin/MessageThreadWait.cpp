#include "plugin/MessageThreadWait.h"

// The framework's message thread opens the X connection (XWindowSystem), so its header
// needs the X declarations, as in the framework's own LV2 wrapper. They stay in this file.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#if JUCE_LINUX || JUCE_BSD

#include <juce_audio_plugin_client/utility/juce_LinuxMessageThread.h>
#include <juce_events/native/juce_linux_EventLoopInternal.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace
{
// A descriptor registered from another thread while the loop sleeps is seen within this.
constexpr int longestSleepMs = 1000;

struct Pipe
{
    int readEnd = -1;
    int writeEnd = -1;

    Pipe()
    {
        int ends[2];
        if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) == 0)
        {
            readEnd = ends[0];
            writeEnd = ends[1];
        }
    }

    ~Pipe()
    {
        if (readEnd >= 0)
            close(readEnd);
        if (writeEnd >= 0)
            close(writeEnd);
    }

    bool isOpen() const noexcept { return readEnd >= 0; }

    void signal() const noexcept
    {
        const char byte = 1;
        [[maybe_unused]] const auto written = write(writeEnd, &byte, 1);
    }

    void drain() const noexcept
    {
        char bytes[16];
        while (read(readEnd, bytes, sizeof bytes) > 0)
        {
        }
    }

    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
};

// What the event loop's callback and the framework's thread see. It may outlive the
// MessageThreadWait (the loop can still hold the callback for one more pass), so it keeps
// no reference to the thread's lifetime, only its address for comparisons.
struct WaitState final : juce::Thread::Listener
{
    explicit WaitState(juce::Thread& owner) : thread(owner) {}

    // Readable while the framework's thread should wait in waitForEvents(): the loop
    // then calls it on every pass.
    Pipe armed;
    // Ends a wait early: a stop request, or the wait being taken down.
    Pipe wake;
    juce::Thread& thread;

    std::mutex mutex;
    bool isArmed = false;
    bool closing = false;

    void arm()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        armLocked();
    }

    void armLocked() noexcept
    {
        if (closing || isArmed)
            return;
        isArmed = true;
        armed.signal();
    }

    void disarmLocked() noexcept
    {
        if (! isArmed)
            return;
        isArmed = false;
        armed.drain();
    }

    // Called by whoever stops the framework's thread (a window opening, the last instance
    // going): the wait must end now, and the loop must not find the descriptor readable
    // on a host's thread, which would never run out of events.
    void exitSignalSent() override
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            disarmLocked();
        }
        wake.signal();
    }

    void close()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            closing = true;
            disarmLocked();
        }
        wake.signal();
    }

    bool mayWaitHere()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        const bool own = ! closing && juce::Thread::getCurrentThread() == &thread && ! thread.threadShouldExit();
        if (! own)
            disarmLocked();
        return own;
    }

    // The thread is only looked at from itself, where it is alive by definition.
    void armIfOnOwnThread()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (! closing && juce::Thread::getCurrentThread() == &thread && ! thread.threadShouldExit())
            armLocked();
    }

    void waitForEvents()
    {
        if (! mayWaitHere())
            return;

        std::vector<pollfd> descriptors { { wake.readEnd, POLLIN, 0 } };
        for (const int fd : juce::LinuxEventLoopInternal::getRegisteredFds())
            if (fd != armed.readEnd)
                descriptors.push_back({ fd, POLLIN, 0 });

        poll(descriptors.data(), static_cast<nfds_t>(descriptors.size()), longestSleepMs);
        wake.drain();
    }
};
} // namespace

struct MessageThreadWait::Impl
{
    juce::SharedResourcePointer<juce::MessageThread> messageThread;
    std::shared_ptr<WaitState> state = std::make_shared<WaitState>(*messageThread);
    bool registered = false;

    Impl()
    {
        if (! state->armed.isOpen() || ! state->wake.isOpen())
            return; // out of descriptors: the thread keeps polling

        juce::LinuxEventLoop::registerFdCallback(state->armed.readEnd,
                                                 [shared = state](int)
                                                 { shared->waitForEvents(); });
        messageThread->addListener(state.get());
        registered = true;
        state->arm();
    }

    ~Impl()
    {
        if (! registered)
            return;
        state->close();
        messageThread->removeListener(state.get());
        juce::LinuxEventLoop::unregisterFdCallback(state->armed.readEnd);
    }
};

MessageThreadWait::MessageThreadWait() : impl(std::make_unique<Impl>()) {}

MessageThreadWait::~MessageThreadWait() = default;

void MessageThreadWait::resumeAfterEditor()
{
    if (! impl->registered)
        return;
    juce::MessageManager::callAsync([weak = std::weak_ptr<WaitState>(impl->state)]
                                    {
                                        if (auto state = weak.lock())
                                            state->armIfOnOwnThread(); });
}

#else

struct MessageThreadWait::Impl
{
};

MessageThreadWait::MessageThreadWait() = default;
MessageThreadWait::~MessageThreadWait() = default;
void MessageThreadWait::resumeAfterEditor() {}

#endif
