// The host window on Windows: a top-level HWND whose client area the plug-in's view
// fills. Windows runs every window's events through the thread's message queue, so the
// plug-in needs no run loop from its host; runFor() pumps that queue.
#include "HostWindow.h"

#include <pluginterfaces/gui/iplugview.h>

#include <windows.h>

#include <psapi.h>

#include <stdexcept>

namespace tinderhall::host
{
namespace
{
using Clock = std::chrono::steady_clock;
constexpr const wchar_t* windowClassName = L"TinderhallHostWindow";
constexpr DWORD windowStyle = WS_POPUP;

const wchar_t* registeredClass()
{
    static const bool registered = []
    {
        WNDCLASSEXW windowClass {};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = DefWindowProcW;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.hCursor = LoadCursor(nullptr, IDC_ARROW);
        windowClass.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
        windowClass.lpszClassName = windowClassName;
        return RegisterClassExW(&windowClass) != 0;
    }();
    if (! registered)
        throw std::runtime_error("cannot register the host window's class");
    return windowClassName;
}

void pumpMessages()
{
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
    {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}
} // namespace

struct HostWindow::Native
{
    HWND window = nullptr;
    int width = 0;
    int height = 0;
};

void HostWindow::prepareWindowSystem()
{
    registeredClass();
}

HostWindow::HostWindow(int width, int height) : native(std::make_unique<Native>())
{
    native->width = width;
    native->height = height;
    native->window = CreateWindowExW(0, registeredClass(), L"tinderhall-host-info", windowStyle, 0, 0, width, height,
                                     nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (native->window == nullptr)
        throw std::runtime_error("cannot create the host window (error " + std::to_string(GetLastError()) + ")");
    ShowWindow(native->window, SW_SHOWNORMAL);
    UpdateWindow(native->window);
    pumpMessages();
}

HostWindow::~HostWindow()
{
    DestroyWindow(native->window);
    pumpMessages();
}

void* HostWindow::nativeHandle() const
{
    return native->window;
}

const char* HostWindow::platformType()
{
    return Steinberg::kPlatformTypeHWND;
}

void HostWindow::setSize(int width, int height)
{
    native->width = width;
    native->height = height;
    SetWindowPos(native->window, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void HostWindow::runFor(std::chrono::milliseconds duration)
{
    const auto end = Clock::now() + duration;
    for (;;)
    {
        pumpMessages();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0)
            return;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, DWORD(left), QS_ALLINPUT);
    }
}

Pixels HostWindow::capture() const
{
    const int width = native->width;
    const int height = native->height;
    // The view's child window draws into our window's surface: copied from our DC,
    // which does not clip children.
    HDC source = GetDC(native->window);
    HDC memory = CreateCompatibleDC(source);
    BITMAPINFO info {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height; // top row first
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(source, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    const bool copied = bitmap != nullptr && SelectObject(memory, bitmap) != nullptr && BitBlt(memory, 0, 0, width, height, source, 0, 0, SRCCOPY) != 0;
    GdiFlush();

    Pixels pixels;
    if (copied)
    {
        pixels.width = width;
        pixels.height = height;
        pixels.rgb.resize(size_t(width) * size_t(height) * 3);
        const auto* in = static_cast<const std::uint8_t*>(bits); // blue, green, red, unused
        auto* out = pixels.rgb.data();
        for (size_t i = 0; i < size_t(width) * size_t(height); ++i, in += 4)
        {
            *out++ = in[2];
            *out++ = in[1];
            *out++ = in[0];
        }
    }
    DeleteDC(memory);
    if (bitmap != nullptr)
        DeleteObject(bitmap);
    ReleaseDC(native->window, source);
    if (! copied)
        throw std::runtime_error("cannot read the window's pixels");
    return pixels;
}

int HostWindow::childWindowCount() const
{
    int count = 0;
    EnumChildWindows(
        native->window, [](HWND, LPARAM counter)
        {
            ++*reinterpret_cast<int*>(counter);
            return TRUE; },
        reinterpret_cast<LPARAM>(&count));
    return count;
}

Steinberg::FUnknown* HostWindow::runLoop()
{
    return nullptr;
}

std::size_t HostWindow::processMemory()
{
    PROCESS_MEMORY_COUNTERS_EX counters {};
    counters.cb = sizeof counters;
    if (! GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                               sizeof counters))
        return 0;
    // The commit charge stands in where the system leaves the private bytes unset (Wine).
    return counters.PrivateUsage != 0 ? counters.PrivateUsage : counters.PagefileUsage;
}
} // namespace tinderhall::host
