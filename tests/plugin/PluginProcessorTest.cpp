#include "plugin/PluginProcessor.h"
#include "engine/ImpulseCatalogue.h"
#include "RealtimeHooks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
using Set = juce::AudioChannelSet;

juce::AudioProcessor::BusesLayout layout(const Set& in, const Set& out)
{
    juce::AudioProcessor::BusesLayout l;
    l.inputBuses.add(in);
    l.outputBuses.add(out);
    return l;
}
} // namespace

TEST(PluginProcessor, Identity)
{
    PluginProcessor p;
    EXPECT_EQ(p.getName(), "ZQV Tinderhall");
    EXPECT_FALSE(p.acceptsMidi());
    EXPECT_FALSE(p.producesMidi());
    EXPECT_FALSE(p.isMidiEffect());
    EXPECT_TRUE(p.hasEditor());
    EXPECT_EQ(p.getLatencySamples(), 0);
    EXPECT_FALSE(p.supportsDoublePrecisionProcessing());

    EXPECT_STREQ(JucePlugin_Name, "ZQV Tinderhall");
    EXPECT_STREQ(JucePlugin_Manufacturer, "Quarrelwood");
    EXPECT_STREQ(JucePlugin_VersionString, "1.0.0");
    EXPECT_STREQ(JucePlugin_ManufacturerWebsite, "");
    EXPECT_STREQ(JucePlugin_ManufacturerEmail, "");
    EXPECT_EQ(JucePlugin_ManufacturerCode, 0x5a515657); // 'ZQVW'
    EXPECT_EQ(JucePlugin_PluginCode, 0x5a715468);       // 'ZqTh'
    EXPECT_STREQ(JucePlugin_Vst3Category, "Fx|Reverb");

    ASSERT_EQ(p.getBusCount(true), 1);
    ASSERT_EQ(p.getBusCount(false), 1);
    EXPECT_EQ(p.getBus(true, 0)->getName(), "Input");
    EXPECT_EQ(p.getBus(false, 0)->getName(), "Output");
    EXPECT_EQ(p.getBus(true, 0)->getDefaultLayout(), Set::stereo());
    EXPECT_EQ(p.getBus(false, 0)->getDefaultLayout(), Set::stereo());
    EXPECT_TRUE(p.getBus(true, 0)->isEnabledByDefault());
}

TEST(PluginProcessor, LayoutRule)
{
    PluginProcessor p;
    struct Case
    {
        Set in, out;
        bool accepted;
    };
    const Case cases[] = {
        { Set::mono(), Set::mono(), true },
        { Set::stereo(), Set::stereo(), true },
        { Set::mono(), Set::stereo(), false },
        { Set::stereo(), Set::mono(), false },
        { Set::disabled(), Set::stereo(), false },
        { Set::stereo(), Set::disabled(), false },
        { Set::create5point1(), Set::create5point1(), false },
        { Set::quadraphonic(), Set::quadraphonic(), false },
        { Set::createLCR(), Set::createLCR(), false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(p.checkBusesLayoutSupported(layout(c.in, c.out)), c.accepted)
            << c.in.getDescription() << " -> " << c.out.getDescription();

    juce::AudioProcessor::BusesLayout noInput;
    noInput.outputBuses.add(Set::stereo());
    EXPECT_FALSE(p.checkBusesLayoutSupported(noInput));
}

TEST(PluginProcessor, SingleNamedProgram)
{
    PluginProcessor p;
    EXPECT_EQ(p.getNumPrograms(), 1);
    EXPECT_EQ(p.getProgramName(0), "Default");
    EXPECT_EQ(p.getProgramName(1), "");
    EXPECT_EQ(p.getProgramName(-1), "");
    for (int index : { -1, 0, 1, 7 })
    {
        p.setCurrentProgram(index);
        EXPECT_EQ(p.getCurrentProgram(), 0);
    }
    p.changeProgramName(0, "Renamed");
    EXPECT_EQ(p.getProgramName(0), "Default");
}

TEST(PluginProcessor, TailIsConstantAcrossPreparations)
{
    PluginProcessor p;
    const auto tail = p.getTailLengthSeconds();
    EXPECT_DOUBLE_EQ(tail, zqv::maxTailSeconds());
    EXPECT_NEAR(tail, 178690.0 / 48000.0 + 2.0, 1e-9);

    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        p.prepareToPlay(rate, 256);
        EXPECT_EQ(p.getTailLengthSeconds(), tail) << rate;
        EXPECT_EQ(p.getLatencySamples(), 0);
        p.releaseResources();
    }
}

TEST(PluginProcessor, RunsFromEightTo768Kilohertz)
{
    struct Case
    {
        double rate;
        bool runs;
    };
    const Case cases[] = {
        { 8000.0, true },
        { 768000.0, true },
        { 7999.0, false },
        { 768001.0, false },
        { 4000.0, false },
        { 1.0e6, false },
        { 3.0e9, false },
        { 0.0, false },
        { -48000.0, false },
        { std::numeric_limits<double>::infinity(), false },
        { std::nan(""), false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.rate);
        PluginProcessor p;
        *dynamic_cast<juce::AudioParameterFloat*>(p.getTreeState().getParameter(OrvexParameters::mixID)) = 100.0f;
        // A rate the processor refuses also undoes an earlier preparation.
        p.prepareToPlay(48000.0, 512);
        EXPECT_EQ(PluginProcessor::supportsSampleRate(c.rate), c.runs);
        p.prepareToPlay(c.rate, 512);

        juce::AudioBuffer<float> buffer(2, 512);
        juce::MidiBuffer midi;
        juce::Random random(1);
        float loudest = 0.0f;
        bool finite = true;
        for (int block = 0; block < 8; ++block)
        {
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < 512; ++i)
                    buffer.setSample(ch, i, random.nextFloat() - 0.5f);
            p.processBlock(buffer, midi);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < 512; ++i)
                {
                    finite = finite && std::isfinite(buffer.getSample(ch, i));
                    loudest = std::max(loudest, std::abs(buffer.getSample(ch, i)));
                }
        }
        EXPECT_TRUE(finite);
        if (c.runs)
            EXPECT_GT(loudest, 0.01f) << "the reverb is heard at full mix";
        else
            EXPECT_EQ(loudest, 0.0f) << "unprepared: silence";
    }
}

namespace
{
// Plays noise through the processor at full mix; the loudest output sample.
float loudestOutput(PluginProcessor& p, int blocks)
{
    juce::AudioBuffer<float> buffer(2, 512);
    juce::MidiBuffer midi;
    juce::Random random(2);
    float loudest = 0.0f;
    for (int block = 0; block < blocks; ++block)
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 512; ++i)
                buffer.setSample(ch, i, random.nextFloat() - 0.5f);
        p.processBlock(buffer, midi);
        loudest = std::max(loudest, buffer.getMagnitude(0, 512));
    }
    return loudest;
}
} // namespace

// A host out of threads: prepareToPlay cannot start the builder. The exception stays
// inside, the instance is silent but safe, and the next preparation works.
TEST(PluginProcessor, NoThreadForTheBuilderLeavesItSilent)
{
    if (! rt::hooksActive())
        GTEST_SKIP() << "thread hooks are off in sanitizer builds and on Windows";
    PluginProcessor p;
    *dynamic_cast<juce::AudioParameterFloat*>(p.getTreeState().getParameter(OrvexParameters::mixID)) = 100.0f;
    {
        rt::ThreadCreationFails failing;
        EXPECT_NO_THROW(p.prepareToPlay(48000.0, 512));
    }
    EXPECT_EQ(loudestOutput(p, 8), 0.0f);
    p.prepareToPlay(48000.0, 512);
    EXPECT_GT(loudestOutput(p, 8), 0.01f);
}
