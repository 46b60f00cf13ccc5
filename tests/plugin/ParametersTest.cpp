#include "plugin/PluginProcessor.h"

#include <gtest/gtest.h>

#include <memory>

namespace
{
using WrapperType = juce::AudioProcessor::WrapperType;

std::unique_ptr<PluginProcessor> makeProcessor(WrapperType type)
{
    juce::AudioProcessor::setTypeOfNextNewPlugin(type);
    auto p = std::make_unique<PluginProcessor>();
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
    return p;
}

juce::RangedAudioParameter& param(PluginProcessor& p, const char* id)
{
    auto* result = p.getTreeState().getParameter(id);
    if (result == nullptr)
        throw std::runtime_error(std::string("missing parameter ") + id);
    return *result;
}

struct HostRow
{
    const char* id;
    const char* name;
    float min, max, def, defNormalised, skew;
    const char* label;
    bool automatable;
};

const HostRow hostTable[] = {
    { "gainID", "Input", -30, 30, 0, 0.5f, 1.0f, "dB", true },
    { "outputID", "Output", -30, 30, 0, 0.5f, 1.0f, "dB", true },
    { "mixID", "Mix", 0, 100, 50, 0.5f, 1.0f, "%", true },
    { "preDelayID", "Pre-Delay", 0, 1000, 0, 0.0f, 0.2313782f, "ms", true },
    { "decayID", "Decay", 0, 100, 100, 1.0f, 1.0f, "%", true },
    { "lpID", "LPF", 2000, 20000, 20000, 1.0f, 0.3868528f, "Hz", true },
    { "hpID", "HPF", 20, 500, 20, 0.0f, 0.5306383f, "Hz", true },
    { "saturationID", "Dirt", 0, 40, 0, 0.0f, 1.0f, "%", true },
    { "irChoiceID", "Reverb type", 0, 15, 0, 0.0f, 1.0f, "", true },
    { "dirtChoiceID", "Dirt type (unused)", 0, 2, 1, 0.5f, 1.0f, "", false },
};
} // namespace

TEST(Parameters, HostSeesTenParametersInTableOrder)
{
    auto p = makeProcessor(juce::AudioProcessor::wrapperType_VST3);
    const auto& params = p->getParameters();
    ASSERT_EQ(params.size(), 10);

    for (int i = 0; i < 10; ++i)
    {
        const auto& row = hostTable[i];
        SCOPED_TRACE(row.id);
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(params[i]);
        ASSERT_NE(ranged, nullptr);
        EXPECT_EQ(ranged->getParameterID(), row.id);
        EXPECT_EQ(ranged->getName(100), row.name);
        EXPECT_EQ(ranged->getParameterIndex(), i);
        const auto& range = ranged->getNormalisableRange();
        EXPECT_FLOAT_EQ(range.start, row.min);
        EXPECT_FLOAT_EQ(range.end, row.max);
        EXPECT_EQ(range.interval, 0.0f);
        EXPECT_NEAR(range.skew, row.skew, 1e-6f);
        EXPECT_FALSE(range.symmetricSkew);
        EXPECT_FLOAT_EQ(range.convertFrom0to1(ranged->getDefaultValue()), row.def);
        EXPECT_NEAR(ranged->getDefaultValue(), row.defNormalised, 1e-6f);
        EXPECT_EQ(ranged->getLabel(), row.label);
        EXPECT_EQ(ranged->isAutomatable(), row.automatable);
        EXPECT_FALSE(ranged->isMetaParameter());
        EXPECT_FALSE(ranged->isDiscrete());
        EXPECT_FALSE(ranged->isBoolean());
        EXPECT_FALSE(ranged->isOrientationInverted());
        EXPECT_EQ(ranged->getCategory(), juce::AudioProcessorParameter::genericParameter);
        EXPECT_EQ(ranged->getVersionHint(), 1);
        EXPECT_NE(dynamic_cast<juce::AudioParameterFloat*>(ranged), nullptr);
    }
    EXPECT_NE(dynamic_cast<zqv::controls::ReverbType*>(params[8]), nullptr);
}

TEST(Parameters, SkewPutsTheCentreValueAtMidTravel)
{
    auto p = makeProcessor(juce::AudioProcessor::wrapperType_VST3);
    const std::pair<const char*, float> cases[] = { { "preDelayID", 50.0f }, { "lpID", 5000.0f }, { "hpID", 150.0f } };
    for (const auto& [id, centre] : cases)
        EXPECT_NEAR(param(*p, id).convertFrom0to1(0.5f), centre, centre * 1e-5f) << id;
}

TEST(Parameters, DescriptionTableKeepsTheDescriptionNames)
{
    auto p = makeProcessor(juce::AudioProcessor::wrapperType_Undefined);
    orvex::ParameterData::Params params;
    orvex::ParameterData::fillDescriptionTable(params);
    ASSERT_EQ(params.sliders.size(), 10u);
    EXPECT_EQ(params.sliders[8].paramName, "Choice");
    EXPECT_EQ(params.sliders[9].paramName, "Dirt Type");
    EXPECT_TRUE(params.buttons.empty());
    EXPECT_TRUE(params.menus.empty());
}

TEST(Parameters, ValueTextInBothFlavours)
{
    struct Case
    {
        const char* id;
        float value;
        int maxLength;
        const char* vst3;
        const char* au;
    };
    const Case cases[] = {
        { "gainID", 0.0f, 0, "0.0", "0.0 dB" },
        { "gainID", -12.5f, 0, "-12.5", "-12.5 dB" },
        { "outputID", 30.0f, 0, "30.0", "30.0 dB" },
        { "saturationID", 40.0f, 0, "100.0", "100.0 %" },
        { "saturationID", 10.0f, 0, "25.0", "25.0 %" },
        { "lpID", 5000.0f, 0, "5000.0", "5000.0 Hz" },
        { "preDelayID", 1000.0f, 3, "100", "100" },
        { "preDelayID", 1000.0f, -1, "1000.0", "1000.0 ms" },
        { "mixID", 50.0f, 0, "50.0", "50.0 %" },
        { "dirtChoiceID", 1.0f, 0, "1.0", "1.0" },
    };

    auto vst3 = makeProcessor(juce::AudioProcessor::wrapperType_VST3);
    auto au = makeProcessor(juce::AudioProcessor::wrapperType_AudioUnit);

    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.id) + " " + std::to_string(c.value));
        auto& pv = param(*vst3, c.id);
        auto& pa = param(*au, c.id);
        EXPECT_EQ(pv.getText(pv.convertTo0to1(c.value), c.maxLength), c.vst3);
        EXPECT_EQ(pa.getText(pa.convertTo0to1(c.value), c.maxLength), c.au);
        EXPECT_EQ(pv.getLabel(), pa.getLabel());
    }
}

TEST(Parameters, TextToValue)
{
    struct Case
    {
        const char* id;
        const char* text;
        float expected;
    };
    const Case cases[] = {
        { "saturationID", "100", 40.0f },
        { "saturationID", "100 %", 40.0f },
        { "saturationID", "50", 20.0f },
        { "gainID", "12 dB", 12.0f },
        { "gainID", "  -6.5", -6.5f },
        { "gainID", "99", 30.0f },
        { "lpID", "no number", 2000.0f },
        { "mixID", "50 %", 50.0f },
        { "hpID", "150Hz", 150.0f },
    };
    auto p = makeProcessor(juce::AudioProcessor::wrapperType_VST3);
    for (const auto& c : cases)
    {
        auto& prm = param(*p, c.id);
        EXPECT_NEAR(prm.convertFrom0to1(prm.getValueForText(c.text)), c.expected, 1e-3f) << c.id << " '" << c.text << "'";
    }
}

TEST(Parameters, ReverbTypeText)
{
    auto p = makeProcessor(juce::AudioProcessor::wrapperType_AudioUnit);
    auto& type = param(*p, "irChoiceID");

    const std::tuple<float, int, const char*> shown[] = {
        { 7.99f, 0, "Medium 2" },
        { 15.0f, 0, "Small 4" },
        { 0.5f, 0, "Gate 1" },
        { 0.0f, 0, "Gate 1" },
        { 7.99f, 3, "Med" },
        { 2.0f, -5, "Large 1" },
    };
    for (const auto& [value, maxLength, text] : shown)
        EXPECT_EQ(type.getText(type.convertTo0to1(value), maxLength), text) << value;
}

TEST(Parameters, ReverbTypeTextToValue)
{
    auto p = makeProcessor(juce::AudioProcessor::wrapperType_VST3);
    auto& type = param(*p, "irChoiceID");
    type.setValueNotifyingHost(type.convertTo0to1(4.0f));

    // (text, expected value); the current value is 4.
    const std::pair<const char*, float> cases[] = {
        { "LARGE 2", 3.0f },
        { "  small 3  ", 14.0f },
        { "20", 15.0f },
        { "-4", 0.0f },
        { "7.5", 7.5f },
        { "Room", 4.0f },
        { "3 dB", 4.0f },
        { "", 4.0f },
        { "1e3", 4.0f },
        { "Gate1", 4.0f },
    };
    for (const auto& [text, expected] : cases)
        EXPECT_NEAR(type.convertFrom0to1(type.getValueForText(text)), expected, 1e-5f) << "'" << text << "'";

    EXPECT_EQ(type.getText(type.convertTo0to1(7.5f), 0), "Medium 2");
}

TEST(Parameters, ControlHelpers)
{
    using namespace zqv::controls;
    for (int k = 0; k < 16; ++k)
        EXPECT_EQ(printedIRs[printedIRs[k]], k);

    EXPECT_EQ(nameIndex(" small 3 "), 14);
    EXPECT_EQ(nameIndex("Gate1"), -1);
    EXPECT_EQ(nameIndex("gate 1"), 0);

    const std::pair<const char*, const char*> units[] = {
        { "gainID", "dB" },
        { "outputID", "dB" },
        { "hpID", "Hz" },
        { "lpID", "Hz" },
        { "preDelayID", "ms" },
        { "saturationID", "%" },
        { "decayID", "%" },
        { "mixID", "%" },
        { "irChoiceID", "" },
        { "dirtChoiceID", "" },
        { "GAINID", "" },
        { "", "" },
    };
    for (const auto& [id, u] : units)
        EXPECT_EQ(unit(id), u) << id;
}
