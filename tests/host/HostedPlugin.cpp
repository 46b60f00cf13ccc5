#include "HostedPlugin.h"

#include <stdexcept>

namespace hosttest
{
namespace
{
std::unique_ptr<juce::AudioPluginFormat> makeFormat(Format format)
{
    if (format == Format::vst3)
        return std::make_unique<juce::VST3PluginFormat>();
    return std::make_unique<juce::LV2PluginFormat>();
}

juce::String identifierFor(Format format, juce::AudioPluginFormat& pluginFormat)
{
    if (format == Format::vst3)
        return TINDERHALL_VST3_BUNDLE;

    // LV2 plug-ins are found by URI once their bundle's folder is searched.
    const juce::File bundle(TINDERHALL_LV2_BUNDLE);
    pluginFormat.searchPathsForPlugins(juce::FileSearchPath(bundle.getParentDirectory().getFullPathName()), true, false);
    return TINDERHALL_LV2_URI;
}
} // namespace

juce::PluginDescription describe(Format format)
{
    auto pluginFormat = makeFormat(format);
    juce::OwnedArray<juce::PluginDescription> found;
    pluginFormat->findAllTypesForFile(found, identifierFor(format, *pluginFormat));
    if (found.size() != 1)
        throw std::runtime_error("expected exactly one plug-in in the bundle, found " + std::to_string(found.size()));
    return *found[0];
}

std::unique_ptr<juce::AudioPluginInstance> instantiate(Format format, double sampleRate, int blockSize)
{
    const auto description = describe(format);
    juce::AudioPluginFormatManager manager;
    auto pluginFormat = makeFormat(format);
    identifierFor(format, *pluginFormat); // an LV2 host must search the bundle's folder first
    manager.addFormat(pluginFormat.release());
    juce::String error;
    auto instance = manager.createPluginInstance(description, sampleRate, blockSize, error);
    if (instance == nullptr)
        throw std::runtime_error(("could not instantiate: " + error).toStdString());
    return instance;
}

juce::AudioProcessorParameter* findParameter(juce::AudioPluginInstance& plugin, Format format, const juce::String& id)
{
    // VST3: JUCE's wrapper hashes the string ID; LV2: JUCE names a parameter by its URI, plug-in URI + ":" + ID.
    const auto expected = format == Format::vst3
        ? juce::String((juce::uint32) id.hashCode() & 0x7fffffffu)
        : "des:" + juce::String(TINDERHALL_LV2_URI) + ":" + id;
    juce::StringArray seen;
    for (auto* p : plugin.getParameters())
        if (auto* withID = dynamic_cast<juce::HostedAudioProcessorParameter*>(p))
        {
            if (withID->getParameterID() == expected)
                return p;
            seen.add(withID->getParameterID());
        }
    throw std::runtime_error(("no parameter " + expected + " among: " + seen.joinIntoString(", ")).toStdString());
}

void pumpMessages(int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds);
}
} // namespace hosttest
