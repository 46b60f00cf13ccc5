// The native window a host gives a plug-in's view to draw in (an X11 window on Linux,
// an HWND on Windows), with what the host does around it: running the window system's
// events and the plug-in's timers, and reading back the pixels it shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace Steinberg
{
class FUnknown;
}

namespace tinderhall::host
{
struct Pixels
{
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb; // rows top to bottom, three bytes a pixel
};

class HostWindow
{
public:
    // Connects to the window system as a desktop program finds it; called before the
    // plug-in is loaded, since the plug-in's window code reads what is there when it
    // starts.
    static void prepareWindowSystem();

    // A window with a client area of this size, shown.
    HostWindow(int width, int height);
    ~HostWindow();
    HostWindow(const HostWindow&) = delete;
    HostWindow& operator=(const HostWindow&) = delete;

    // What IPlugView::attached takes: the window and the platform type naming it.
    void* nativeHandle() const;
    static const char* platformType();

    void setSize(int width, int height);

    // Runs the window system's events and the plug-in's timers for this long.
    void runFor(std::chrono::milliseconds duration);

    // The window's client area as it shows now, the plug-in's view included.
    Pixels capture() const;

    // How many windows the plug-in keeps inside ours (none once its view is removed).
    int childWindowCount() const;

    // The host's run loop where the platform has plug-ins ask for one through their
    // frame (Steinberg::Linux::IRunLoop on Linux); null elsewhere.
    static Steinberg::FUnknown* runLoop();

    // The memory the process holds, in bytes, to see whether opening views leaks.
    static std::size_t processMemory();

private:
    struct Native;
    std::unique_ptr<Native> native;
};
} // namespace tinderhall::host
