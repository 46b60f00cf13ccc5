#pragma once

// Helpers of the user-room tests: files written by the tests, saved blocks, the
// reverb-type selector.
#include "plugin/PluginProcessor.h"

#include "ImpulseFileWriter.h"

#include <functional>
#include <stdexcept>

namespace userroom
{
using namespace zqv::testing;

// One folder a process, so copies of the test may run side by side; removed at exit.
struct ScratchFolder
{
    juce::File folder = juce::File::getSpecialLocation(juce::File::tempDirectory)
                            .getChildFile("tinderhall-user-room-" + juce::Uuid().toString());
    ScratchFolder() { folder.createDirectory(); }
    ~ScratchFolder() { folder.deleteRecursively(); }
};

inline juce::File scratchFile(const juce::String& name)
{
    static const ScratchFolder scratch;
    return scratch.folder.getChildFile(name);
}

inline juce::File writeFixture(const ImpulseFixture& fixture, const juce::String& name)
{
    const auto file = scratchFile(name);
    if (! writeBytes(file, impulseFileBytes(fixture)))
        throw std::runtime_error("cannot write " + name.toStdString());
    return file;
}

inline juce::MemoryBlock save(PluginProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation(block);
    return block;
}

inline void load(PluginProcessor& p, const juce::MemoryBlock& block)
{
    p.setStateInformation(block.getData(), (int) block.getSize());
}

inline juce::AudioParameterFloat& reverbType(PluginProcessor& p)
{
    return p.getParameterRefs().irChoice;
}

inline void setReverbType(PluginProcessor& p, float room)
{
    auto& selector = reverbType(p);
    selector.setValueNotifyingHost(selector.convertTo0to1(room));
}

// A room everyone here loads: 3.7 s of stereo 24-bit at 48 kHz, a typical file.
inline const ImpulseFixture& typicalRoom()
{
    static const auto fixture = decayingImpulse(Container::wav, 2, 48000.0, 24, false, 177600, 400);
    return fixture;
}

inline juce::File typicalRoomFile()
{
    static const auto file = writeFixture(typicalRoom(), "Typical Hall.wav");
    return file;
}

// The block with its "Variables" node edited.
inline juce::MemoryBlock withVariables(const juce::MemoryBlock& block, const std::function<void(juce::ValueTree&)>& edit)
{
    auto tree = juce::ValueTree::readFromData(block.getData(), block.getSize());
    auto variables = tree.getChildWithName("Variables");
    edit(variables);
    juce::MemoryOutputStream out;
    tree.writeToStream(out);
    return out.getMemoryBlock();
}
} // namespace userroom
