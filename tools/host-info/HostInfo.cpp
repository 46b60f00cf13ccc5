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

    const auto input = tinderhall::wav::read(inputPath);
    PluginInstance plugin;
    plugin.open(factory, findAudioEffect(factory).id, &host, &handler);
    plugin.setParameters(parameterValues(plugin.editController(), settings));
    tinderhall::wav::writeFloat(outputPath, plugin.render(input));
}

int usage()
{
    std::cerr << "usage: tinderhall-host-info <path to .vst3 bundle>\n"
                 "       tinderhall-host-info --render <path to .vst3 bundle> <input.wav> <output.wav> "
                 "[Title=value ...]\n"
                 "       tinderhall-host-info --snapshot <path to .vst3 bundle> <output.png> [--size 75|100|125|150] "
                 "[--reopen COUNT] [Title=value ...]\n"
                 "       tinderhall-host-info --save-state <path to .vst3 bundle> <output block> "
                 "[--size 75|100|125|150] [Title=value ...]\n"
                 "       tinderhall-host-info --load-state <path to .vst3 bundle> <input block> [<block saved back>]\n"
                 "       tinderhall-host-info --time <path to .vst3 bundle>\n";
    return 2;
}
} // namespace

int main(int argc, char** argv)
{
    // The modes that read their own arguments.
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
        return usage();

    try
    {
        if (mode != nullptr)
            mode(std::vector<std::string>(argv + 2, argv + argc));
        else if (rendering)
            renderThrough(argv[2], argv[3], argv[4], std::vector<std::string>(argv + 5, argv + argc));
        else
            showPlugin(argv[1]);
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
