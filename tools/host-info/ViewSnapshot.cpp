// The plug-in's window as a host opens it: the controller's view on a native window of
// ours, painted, captured and written as a PNG. On the way it checks what a host relies
// on: the view takes our platform's window type, reports the size of the window size
// saved in the project, and asks its frame to resize when that size changes. With
// --reopen it first opens and closes the view that many times, each in a fresh window
// as hosts do, and checks that nothing is left behind.
#include "HostModes.h"
#include "HostWindow.h"
#include "PluginHost.h"
#include "PngFile.h"
#include "SavedBlock.h"

#include "editor/PanelLayout.h"

#include <pluginterfaces/gui/iplugview.h>

#include <iostream>

namespace tinderhall::host
{
namespace
{
using std::chrono::milliseconds;

constexpr milliseconds paintRound { 150 };
// Generous limits, since a busy machine or Wine can be slow; a steady view ends the wait
// at once.
constexpr int paintRounds = 130; // about 20 s for the first stable picture
constexpr milliseconds resizeRound { 50 };
constexpr int resizeRounds = 200; // 10 s; the editor looks for a new size every 50 ms
constexpr milliseconds settleAfterClose { 100 };
// Memory a process may gain over the later openings: caches filled on the first
// openings stay, but each further opening must give back what it took.
constexpr std::size_t reopenGrowthLimit = 1024u * 1024u;

std::string sizeText(int width, int height)
{
    return std::to_string(width) + " x " + std::to_string(height);
}

// The frame a host puts around a view: it follows the view's resize requests and, on
// Linux, hands out the host's run loop.
class HostFrame final : public IPlugFrame
{
public:
    explicit HostFrame(HostWindow& windowToResize) : window(windowToResize) {}

    tresult PLUGIN_API resizeView(IPlugView* view, ViewRect* newSize) override
    {
        if (view == nullptr || newSize == nullptr)
            return kInvalidArgument;
        requests.push_back(*newSize);
        window.setSize(newSize->getWidth(), newSize->getHeight());
        return view->onSize(newSize);
    }

    tresult PLUGIN_API queryInterface(const TUID iid, void** object) override
    {
#if SMTG_OS_LINUX
        if (FUnknownPrivate::iidEqual(iid, Linux::IRunLoop::iid))
        {
            *object = HostWindow::runLoop();
            return kResultOk;
        }
#endif
        return answerQuery(this, iid, object);
    }
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }

    std::vector<ViewRect> requests;

private:
    HostWindow& window;
};

// One opening of the view: created, sized and attached on construction; removed and
// released on destruction, in the order hosts use.
class OpenView
{
public:
    OpenView(Vst::IEditController& controller, int sizeChoice)
    {
        view = controller.createView(Vst::ViewType::kEditor);
        if (view == nullptr)
            throw std::runtime_error("the plug-in has no editor view");
        // The destructor does not run for a constructor that throws.
        try
        {
            attachAtSize(sizeChoice);
        }
        catch (...)
        {
            close();
            throw;
        }
    }

    ~OpenView() { close(); }

    // Removed and released; returns how many references the view still had after our
    // release (0 when it is gone), or -1 when it was closed already.
    int close()
    {
        if (view == nullptr)
            return -1;
        if (attached)
            view->removed();
        view->setFrame(nullptr);
        attached = false;
        const auto left = int(view->release());
        view = nullptr;
        return left;
    }

    ViewRect size() const
    {
        ViewRect rect;
        check(view->getSize(&rect), "the view did not report its size");
        return rect;
    }

    HostWindow& hostWindow() const { return *window; }
    HostFrame& hostFrame() const { return *frame; }

private:
    void attachAtSize(int sizeChoice)
    {
        if (view->isPlatformTypeSupported(HostWindow::platformType()) != kResultTrue)
            throw std::runtime_error(std::string("the view does not take a ") + HostWindow::platformType() + " window");

        const auto reported = size();
        const auto expected = zqv::panel::windowSizeForChoice(sizeChoice);
        if (reported.getWidth() != expected.width || reported.getHeight() != expected.height)
            throw std::runtime_error("the view reports " + sizeText(reported.getWidth(), reported.getHeight()) + " for the window size " + std::to_string(percentForSizeChoice(sizeChoice)) + " %, not " + sizeText(expected.width, expected.height));

        window = std::make_unique<HostWindow>(reported.getWidth(), reported.getHeight());
        frame = std::make_unique<HostFrame>(*window);
        check(view->setFrame(frame.get()), "the view refused its frame");
        check(view->attached(window->nativeHandle(), HostWindow::platformType()),
              "the view did not attach to our window");
        attached = true;
    }

    IPlugView* view = nullptr;
    std::unique_ptr<HostWindow> window;
    std::unique_ptr<HostFrame> frame;
    bool attached = false;
};

bool isUniform(const Pixels& pixels)
{
    for (size_t i = 3; i < pixels.rgb.size(); ++i)
        if (pixels.rgb[i] != pixels.rgb[i % 3])
            return false;
    return true;
}

// The first picture that has something on it and stays the same for a round.
Pixels paintedPicture(HostWindow& window)
{
    Pixels previous;
    for (int round = 0; round < paintRounds; ++round)
    {
        window.runFor(paintRound);
        auto current = window.capture();
        if (! isUniform(current) && current.rgb == previous.rgb)
            return current;
        previous = std::move(current);
    }
    throw std::runtime_error("the view showed no steady picture within " + std::to_string(paintRounds * paintRound.count() / 1000) + " s");
}

void reopen(PluginInstance& plugin, int sizeChoice, int count)
{
    std::size_t memoryAfterSecond = 0;
    for (int i = 1; i <= count; ++i)
    {
        OpenView view(plugin.editController(), sizeChoice);
        auto& window = view.hostWindow();
        window.runFor(paintRound);
        // The window outlives the view's closing, to see what the view leaves in it.
        const auto referencesLeft = view.close();
        window.runFor(settleAfterClose);
        if (referencesLeft != 0)
            throw std::runtime_error("opening " + std::to_string(i) + ": the view kept " + std::to_string(referencesLeft) + " references after the host released it");
        if (const auto left = window.childWindowCount(); left != 0)
            throw std::runtime_error("opening " + std::to_string(i) + ": the closed view left " + std::to_string(left) + " windows in the host's window");
        if (i == 2 || (count < 2 && i == 1))
            memoryAfterSecond = HostWindow::processMemory();
    }
    const auto memoryAfterLast = HostWindow::processMemory();
    if (memoryAfterSecond == 0 || memoryAfterLast == 0)
        throw std::runtime_error("cannot read the process's memory to look for leaks");
    const auto growth = memoryAfterLast > memoryAfterSecond ? memoryAfterLast - memoryAfterSecond : 0;
    std::cout << "Opened and closed the view " << count << " times: nothing left in the host's window; process memory "
              << memoryAfterSecond / 1024 << " KiB after the second opening, " << memoryAfterLast / 1024
              << " KiB after the last\n";
    if (growth > reopenGrowthLimit)
        throw std::runtime_error("the process grew by " + std::to_string(growth / 1024) + " KiB over " + std::to_string(count) + " openings of the view");
}

int takeReopenOption(std::vector<std::string>& arguments)
{
    for (size_t i = 0; i < arguments.size(); ++i)
    {
        if (arguments[i] != "--reopen")
            continue;
        const auto text = i + 1 < arguments.size() ? arguments[i + 1] : std::string();
        if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos || std::stoi(text) < 1)
            throw UsageError("--reopen needs a count from 1 to 9999");
        arguments.erase(arguments.begin() + long(i), arguments.begin() + long(i) + 2);
        return std::stoi(text);
    }
    return 0;
}

// Another window size loaded while the view is open, as a host loads a project or a
// preset: the view must ask its frame for the new size and then report it.
void checkFollowsSizeChange(PluginInstance& plugin, OpenView& view, int fromChoice)
{
    const int toChoice = fromChoice == 4 ? 3 : fromChoice + 1;
    const auto expected = zqv::panel::windowSizeForChoice(toChoice);
    auto& requests = view.hostFrame().requests;
    requests.clear();
    loadSizeChoice(plugin, toChoice);

    auto asked = [&]
    {
        return ! requests.empty() && requests.back().getWidth() == expected.width && requests.back().getHeight() == expected.height;
    };
    for (int round = 0; round < resizeRounds && ! asked(); ++round)
        view.hostWindow().runFor(resizeRound);
    if (! asked())
        throw std::runtime_error("loading the window size " + std::to_string(percentForSizeChoice(toChoice)) + " % did not make the view ask its frame for " + sizeText(expected.width, expected.height));
    const auto now = view.size();
    if (now.getWidth() != expected.width || now.getHeight() != expected.height)
        throw std::runtime_error("after resizing, the view reports " + sizeText(now.getWidth(), now.getHeight()));
    std::cout << "Follows a size change: at " << percentForSizeChoice(toChoice) << " % it asks its frame for "
              << sizeText(expected.width, expected.height) << "\n";
}
} // namespace

void snapshot(const std::vector<std::string>& given)
{
    auto arguments = given;
    const auto size = takeSizeOption(arguments);
    const auto reopenCount = takeReopenOption(arguments);
    if (arguments.size() < 2)
        throw UsageError("--snapshot needs a bundle and an output PNG file");
    const auto& bundle = arguments[0];
    const auto& outputPath = arguments[1];
    const std::vector<std::string> settings(arguments.begin() + 2, arguments.end());

    HostWindow::prepareWindowSystem();
    HostApplication host;
    ComponentHandler handler;
    tinderhall::vst3::Module module(bundle);
    auto& factory = factoryOf(module, bundle, host);
    PluginInstance plugin;
    plugin.open(factory, findAudioEffect(factory).id, &host, &handler);
    plugin.setParameters(parameterValues(plugin.editController(), settings));
    if (size)
        loadSizeChoice(plugin, *size);
    const auto choice = sizeChoiceIn(plugin.savedState());
    if (! choice)
        throw std::runtime_error("the plug-in's saved block holds no window size");

    if (reopenCount > 0)
        reopen(plugin, *choice, reopenCount);

    OpenView view(plugin.editController(), *choice);
    const auto picture = paintedPicture(view.hostWindow());
    const auto shown = view.size();
    if (shown.getWidth() != picture.width || shown.getHeight() != picture.height)
        throw std::runtime_error("the attached view reports " + sizeText(shown.getWidth(), shown.getHeight()));
    writePng(outputPath, picture);
    std::cout << "View: " << sizeText(picture.width, picture.height) << " at " << percentForSizeChoice(*choice)
              << " %, written to " << outputPath << "\n";

    checkFollowsSizeChange(plugin, view, *choice);
}
} // namespace tinderhall::host
