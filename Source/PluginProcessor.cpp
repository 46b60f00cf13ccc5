#include "PluginProcessor.h"
#include "PluginEditor.h"

#include <cmath>
#include <stdexcept>

namespace
{
juce::ValueTree makeInitialVariables()
{
    juce::ValueTree group("Group");
    group.setProperty("name", "Vars", nullptr);

    auto setting = [](const char* id, double value)
    {
        juce::ValueTree node("Parameter");
        node.setProperty("id", id, nullptr);
        node.setProperty("value", value, nullptr);
        return node;
    };
    group.appendChild(setting("width", 1000.0), nullptr);
    group.appendChild(setting("height", 500.0), nullptr);
    group.appendChild(setting("sizeMenu", 2.0), nullptr);

    juce::ValueTree variables("Variables");
    variables.appendChild(group, nullptr);
    return variables;
}

juce::AudioParameterFloat* floatParameter(juce::AudioProcessorValueTreeState& state, const char* id)
{
    return dynamic_cast<juce::AudioParameterFloat*>(state.getParameter(id));
}
} // namespace

PluginProcessor::PluginProcessor()
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      parameterData([] {
          orvex::ParameterData::Params p;
          orvex::ParameterData::fillDescriptionTable(p);
          return p;
      }()),
      treeState(*this, nullptr, "PARAMETERS", createParameterLayout()),
      variablesTree(makeInitialVariables())
{
    tailSeconds = zqv::maxTailSeconds();

    using P = OrvexParameters;
    auto* gain = floatParameter(treeState, P::gainID);
    auto* output = floatParameter(treeState, P::outputID);
    auto* mix = floatParameter(treeState, P::mixID);
    auto* preDelay = floatParameter(treeState, P::preDelayID);
    auto* decay = floatParameter(treeState, P::decayID);
    auto* lowPass = floatParameter(treeState, P::lpID);
    auto* highPass = floatParameter(treeState, P::hpID);
    auto* saturation = floatParameter(treeState, P::saturationID);
    auto* irChoice = floatParameter(treeState, P::irChoiceID);
    auto* dirtChoice = floatParameter(treeState, P::dirtChoiceID);

    if (gain == nullptr || output == nullptr || mix == nullptr || preDelay == nullptr || decay == nullptr
        || lowPass == nullptr || highPass == nullptr || saturation == nullptr || irChoice == nullptr
        || dirtChoice == nullptr)
        throw std::logic_error("ZQV Tinderhall parameter schema mismatch");

    parameterRefs.reset(new ParameterRefs { *gain, *output, *mix, *preDelay, *decay,
                                            *lowPass, *highPass, *saturation, *irChoice, *dirtChoice });
}

PluginProcessor::~PluginProcessor() = default;

const juce::String PluginProcessor::getName() const
{
    return "ZQV Tinderhall";
}

const juce::String PluginProcessor::getProgramName(int index)
{
    // VST3 validators and hosts expect the single program to have a name.
    return index == 0 ? juce::String("Default") : juce::String();
}

juce::AudioProcessorEditor* PluginProcessor::createEditor()
{
    return new PluginEditor(*this);
}

bool PluginProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    const auto output = layouts.getMainOutputChannelSet();
    if (output != juce::AudioChannelSet::mono() && output != juce::AudioChannelSet::stereo())
        return false;
    return layouts.getMainInputChannelSet() == output;
}

juce::AudioProcessorValueTreeState::ParameterLayout PluginProcessor::createParameterLayout()
{
    using P = OrvexParameters;
    const bool unitInText = wrapperType == wrapperType_AudioUnit || wrapperType == wrapperType_AudioUnitv3;

    juce::AudioProcessorValueTreeState::ParameterLayout layout;

    for (const auto& d : parameterData.sliders)
    {
        if (d.paramID == P::irChoiceID)
        {
            layout.add(std::make_unique<zqv::controls::ReverbType>(juce::ParameterID { d.paramID, 1 }, "Reverb type",
                                                                   juce::NormalisableRange<float>(0.0f, 15.0f, 0.0f, 1.0f),
                                                                   0.0f));
            continue;
        }

        juce::NormalisableRange<float> range(d.minValue, d.maxValue, 0.0f, 1.0f);
        if (d.skewMode == orvex::ParameterData::skewToCentre)
            range.skew = std::log(0.5f) / std::log((d.centreValue - d.minValue) / (d.maxValue - d.minValue));

        const auto label = zqv::controls::unit(d.paramID);
        const auto id = d.paramID;

        auto attributes = juce::AudioProcessorValueTreeStateParameterAttributes()
                              .withLabel(label)
                              .withAutomatable(d.paramID != P::dirtChoiceID)
                              .withStringFromValueFunction([id, label, unitInText](float v, int maxLength) {
                                  return zqv::controls::valueToText(v, maxLength, id, label, unitInText);
                              })
                              .withValueFromStringFunction([id](const juce::String& text) {
                                  return zqv::controls::textToValue(text, id);
                              });

        const auto name = d.paramID == P::dirtChoiceID ? juce::String("Dirt type (unused)") : d.paramName;

        layout.add(std::make_unique<juce::AudioProcessorValueTreeState::Parameter>(
            juce::ParameterID { d.paramID, 1 }, name, range, d.initialValue, attributes));
    }

    return layout;
}

void PluginProcessor::prepareToPlay(double sampleRate, int samplesPerBlock)
{
    engine.stop();
    const int blockSize = samplesPerBlock < 1 ? 1 : samplesPerBlock;
    currentSampleRate = sampleRate;
    maxBlockSize = blockSize;
    const auto channels = getTotalNumOutputChannels();

    wetBuffer.setSize(channels, blockSize, false, false, true);

    engine.prepare({ sampleRate, (juce::uint32) blockSize, (juce::uint32) channels },
                   zqv::controls::irIndexFromValue(parameterRefs->irChoice.get()), parameterRefs->decay.get());
    setLatencySamples(0);
}

void PluginProcessor::releaseResources()
{
    engine.stop();
    maxBlockSize = 0;
}

void PluginProcessor::reset()
{
    resetRequested.store(true);
}

void PluginProcessor::updateFilters() {}

void PluginProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;

    if (maxBlockSize == 0 || buffer.getNumChannels() != wetBuffer.getNumChannels())
    {
        buffer.clear();
        return;
    }
}

void PluginProcessor::processBlockBypassed(juce::AudioBuffer<float>&, juce::MidiBuffer&)
{
    reset();
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new PluginProcessor();
}
