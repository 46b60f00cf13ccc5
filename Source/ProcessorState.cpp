// Saving and loading the plug-in's settings.
#include "PluginProcessor.h"

void PluginProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    const juce::ScopedLock lock(stateLock);
    auto state = treeState.copyState();
    state.setProperty("decayLengthVersion", 1, nullptr);
    for (int i = state.getNumChildren(); --i >= 0;)
        if (state.getChild(i).hasType("Variables"))
            state.removeChild(i, nullptr);
    if (variablesTree.isValid())
    {
        auto copy = variablesTree.createCopy();
        copy.setProperty("sizeMenu", sizeMenu.load(), nullptr);
        state.appendChild(copy, nullptr);
    }
    destData.reset();
    juce::MemoryOutputStream out(destData, false);
    state.writeToStream(out);
}

void PluginProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= 0 || sizeInBytes > 1048576)
        return;
    auto loaded = juce::ValueTree::readFromData(data, (size_t) sizeInBytes);
    if (! loaded.isValid() || ! loaded.hasType("PARAMETERS"))
        return;
    const juce::ScopedLock lock(stateLock);
    auto current = treeState.copyState();
    for (const auto& child : loaded)
    {
        if (! child.hasType("PARAM"))
            continue;
        const auto id = child.getProperty("id").toString();
        if (treeState.getParameter(id) == nullptr)
            continue;
        auto target = current.getChildWithProperty("id", id);
        if (target.isValid())
            target.setProperty("value", child.getProperty("value"), nullptr);
    }
    treeState.replaceState(current);
}
