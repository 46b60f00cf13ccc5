// Saving and loading the block a host keeps in a project, so that a project made on
// one platform can be checked to open unchanged on another: --save-state writes what
// the plug-in saves for chosen values and window size, --load-state opens such a block
// as a host opens a project, shows what the plug-in took from it and saves it back.
#include "HostModes.h"
#include "PluginHost.h"
#include "SavedBlock.h"

#include <fstream>
#include <iostream>
#include <iterator>

namespace tinderhall::host
{
namespace
{
constexpr size_t largestBlockFile = 16 * 1024 * 1024;

void writeBlockFile(const std::string& path, const std::vector<char>& block)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    out.close();
    if (! out)
        throw std::runtime_error("cannot write " + path);
}

} // namespace

std::vector<char> readBlockFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (! in)
        throw std::runtime_error("cannot open " + path);
    std::vector<char> block;
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
    {
        block.insert(block.end(), buffer, buffer + in.gcount());
        if (block.size() > largestBlockFile)
            throw std::runtime_error(path + " is larger than any saved block");
    }
    if (in.bad())
        throw std::runtime_error("cannot read " + path);
    if (block.empty())
        throw std::runtime_error(path + " is empty");
    return block;
}

std::optional<std::vector<char>> takeStateOption(std::vector<std::string>& arguments)
{
    for (size_t i = 0; i < arguments.size(); ++i)
    {
        if (arguments[i] != "--state")
            continue;
        if (i + 1 == arguments.size())
            throw UsageError("--state needs a saved block's file");
        auto block = readBlockFile(arguments[i + 1]);
        arguments.erase(arguments.begin() + long(i), arguments.begin() + long(i) + 2);
        return block;
    }
    return std::nullopt;
}

std::optional<int> takeSizeOption(std::vector<std::string>& arguments)
{
    for (size_t i = 0; i < arguments.size(); ++i)
    {
        if (arguments[i] != "--size")
            continue;
        if (i + 1 == arguments.size())
            throw UsageError("--size needs 75, 100, 125 or 150");
        const auto& text = arguments[i + 1];
        const auto choice = text.find_first_not_of("0123456789") == std::string::npos && text.size() <= 3
            ? sizeChoiceForPercent(std::stoi(text))
            : std::nullopt;
        if (! choice)
            throw UsageError("--size needs 75, 100, 125 or 150, not '" + text + "'");
        arguments.erase(arguments.begin() + long(i), arguments.begin() + long(i) + 2);
        return choice;
    }
    return std::nullopt;
}

void loadSizeChoice(PluginInstance& plugin, int choice)
{
    auto block = plugin.savedState();
    if (! replaceSizeChoice(block, choice))
        throw std::runtime_error("the plug-in's saved block holds no window size");
    plugin.loadState(block);
    if (sizeChoiceIn(plugin.savedState()) != choice)
        throw std::runtime_error("the plug-in did not take the window size from its saved block");
}

void saveState(const std::vector<std::string>& given)
{
    auto arguments = given;
    const auto size = takeSizeOption(arguments);
    if (arguments.size() < 2)
        throw UsageError("--save-state needs a bundle and an output file");
    const auto& bundle = arguments[0];
    const auto& outputPath = arguments[1];
    const std::vector<std::string> settings(arguments.begin() + 2, arguments.end());

    HostApplication host;
    ComponentHandler handler;
    tinderhall::vst3::Module module(bundle);
    auto& factory = factoryOf(module, bundle, host);
    PluginInstance plugin;
    plugin.open(factory, findAudioEffect(factory).id, &host, &handler);
    plugin.setParameters(parameterValues(plugin.editController(), settings));
    if (size)
        loadSizeChoice(plugin, *size);

    const auto block = plugin.savedState();
    writeBlockFile(outputPath, block);
    std::cout << "Saved " << block.size() << " bytes to " << outputPath << "\n";
}

void loadState(const std::vector<std::string>& arguments)
{
    if (arguments.size() != 2 && arguments.size() != 3)
        throw UsageError("--load-state needs a bundle, a saved block and optionally a file to save it back to");
    const auto& bundle = arguments[0];
    const auto block = readBlockFile(arguments[1]);

    HostApplication host;
    ComponentHandler handler;
    tinderhall::vst3::Module module(bundle);
    auto& factory = factoryOf(module, bundle, host);
    PluginInstance plugin;
    plugin.open(factory, findAudioEffect(factory).id, &host, &handler);
    plugin.loadState(block);

    const auto savedBack = plugin.savedState();
    const auto size = sizeChoiceIn(savedBack);
    std::cout << "Window size: " << (size ? std::to_string(percentForSizeChoice(*size)) + " %" : "none") << "\n";
    printParameters(plugin.editController());
    // A block the plug-in refused or changed on loading saves back differently.
    std::cout << "Saved back: " << (savedBack == block ? "unchanged" : "changed") << "\n";
    if (arguments.size() == 3)
        writeBlockFile(arguments[2], savedBack);
}
} // namespace tinderhall::host
