#pragma once

#include <memory>

// In an LV2 host on Linux the framework gives the plug-in a message thread of its own,
// whose loop sleeps 1 ms whenever nothing is pending: a thousand wake-ups a second for a
// plug-in at rest. While that thread drives the event loop, a MessageThreadWait makes it
// sleep instead until one of the loop's descriptors (the message queue, the X connection)
// has something to read, or the thread is asked to stop.
//
// While a window is open the host drives the loop on its own thread and the framework
// stops its thread: the wait steps aside then, and resumeAfterEditor() asks for it again
// once the framework's thread runs the loop (the request is a message, so only that
// thread can take it up). Should nothing ask, the thread merely polls as it did before.
//
// One is shared by every instance of the process (juce::SharedResourcePointer); it must
// be made while the framework's message thread exists, so only in the LV2 build on Linux.
class MessageThreadWait
{
public:
    MessageThreadWait();
    ~MessageThreadWait();

    void resumeAfterEditor();

    MessageThreadWait(const MessageThreadWait&) = delete;
    MessageThreadWait& operator=(const MessageThreadWait&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};
