// Source/plugin: the plug-in as hosts see it. The processor (bus layouts and the
// signal chain around the reverb), its parameters (ParameterTable, Parameters) and
// the saved state (ProcessorState, StateValidator). Plug-in code uses engine/ and
// dsp/. The editor builds on this folder, never the other way round: createEditor
// is defined with the editor, so nothing here includes editor/.
#pragma once

#include "engine/ReverbEngine.h"
#include "plugin/MessageThreadWait.h"
#include "plugin/Parameters.h"
#include "plugin/SignalChain.h"
#include "plugin/UserRoomLoader.h"
#include "plugin/UserRoomSlot.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class PluginProcessor : public juce::AudioProcessor
{
public:
    PluginProcessor();
    ~PluginProcessor() override;

    // Identity and fixed answers.
    const juce::String getName() const override;
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    bool isMidiEffect() const override { return false; }
    // The longest built-in room's tail, or a longer user room's.
    double getTailLengthSeconds() const override { return std::max(tailSeconds, userRoomTailSeconds.load()); }

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int index) override;
    void changeProgramName(int, const juce::String&) override {}

    bool hasEditor() const override { return true; }
    juce::AudioProcessorEditor* createEditor() override;
    // The editor calls this as it goes, so the message thread may wait idle again.
    void editorClosed();

    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    // Audio.
    void prepareToPlay(double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;
    void reset() override;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    void processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    using juce::AudioProcessor::processBlockBypassed;

    // Saved state.
    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;

    // The user's own room. Called off the audio thread, and for a file off the message
    // thread too: loadUserImpulse reads, checks and normalises the file on the calling
    // thread (for the prepared rate, if any) and makes it the user room, replacing any
    // earlier one; a file it cannot use changes nothing, and the result says why.
    // Choosing a room with the reverb-type selector leaves the user room.
    juce::Result loadUserImpulse(const juce::File& file);
    void clearUserImpulse();
    // Lock-free.
    bool hasUserImpulse() const noexcept { return userRoom->isSet(); }
    // loadUserImpulse on the processor's own loader thread (made with the first
    // call), for a window that must not wait for a file; whenDone is called there
    // with the result. A file given while one loads replaces any still waiting.
    void loadUserImpulseInBackground(const juce::File& file, std::function<void(const juce::Result&)> whenDone);
    // The room as loaded (original: name, channels, length, rate, samples; normalised:
    // the response as played), or null.
    std::shared_ptr<const zqv::UserImpulse> getUserImpulse() const;

    juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

    juce::AudioProcessorValueTreeState& getTreeState() noexcept { return treeState; }
    const ParameterRefs& getParameterRefs() const noexcept { return *parameterRefs; }

    // -100 dB and below is silence.
    static float decibelsToGain(float decibels) noexcept;

    // Rates the chain is built for; prepareToPlay at any other rate leaves the
    // processor unprepared (silent).
    static constexpr double minSampleRate = 8000.0;
    static constexpr double maxSampleRate = 768000.0;
    static bool supportsSampleRate(double sampleRate) noexcept;

    // Input samples beyond this magnitude (+120 dB over full scale) are held at it
    // and NaN becomes 0, so nothing a host sends can overflow or poison the chain.
    static constexpr float maxInputMagnitude = SignalChain::maxInputMagnitude;

    // Editor window size choice, 1..4 (75 %, 100 %, 125 %, 150 %).
    std::atomic<int> sizeMenu { 2 };

private:
    friend struct PluginProcessorTestAccess;

    void prepareChain(double sampleRate, int samplesPerBlock, int channels);
    // The parameters the chain's targets are made from, as the host set them.
    using TargetInputs = std::array<float, 7>;
    TargetInputs targetInputs() const noexcept;
    static SignalChain::Targets chainTargets(const TargetInputs& inputs, double sampleRate) noexcept;
    // The built-in room the reverb-type selector names, asked for in prepareToPlay and
    // on every block; the user room is asked for instead while userRoom->isSet()
    // (lock-free; the audio thread never takes the slot's lock).
    int roomToRequest() const noexcept;

    // The engine as the chain's wet path.
    struct EngineWetPath : SignalChain::WetPath
    {
        zqv::ReverbEngine* engine = nullptr;
        bool offline = false;
        void render(juce::AudioBuffer<float>& wet, int numSamples) override { engine->render(wet, numSamples, offline); }
        bool skipSilence(int numSamples) override { return engine->skipSilence(numSamples, offline); }
    };

    orvex::ParameterData::Params parameterData;
    juce::AudioProcessorValueTreeState treeState;
    juce::CriticalSection stateLock;
    juce::ValueTree variablesTree;
    std::unique_ptr<ParameterRefs> parameterRefs;

    SignalChain chain;
    zqv::ReverbEngine engine;
    double tailSeconds = 0.0;
    std::atomic<double> userRoomTailSeconds { 0.0 }; // 0 without a user room
    double currentSampleRate = 48000.0;
    int maxBlockSize = 0;
    // What the chain's targets were last made from: a block whose parameters are the
    // same, bit for bit, makes none (most blocks, and every block of a silent track).
    TargetInputs lastTargetInputs {};
    std::atomic<bool> resetRequested { false };
    // The rate prepareToPlay built the chain for, 0 while unprepared: the rate files
    // are converted to when they load.
    std::atomic<double> preparedRate { 0.0 };
    std::unique_ptr<UserRoomSlot> userRoom;

    // Only in an LV2 host on Linux: the framework's message thread sleeps while idle.
    std::unique_ptr<juce::SharedResourcePointer<MessageThreadWait>> messageThreadWait;

    std::mutex roomLoaderLock;
    // Last, so it is destroyed first: a load it runs uses the members above.
    std::unique_ptr<UserRoomLoader> roomLoader;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(PluginProcessor)
};
