// Loads the built VST3 and LV2 bundles through JUCE's own plug-in hosting, the way
// a host does, and checks what a host sees.
#include "HostedPlugin.h"
#include "StateBlockWriter.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace hosttest;

namespace
{
struct ParameterRow
{
    const char* id;
    const char* name;
    const char* defaultText;
    float defaultNormalised;
};

const ParameterRow parameterRows[] = {
    { "gainID", "Input", "0.0", 0.5f },
    { "outputID", "Output", "0.0", 0.5f },
    { "mixID", "Mix", "50.0", 0.5f },
    { "preDelayID", "Pre-Delay", "0.0", 0.0f },
    { "decayID", "Decay", "100.0", 1.0f },
    { "lpID", "LPF", "20000.0", 1.0f },
    { "hpID", "HPF", "20.0", 0.0f },
    { "saturationID", "Dirt", "0.0", 0.0f },
    { "irChoiceID", "Reverb type", "Gate 1", 0.0f },
    { "dirtChoiceID", "Dirt type (unused)", "1.0", 0.5f },
};

class Hosted : public ::testing::TestWithParam<Format>
{
};

// LV2 carries parameter changes as messages on its atom ports, so a host only sees
// them cross once audio runs.
void runBlocks(juce::AudioPluginInstance& plugin, int blocks = 3)
{
    juce::AudioBuffer<float> buffer(2, 512);
    juce::MidiBuffer midi;
    for (int i = 0; i < blocks; ++i)
    {
        buffer.clear();
        plugin.processBlock(buffer, midi);
        pumpMessages(10);
    }
}

std::string formatName(const ::testing::TestParamInfo<Format>& info)
{
    return info.param == Format::vst3 ? "VST3" : "LV2";
}
} // namespace

TEST_P(Hosted, DescriptionNamesTheProduct)
{
    const auto description = describe(GetParam());
    EXPECT_EQ(description.name, "ZQV Tinderhall");
    EXPECT_EQ(description.manufacturerName, "Quarrelwood");
    EXPECT_FALSE(description.isInstrument);
    EXPECT_EQ(description.numInputChannels, 2);
    EXPECT_EQ(description.numOutputChannels, 2);
    if (GetParam() == Format::vst3)
    {
        EXPECT_EQ(description.version, "1.0.0");
        EXPECT_TRUE(description.category.contains("Reverb")) << description.category;
    }
}

TEST_P(Hosted, TenParametersWithNamesAndDefaults)
{
    auto plugin = instantiate(GetParam());
    ASSERT_NE(plugin, nullptr);
    for (const auto& row : parameterRows)
    {
        SCOPED_TRACE(row.id);
        auto* p = findParameter(*plugin, GetParam(), row.id);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->getName(100), juce::String(row.name));
        EXPECT_NEAR(p->getValue(), row.defaultNormalised, 1e-5f);
        // LV2 carries no text conversions; a VST3 host asks the plug-in for its texts.
        if (GetParam() == Format::vst3)
            EXPECT_EQ(p->getCurrentValueAsText(), juce::String(row.defaultText));
    }
}

TEST_P(Hosted, AcceptsOnlyMatchingMonoOrStereoLayouts)
{
    auto plugin = instantiate(GetParam());
    ASSERT_NE(plugin, nullptr);
    using Set = juce::AudioChannelSet;
    const auto layout = [](const Set& in, const Set& out)
    {
        juce::AudioProcessor::BusesLayout l;
        l.inputBuses.add(in);
        l.outputBuses.add(out);
        return l;
    };
    EXPECT_TRUE(plugin->checkBusesLayoutSupported(layout(Set::stereo(), Set::stereo())));
    if (GetParam() == Format::vst3)
    {
        // The VST3 wrapper asks the plug-in itself; LV2 fixes its ports in the bundle.
        EXPECT_TRUE(plugin->checkBusesLayoutSupported(layout(Set::mono(), Set::mono())));
        EXPECT_FALSE(plugin->checkBusesLayoutSupported(layout(Set::mono(), Set::stereo())));
        EXPECT_FALSE(plugin->checkBusesLayoutSupported(layout(Set::stereo(), Set::mono())));
        EXPECT_FALSE(plugin->checkBusesLayoutSupported(layout(Set::create5point1(), Set::create5point1())));
    }
}

TEST_P(Hosted, StateRestoresInAnotherInstance)
{
    auto first = instantiate(GetParam());
    auto second = instantiate(GetParam());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);

    const std::pair<const char*, float> changes[] = {
        { "mixID", 0.25f },
        { "decayID", 0.5f },
        { "irChoiceID", 1.0f },
        { "gainID", 0.75f },
    };
    first->prepareToPlay(48000.0, 512);
    second->prepareToPlay(48000.0, 512);
    for (const auto& [id, normalised] : changes)
        findParameter(*first, GetParam(), id)->setValueNotifyingHost(normalised);
    runBlocks(*first);

    juce::MemoryBlock state;
    first->getStateInformation(state);
    ASSERT_GT(state.getSize(), 0u);
    second->setStateInformation(state.getData(), (int) state.getSize());
    runBlocks(*second);

    for (const auto& [id, normalised] : changes)
        EXPECT_NEAR(findParameter(*second, GetParam(), id)->getValue(), normalised, 1e-4f) << id;
}

TEST(HostedVst3, MalformedBlockIsRefused)
{
    using namespace stateblock;
    auto source = instantiate(Format::vst3);
    ASSERT_NE(source, nullptr);
    juce::MemoryBlock hostState;
    source->getStateInformation(hostState);

    // A block that sets Mix to 10 %, and the same block made malformed three ways.
    auto values = defaultValues();
    for (auto& [id, value] : values)
        if (id == "mixID")
            value = 10.0;
    const auto good = encode(savedTree(values));
    auto trailing = good;
    trailing.push_back(0);
    auto decay300 = savedTree(values);
    childWithId(decay300, "decayID").set("value", Value::real(300.0));
    auto stringValue = savedTree(values);
    childWithId(stringValue, "gainID").set("value", Value::text("3"));

    const std::pair<const char*, Bytes> malformed[] = {
        { "trailing byte", trailing },
        { "decay 300", encode(decay300) },
        { "string value", encode(stringValue) },
    };
    for (const auto& [what, block] : malformed)
    {
        auto target = instantiate(Format::vst3);
        ASSERT_NE(target, nullptr);
        const auto state = withPluginBlock(Format::vst3, hostState, { block.data(), block.size() });
        target->setStateInformation(state.getData(), (int) state.getSize());
        pumpMessages();
        EXPECT_NEAR(findParameter(*target, Format::vst3, "mixID")->getValue(), 0.5f, 1e-6f) << what;
        EXPECT_NEAR(findParameter(*target, Format::vst3, "decayID")->getValue(), 1.0f, 1e-6f) << what;
        EXPECT_NEAR(findParameter(*target, Format::vst3, "gainID")->getValue(), 0.5f, 1e-6f) << what;
    }

    // The well-formed block travels the same way and is applied.
    auto target = instantiate(Format::vst3);
    ASSERT_NE(target, nullptr);
    const auto state = withPluginBlock(Format::vst3, hostState, { good.data(), good.size() });
    target->setStateInformation(state.getData(), (int) state.getSize());
    pumpMessages();
    EXPECT_NEAR(findParameter(*target, Format::vst3, "mixID")->getValue(), 0.1f, 1e-6f);
}

TEST_P(Hosted, ProcessesAudio)
{
    auto plugin = instantiate(GetParam());
    ASSERT_NE(plugin, nullptr);
    plugin->prepareToPlay(48000.0, 512);

    juce::AudioBuffer<float> buffer(2, 512);
    juce::MidiBuffer midi;
    juce::Random random(7);
    for (int block = 0; block < 50; ++block)
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 512; ++i)
                buffer.setSample(ch, i, random.nextFloat() * 0.5f - 0.25f);
        plugin->processBlock(buffer, midi);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 512; ++i)
                ASSERT_TRUE(std::isfinite(buffer.getSample(ch, i)));
    }
    plugin->releaseResources();
}

INSTANTIATE_TEST_SUITE_P(Bundles, Hosted, ::testing::Values(Format::vst3, Format::lv2), formatName);
