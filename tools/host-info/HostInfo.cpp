// Loads a VST3 bundle the way a host does and prints what a host sees: name, version,
// vendor, category, class identifiers, channels, latency, tail and every parameter with
// its current text. With --render it runs a WAV file through the plug-in's audio
// processor offline instead, the way a host bounces a track. The window, saved-block
// and startup-time modes live in files of their own (HostModes.h). It talks to the plug-in
// through the VST3 interfaces alone, so no framework (and no second copy of JUCE) is
// compiled for it, and it builds for Linux and Windows alike.
#include "FloatWav.h"
#include "HostModes.h"
#include "PluginHost.h"

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace
{
using namespace tinderhall::host;

void printTail(uint32 tailSamples)
{
    if (tailSamples == Vst::kInfiniteTail)
        std::cout << "infinite";
    else
        std::cout << tailSamples / sampleRate << " s";
}

void showPlugin(const std::string& bundle)
{
    // Declared first so they outlive the factory, which may hold on to the host.
    HostApplication host;
    ComponentHandler handler;

    tinderhall::vst3::Module module(bundle);
    auto& factory = factoryOf(module, bundle, host);

    const auto description = findAudioEffect(factory);
    PluginInstance plugin;
    plugin.open(factory, description.id, &host, &handler);
    const auto timing = plugin.prepareAndMeasure();

    std::cout << "Loaded " << description.name << " " << description.version << " by " << description.vendor << " ("
              << description.category << ")\n"
              << "Class IDs: component " << classIdText(description.id) << ", controller "
              << classIdText(plugin.controllerClassId()) << "\n"
              << "Channels: " << plugin.channels(Vst::kInput) << " in, " << plugin.channels(Vst::kOutput)
              << " out; latency " << timing.latencySamples << " samples; tail ";
    printTail(timing.tailSamples);
    std::cout << "\n";
    printParameters(plugin.editController());
}

void renderThrough(const std::string& bundle, const std::string& inputPath, const std::string& outputPath,
                   const std::vector<std::string>& settings)
{
    HostApplication host;
    ComponentHandler handler;

    tinderhall::vst3::Module module(bundle);
    auto& factory = factoryOf(module, bundle, host);

    auto arguments = settings;
    const auto state = takeStateOption(arguments);
    const auto input = tinderhall::wav::read(inputPath);
    PluginInstance plugin;
    plugin.open(factory, findAudioEffect(factory).id, &host, &handler);
    // A project's block first, as a host opens a project, then the values given.
    if (state)
        plugin.loadState(*state);
    plugin.setParameters(parameterValues(plugin.editController(), arguments));
    tinderhall::wav::writeFloat(outputPath, plugin.render(input));
}

int usage(std::ostream& out, int status)
{
    out << "usage: tinderhall-host-info <path to .vst3 bundle>\n"
           "       tinderhall-host-info --render <path to .vst3 bundle> <input.wav> <output.wav> "
           "[--state BLOCK] [Title=value ...]\n";
    if (status == 0)
        out << "\nLoads the VST3 bundle as a host does and prints its name, version, vendor, categories,\n"
               "class identifiers, channels, latency, tail and every parameter with its current text.\n"
               "--render runs a WAV file through it (offline, 512-sample blocks, at the file's rate) and the\n"
               "tail it reports, with parameters set by their titles, into a 32-bit float WAV; --state loads a\n"
               "saved block first (its settings, and a user room it carries), as a host opens a project.\n"
               "--snapshot opens the plug-in's window on a window of its own, writes what it shows as a PNG\n"
               "and checks its size and resizing (--reopen: opens and closes it COUNT times first).\n"
               "--save-state writes the block a host saves in a project; --load-state opens one, shows what\n"
               "the plug-in took from it and saves it back. --time times each step of opening the plug-in.\n"
               "The module file inside a bundle (Contents/<architecture>/...) names the bundle too.\n";
    return status;
}

// The module file inside a bundle, "X.vst3/Contents/<arch>/X.so", names the bundle.
std::string bundleOf(const std::string& path)
{
    std::vector<size_t> separators;
    for (size_t i = 0; i < path.size(); ++i)
        if (tinderhall::vst3::isSeparator(path[i]))
            separators.push_back(i);
    if (separators.size() < 3 || separators.back() == path.size() - 1)
        return path;
    const auto component = [&](size_t fromEnd)
    {
        const auto begin = separators[separators.size() - fromEnd] + 1;
        return path.substr(begin, separators[separators.size() - fromEnd + 1] - begin);
    };
    if (component(3) != "Contents" || component(2) != tinderhall::vst3::bundleArchitectureFolder())
        return path;
    return path.substr(0, separators[separators.size() - 3]);
}
} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
            return usage(std::cout, 0);

    // The modes that read their own arguments; the first is the bundle.
    using Mode = void (*)(const std::vector<std::string>&);
    const std::pair<const char*, Mode> modes[] = { { "--snapshot", tinderhall::host::snapshot },
                                                   { "--save-state", tinderhall::host::saveState },
                                                   { "--load-state", tinderhall::host::loadState },
                                                   { "--time", tinderhall::host::timeStartup } };
    Mode mode = nullptr;
    for (const auto& [option, run] : modes)
        if (argc >= 2 && std::strcmp(argv[1], option) == 0)
            mode = run;

    const bool rendering = argc >= 2 && std::strcmp(argv[1], "--render") == 0;
    if (mode == nullptr && (rendering ? argc < 5 : argc != 2))
        return usage(std::cerr, 2);

    try
    {
        if (mode != nullptr)
        {
            std::vector<std::string> arguments(argv + 2, argv + argc);
            if (! arguments.empty())
                arguments[0] = bundleOf(arguments[0]);
            mode(arguments);
        }
        else if (rendering)
            renderThrough(bundleOf(argv[2]), argv[3], argv[4], std::vector<std::string>(argv + 5, argv + argc));
        else
            showPlugin(bundleOf(argv[1]));
    }
    catch (const UsageError& e)
    {
        std::cerr << "tinderhall-host-info: " << e.what() << "\n";
        return 2;
    }
    catch (const std::exception& e)
    {
        std::cerr << "tinderhall-host-info: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
