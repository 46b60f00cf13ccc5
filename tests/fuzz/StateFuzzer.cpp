// Feeds arbitrary bytes to the saved-state loader of a prepared processor and to
// the structural check on its own. Survival is not enough: after every input the
// processor's saved block is either unchanged byte for byte, or the input was a
// complete block and the new saved block loads into another processor unchanged.
#include "plugin/PluginProcessor.h"
#include "plugin/StateValidator.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
juce::MemoryBlock save(PluginProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation(block);
    return block;
}

struct Harness
{
    juce::ScopedJuceInitialiser_GUI juce;
    PluginProcessor processor; // receives the inputs, prepared as in a host
    PluginProcessor checker;   // reloads every changed block
    juce::MemoryBlock saved;   // the processor's block after the last input
    juce::MemoryBlock checkerSaved;

    Harness()
    {
        processor.prepareToPlay(48000.0, 512);
        saved = save(processor);
        checkerSaved = save(checker);
    }
};

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "saved-state invariant broken: %s\n", what);
    std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Never destroyed: libFuzzer may exit from any thread at any time.
    static Harness& harness = *new Harness();

    const bool complete = zqv::isCompleteState(data, size);
    if (complete && ! juce::ValueTree::readFromData(data, size).isValid())
        fail("a complete block does not parse");

    // Nothing else touches the processor between inputs, so its last saved block
    // stands for the state before this one.
    harness.processor.setStateInformation(data, static_cast<int>(size));
    const auto after = save(harness.processor);
    if (after == harness.saved)
        return 0;
    harness.saved = after;

    if (! complete)
        fail("an incomplete block changed the state");
    if (harness.checkerSaved == after)
        return 0;
    harness.checker.setStateInformation(after.getData(), static_cast<int>(after.getSize()));
    harness.checkerSaved = save(harness.checker);
    if (harness.checkerSaved != after)
        fail("the block saved after a load does not load again unchanged");
    return 0;
}
