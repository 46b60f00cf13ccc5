// The host window on Linux: an X11 window on the display in $DISPLAY, and the run loop
// a host lends its plug-ins through the frame (Steinberg::Linux::IRunLoop), since
// Linux has no event loop every program shares. The plug-in registers the file
// descriptors and timers its own event handling needs; runFor() serves them.
#include "HostWindow.h"

#include <pluginterfaces/gui/iplugview.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdio>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

namespace tinderhall::host
{
namespace
{
using namespace Steinberg;
using Clock = std::chrono::steady_clock;

template <class Interface>
tresult answerFor(Interface* self, const TUID iid, void** object)
{
    if (FUnknownPrivate::iidEqual(iid, Interface::iid) || FUnknownPrivate::iidEqual(iid, FUnknown::iid))
    {
        *object = self;
        return kResultOk;
    }
    *object = nullptr;
    return kNoInterface;
}

// One for the process: plug-ins share their host's run loop across all their views and
// may keep their registrations from one view to the next.
class RunLoop final : public Linux::IRunLoop
{
public:
    tresult PLUGIN_API registerEventHandler(Linux::IEventHandler* handler, Linux::FileDescriptor fd) override
    {
        if (handler == nullptr || fd < 0)
            return kInvalidArgument;
        handler->addRef();
        handlers.push_back({ handler, fd });
        return kResultTrue;
    }

    tresult PLUGIN_API unregisterEventHandler(Linux::IEventHandler* handler) override
    {
        auto removed = std::stable_partition(handlers.begin(), handlers.end(), [handler](const auto& h)
                                             { return h.handler != handler; });
        const bool any = removed != handlers.end();
        for (auto it = removed; it != handlers.end(); ++it)
            it->handler->release();
        handlers.erase(removed, handlers.end());
        return any ? kResultTrue : kInvalidArgument;
    }

    tresult PLUGIN_API registerTimer(Linux::ITimerHandler* handler, Linux::TimerInterval milliseconds) override
    {
        if (handler == nullptr || milliseconds == 0)
            return kInvalidArgument;
        handler->addRef();
        const auto interval = std::chrono::milliseconds(milliseconds);
        timers.push_back({ handler, interval, Clock::now() + interval });
        return kResultTrue;
    }

    tresult PLUGIN_API unregisterTimer(Linux::ITimerHandler* handler) override
    {
        auto removed = std::stable_partition(timers.begin(), timers.end(), [handler](const auto& t)
                                             { return t.handler != handler; });
        const bool any = removed != timers.end();
        for (auto it = removed; it != timers.end(); ++it)
            it->handler->release();
        timers.erase(removed, timers.end());
        return any ? kResultTrue : kInvalidArgument;
    }

    tresult PLUGIN_API queryInterface(const TUID iid, void** object) override { return answerFor(this, iid, object); }
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }

    // Serves ready descriptors and due timers until the time is up. Callbacks may
    // register and unregister, so each round works on a copy and asks again whether a
    // handler is still registered before calling it.
    void runUntil(Clock::time_point end, Display* display)
    {
        for (;;)
        {
            discardOwnEvents(display);
            const auto now = Clock::now();
            fireDueTimers(now);
            if (now >= end)
                return;

            auto wake = end;
            for (const auto& t : timers)
                wake = std::min(wake, t.due);
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count();

            std::vector<pollfd> fds;
            for (const auto& h : handlers)
                fds.push_back({ h.fd, POLLIN, 0 });
            if (::poll(fds.data(), fds.size(), int(std::max<long long>(0, wait) + 1)) <= 0)
                continue;

            const auto registered = handlers;
            for (size_t i = 0; i < fds.size(); ++i)
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && stillRegistered(registered[i]))
                    registered[i].handler->onFDIsSet(registered[i].fd);
        }
    }

private:
    struct EventHandler
    {
        Linux::IEventHandler* handler;
        int fd;
    };
    struct Timer
    {
        Linux::ITimerHandler* handler;
        std::chrono::milliseconds interval;
        Clock::time_point due;
    };

    bool stillRegistered(const EventHandler& h) const
    {
        return std::any_of(handlers.begin(), handlers.end(), [&](const auto& other)
                           { return other.handler == h.handler && other.fd == h.fd; });
    }

    void fireDueTimers(Clock::time_point now)
    {
        const auto due = timers;
        for (const auto& t : due)
        {
            if (t.due > now)
                continue;
            auto current = std::find_if(timers.begin(), timers.end(), [&](const auto& other)
                                        { return other.handler == t.handler; });
            if (current == timers.end())
                continue;
            current->due = now + current->interval;
            t.handler->onTimer();
        }
    }

    // Our own connection only hears about our windows; nothing in them needs an answer.
    static void discardOwnEvents(Display* display)
    {
        while (XPending(display) > 0)
        {
            XEvent event;
            XNextEvent(display, &event);
        }
    }

    std::vector<EventHandler> handlers;
    std::vector<Timer> timers;
};

RunLoop& sharedRunLoop()
{
    static RunLoop loop;
    return loop;
}

Display* sharedDisplay()
{
    static Display* display = []
    {
        auto* opened = XOpenDisplay(nullptr);
        if (opened == nullptr)
            throw std::runtime_error("cannot open the X display (is DISPLAY set?)");
        // A desktop's window manager creates these atoms; the plug-in's window code
        // only looks them up, and a bare X server (Xvfb) would fail its first use.
        for (const char* name : { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING",
                                  "WM_CHANGE_STATE", "WM_STATE" })
            XInternAtom(opened, name, False);
        XSync(opened, False);
        return opened;
    }();
    return display;
}
} // namespace

struct HostWindow::Native
{
    Display* display = nullptr;
    Window window = 0;
    int width = 0;
    int height = 0;
};

void HostWindow::prepareWindowSystem()
{
    sharedDisplay();
}

HostWindow::HostWindow(int width, int height) : native(std::make_unique<Native>())
{
    native->display = sharedDisplay();
    native->width = width;
    native->height = height;
    auto* display = native->display;
    const int screen = DefaultScreen(display);
    native->window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, unsigned(width), unsigned(height),
                                         0, BlackPixel(display, screen), BlackPixel(display, screen));
    XStoreName(display, native->window, "tinderhall-host-info");
    XSelectInput(display, native->window, StructureNotifyMask);
    XMapWindow(display, native->window);
    // Shown before the plug-in embeds into it, as a host's editor window is.
    for (;;)
    {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MapNotify && event.xmap.window == native->window)
            break;
    }
}

HostWindow::~HostWindow()
{
    XDestroyWindow(native->display, native->window);
    XSync(native->display, False);
}

void* HostWindow::nativeHandle() const
{
    return reinterpret_cast<void*>(native->window);
}

const char* HostWindow::platformType()
{
    return kPlatformTypeX11EmbedWindowID;
}

void HostWindow::setSize(int width, int height)
{
    native->width = width;
    native->height = height;
    XResizeWindow(native->display, native->window, unsigned(width), unsigned(height));
    XSync(native->display, False);
}

void HostWindow::runFor(std::chrono::milliseconds duration)
{
    XSync(native->display, False);
    sharedRunLoop().runUntil(Clock::now() + duration, native->display);
}

Pixels HostWindow::capture() const
{
    auto* display = native->display;
    XSync(display, False);
    auto* image = XGetImage(display, native->window, 0, 0, unsigned(native->width), unsigned(native->height),
                            AllPlanes, ZPixmap);
    if (image == nullptr)
        throw std::runtime_error("cannot read the window's pixels");

    // Each colour's mask gives its place in the pixel value.
    auto component = [](unsigned long pixel, unsigned long mask)
    {
        if (mask == 0)
            return std::uint8_t(0);
        int shift = 0;
        while (((mask >> shift) & 1) == 0)
            ++shift;
        const auto bits = mask >> shift;
        const auto value = (pixel & mask) >> shift;
        return std::uint8_t(bits == 0xFF ? value : value * 255 / bits);
    };

    Pixels pixels;
    pixels.width = native->width;
    pixels.height = native->height;
    pixels.rgb.resize(size_t(pixels.width) * size_t(pixels.height) * 3);
    auto* out = pixels.rgb.data();
    for (int y = 0; y < pixels.height; ++y)
        for (int x = 0; x < pixels.width; ++x)
        {
            const auto pixel = XGetPixel(image, x, y);
            *out++ = component(pixel, image->red_mask);
            *out++ = component(pixel, image->green_mask);
            *out++ = component(pixel, image->blue_mask);
        }
    XDestroyImage(image);
    return pixels;
}

int HostWindow::childWindowCount() const
{
    XSync(native->display, False);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(native->display, native->window, &root, &parent, &children, &count) == 0)
        return -1;
    if (children != nullptr)
        XFree(children);
    return int(count);
}

Steinberg::FUnknown* HostWindow::runLoop()
{
    return &sharedRunLoop();
}

std::size_t HostWindow::processMemory()
{
    long pages = 0, resident = 0;
    if (auto* statm = std::fopen("/proc/self/statm", "r"))
    {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(statm);
    }
    return std::size_t(resident) * std::size_t(sysconf(_SC_PAGESIZE));
}
} // namespace tinderhall::host
