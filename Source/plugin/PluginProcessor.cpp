#include "plugin/PluginProcessor.h"

#include "dsp/SmoothedTarget.h"
#include "engine/ImpulseCatalogue.h"
#include "plugin/UserImpulseState.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>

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

// Mix as a 0..1 fraction. A host can send NaN for any parameter; like the others,
// which fall to the low end of their range, a NaN mix is dry.
float mixFraction(float percent) noexcept
{
    return percent > 0.0f ? std::min(0.01f * percent, 1.0f) : 0.0f;
}
} // namespace

PluginProcessor::PluginProcessor()
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      parameterData([]
                    {
          orvex::ParameterData::Params p;
          orvex::ParameterData::fillDescriptionTable(p);
          return p; }()),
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
    userRoom = std::make_unique<UserRoomSlot>(*irChoice, [this](std::shared_ptr<const zqv::UserImpulse> impulse)
                                              {
                                                  // Rings as long as the room, with the built-in rooms' margin.
                                                  userRoomTailSeconds.store(impulse == nullptr ? 0.0
                                                                                               : impulse->sourceLength() / impulse->sourceRate()
                                                                                                     + zqv::tailMarginSeconds);
                                                  engine.setUserImpulse(std::move(impulse)); });

#if JUCE_LINUX || JUCE_BSD
    if (wrapperType == wrapperType_LV2)
        messageThreadWait = std::make_unique<juce::SharedResourcePointer<MessageThreadWait>>();
#endif
}

PluginProcessor::~PluginProcessor() = default;

void PluginProcessor::editorClosed()
{
    if (messageThreadWait != nullptr)
        (*messageThreadWait)->resumeAfterEditor();
}

const juce::String PluginProcessor::getName() const
{
    return "ZQV Tinderhall";
}

const juce::String PluginProcessor::getProgramName(int index)
{
    // VST3 validators and hosts expect the single program to have a name.
    return index == 0 ? juce::String("Default") : juce::String();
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
    const bool unitInText = wrapperType == wrapperType_AudioUnit || wrapperType == wrapperType_AudioUnitv3;

    juce::AudioProcessorValueTreeState::ParameterLayout layout;

    for (const auto& d : parameterData.sliders)
    {
        const auto& row = *zqv::parameters::find(d.paramID.toRawUTF8());
        if (&row == &zqv::parameters::table[zqv::parameters::reverbType])
        {
            layout.add(std::make_unique<zqv::controls::ReverbType>(juce::ParameterID { d.paramID, 1 }, row.hostName,
                                                                   juce::NormalisableRange<float>(0.0f, 15.0f, 0.0f, 1.0f),
                                                                   0.0f));
            continue;
        }

        juce::NormalisableRange<float> range(d.minValue, d.maxValue, 0.0f, 1.0f);
        if (d.skewMode == orvex::ParameterData::skewToCentre)
            range.skew = std::log(0.5f) / std::log((d.centreValue - d.minValue) / (d.maxValue - d.minValue));

        const juce::String label(row.unit);
        const auto id = d.paramID;

        auto attributes = juce::AudioProcessorValueTreeStateParameterAttributes()
                              .withLabel(label)
                              .withAutomatable(row.automatable)
                              .withStringFromValueFunction([id, label, unitInText](float v, int maxLength)
                                                           { return zqv::controls::valueToText(v, maxLength, id, label, unitInText); })
                              .withValueFromStringFunction([id](const juce::String& text)
                                                           { return zqv::controls::textToValue(text, id); });

        layout.add(std::make_unique<juce::AudioProcessorValueTreeState::Parameter>(
            juce::ParameterID { d.paramID, 1 }, row.hostName, range, d.initialValue, attributes));
    }

    return layout;
}

float PluginProcessor::decibelsToGain(float decibels) noexcept
{
    return juce::Decibels::decibelsToGain(decibels, -100.0f);
}

bool PluginProcessor::supportsSampleRate(double sampleRate) noexcept
{
    // False for NaN too.
    return sampleRate >= minSampleRate && sampleRate <= maxSampleRate;
}

PluginProcessor::TargetInputs PluginProcessor::targetInputs() const noexcept
{
    const auto& p = *parameterRefs;
    return { p.gain.get(), p.output.get(), p.mix.get(), p.preDelay.get(), p.lowPass.get(), p.highPass.get(),
             p.saturation.get() };
}

SignalChain::Targets PluginProcessor::chainTargets(const TargetInputs& in, double sampleRate) noexcept
{
    // Cut-offs stay below 49 % of the rate, where the filters are still defined.
    const auto limit = std::max(1.0f, (float) (sampleRate * 0.49));
    const auto clampCutoff = [limit](float hz)
    { return hz > 1.0f ? std::min(hz, limit) : 1.0f; };

    SignalChain::Targets t;
    t.inputGain = decibelsToGain(in[0]);
    t.outputGain = decibelsToGain(in[1]);
    t.mix = mixFraction(in[2]);
    t.preDelaySamples = (float) sampleRate * (0.001f * in[3]);
    t.lowPassHz = clampCutoff(in[4]);
    t.highPassHz = clampCutoff(in[5]);
    t.dirtAmount = DirtStage::amountFor(in[6]);
    return t;
}

int PluginProcessor::roomToRequest() const noexcept
{
    return zqv::controls::irIndexFromValue(parameterRefs->irChoice.get());
}

juce::Result PluginProcessor::loadUserImpulse(const juce::File& file)
{
    try
    {
        auto impulse = std::make_shared<zqv::UserImpulse>();
        const auto result = zqv::loadUserImpulseFile(file, preparedRate.load(), *impulse);
        if (result.failed())
            return result;
        // Requested first, encoded for the saved block after: the room is built and
        // heard meanwhile.
        userRoom->set({ std::move(impulse), {} });
        userRoom->getEncoded();
        return result;
    }
    catch (const std::bad_alloc&)
    {
        return juce::Result::fail("\"" + file.getFileName() + "\" cannot be used: there is not enough memory for it.");
    }
}

void PluginProcessor::loadUserImpulseInBackground(const juce::File& file, std::function<void(const juce::Result&)> whenDone)
{
    const std::lock_guard<std::mutex> hold(roomLoaderLock);
    if (roomLoader == nullptr)
        roomLoader = std::make_unique<UserRoomLoader>(*this);
    roomLoader->load(file, std::move(whenDone));
}

void PluginProcessor::clearUserImpulse()
{
    userRoom->clear();
}

std::shared_ptr<const zqv::UserImpulse> PluginProcessor::getUserImpulse() const
{
    return userRoom->get().impulse;
}

void PluginProcessor::prepareToPlay(double sampleRate, int samplesPerBlock)
{
    engine.stop();
    preparedRate.store(0.0);

    const auto channels = getTotalNumOutputChannels();

    // A preparation at a rate the chain is not built for or with a channel count
    // it has no state for leaves the processor unprepared: silence, not a crash.
    maxBlockSize = 0;
    if (! supportsSampleRate(sampleRate) || channels < 1 || channels > 2)
        return;

    // Out of memory, or no thread to be had for the builder, stays in here too: an
    // exception must not reach the host, and the instance stays silent.
    try
    {
        prepareChain(sampleRate, samplesPerBlock, channels);
    }
    catch (const std::bad_alloc&)
    {
        engine.stop();
        maxBlockSize = 0;
    }
    catch (const std::system_error&)
    {
        engine.stop();
        maxBlockSize = 0;
    }
}

void PluginProcessor::prepareChain(double sampleRate, int samplesPerBlock, int channels)
{
    const int preparedBlockSize = samplesPerBlock < 1 ? 1 : samplesPerBlock;
    currentSampleRate = sampleRate;
    const auto& p = *parameterRefs;

    lastTargetInputs = targetInputs();
    chain.prepare(sampleRate, preparedBlockSize, channels, chainTargets(lastTargetInputs, sampleRate));

    const juce::dsp::ProcessSpec spec { sampleRate, (juce::uint32) preparedBlockSize, (juce::uint32) channels };
    engine.prepare(spec, roomToRequest(), p.decay.get(), userRoom->isSet());
    setLatencySamples(0);
    maxBlockSize = preparedBlockSize;
    preparedRate.store(sampleRate);
}

void PluginProcessor::releaseResources()
{
    engine.stop();
    maxBlockSize = 0;
    preparedRate.store(0.0);
}

void PluginProcessor::reset()
{
    resetRequested.store(true);
}

void PluginProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;

    if (maxBlockSize == 0 || buffer.getNumChannels() != chain.getNumChannels())
    {
        buffer.clear();
        return;
    }

    const int numSamples = buffer.getNumSamples();
    if (numSamples == 0)
        return;

    const auto& p = *parameterRefs;
    // Setting the same targets again changes nothing, so unchanged parameters skip it.
    if (const auto inputs = targetInputs(); std::memcmp(inputs.data(), lastTargetInputs.data(), sizeof inputs) != 0)
    {
        chain.setTargets(chainTargets(inputs, currentSampleRate));
        lastTargetInputs = inputs;
    }
    engine.requestImpulse(roomToRequest(), p.decay.get(), userRoom->isSet());

    EngineWetPath wetPath;
    wetPath.engine = &engine;
    wetPath.offline = isNonRealtime();

    // Set by reset() on any thread or by a bypassed block; consumed exactly once.
    if (resetRequested.load() && resetRequested.exchange(false))
    {
        chain.reset();
        engine.reset(wetPath.offline);
    }

    chain.process(buffer.getArrayOfWritePointers(), numSamples, wetPath);
}

void PluginProcessor::processBlockBypassed(juce::AudioBuffer<float>&, juce::MidiBuffer&)
{
    reset();
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new PluginProcessor();
}
