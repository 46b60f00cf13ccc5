#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

// Loading the built bundles the way a host does. Paths come from the build.
namespace hosttest
{
enum class Format
{
    vst3,
    lv2
};

juce::PluginDescription describe(Format format);
std::unique_ptr<juce::AudioPluginInstance> instantiate(Format format, double sampleRate = 48000.0, int blockSize = 512);

// Parameters by their string ID: VST3 hosts see a hash of it, LV2 hosts the port symbol.
juce::AudioProcessorParameter* findParameter(juce::AudioPluginInstance& plugin, Format format, const juce::String& id);

// The plug-in's own saved block inside the state a host of the format keeps, and that
// host state with another block in its place: what a host stores in a project.
juce::MemoryBlock pluginBlockOf(Format format, const juce::MemoryBlock& hostState);
juce::MemoryBlock withPluginBlock(Format format, const juce::MemoryBlock& hostState, const juce::MemoryBlock& block);

// Lets queued host-side updates run.
void pumpMessages(int milliseconds = 50);
} // namespace hosttest
