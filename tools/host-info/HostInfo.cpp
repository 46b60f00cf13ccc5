// Loads an installed VST3 bundle the way a host does and prints what a host sees:
// name, vendor, version, channels and every parameter with its current text.
#include <juce_audio_processors/juce_audio_processors.h>

#include <iostream>

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: tinderhall-host-info <path to .vst3 bundle>\n";
        return 2;
    }

    juce::ScopedJuceInitialiser_GUI juce;
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile(found, juce::String::fromUTF8(argv[1]));
    if (found.isEmpty())
    {
        std::cerr << "no VST3 plug-in found in " << argv[1] << "\n";
        return 1;
    }

    const auto& description = *found[0];
    juce::String error;
    auto plugin = format.createInstanceFromDescription(description, 48000.0, 512, error);
    if (plugin == nullptr)
    {
        std::cerr << "could not load the plug-in: " << error << "\n";
        return 1;
    }

    std::cout << "Loaded " << description.name << " " << description.version << " by "
              << description.manufacturerName << " (" << description.category << ")\n"
              << "Channels: " << description.numInputChannels << " in, " << description.numOutputChannels
              << " out; latency " << plugin->getLatencySamples() << " samples; tail "
              << plugin->getTailLengthSeconds() << " s\n"
              << "Parameters:\n";
    for (auto* p : plugin->getParameters())
    {
        auto label = p->getLabel();
        std::cout << "  " << p->getName(64) << ": " << p->getCurrentValueAsText()
                  << (label.isNotEmpty() ? " " + label : juce::String()) << (p->isAutomatable() ? "" : " (not automatable)")
                  << "\n";
    }
    return 0;
}
