// The host side of a VST3 plug-in, shared by the host-info modes: the objects a host
// hands the plug-in, the plug-in's component and controller set up as a host sets them
// up, and text conversions between the SDK's strings and ours. Header only, like the
// module loader.
#pragma once

#include "FloatWav.h"
#include "MemoryStream.h"
#include "Vst3Module.h"

#include <pluginterfaces/base/funknown.h>
#include <pluginterfaces/base/smartpointer.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivsthostapplication.h>
#include <pluginterfaces/vst/ivstmessage.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tinderhall::host
{
using namespace Steinberg;

inline constexpr Vst::SampleRate sampleRate = 48000.0;
inline constexpr int32 maxBlockSize = 512;

inline std::string toUtf8(const Vst::TChar* text, size_t capacity)
{
    std::string out;
    for (size_t i = 0; i < capacity && text[i] != 0; ++i)
    {
        uint32 c = static_cast<uint16>(text[i]);
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < capacity)
        {
            const uint32 low = static_cast<uint16>(text[i + 1]);
            if (low >= 0xDC00 && low < 0xE000)
            {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if (c < 0x80)
            out += static_cast<char>(c);
        else if (c < 0x800)
            out += { static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F)) };
        else if (c < 0x10000)
            out += { static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                     static_cast<char>(0x80 | (c & 0x3F)) };
        else
            out += { static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                     static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F)) };
    }
    return out;
}

template <size_t N>
std::string toUtf8(const Vst::TChar (&text)[N])
{
    return toUtf8(text, N);
}

// Factory strings fill their arrays and need not end in a zero when full.
template <size_t N>
std::string fixedString(const char8 (&text)[N])
{
    return std::string(text, strnlen(text, N));
}

// The four 32-bit words an identifier is built from, as the SDK reads them back on
// every platform (the bytes in memory differ between Windows and the others).
inline std::string classIdText(const TUID id)
{
    uint32 words[4] {};
    FUID::fromTUID(id).to4Int(words[0], words[1], words[2], words[3]);
    char text[36];
    std::snprintf(text, sizeof text, "%08X %08X %08X %08X", words[0], words[1], words[2], words[3]);
    return text;
}

inline void check(tresult result, const std::string& what)
{
    if (result != kResultOk)
        throw std::runtime_error(what);
}

template <class Interface>
tresult answerQuery(Interface* self, const TUID iid, void** object)
{
    if (FUnknownPrivate::iidEqual(iid, Interface::iid) || FUnknownPrivate::iidEqual(iid, FUnknown::iid))
    {
        *object = self;
        return kResultOk;
    }
    *object = nullptr;
    return kNoInterface;
}

// The host side the plug-in may call back into. Both live on main's stack for the
// whole run, longer than any plug-in object, so they count no references.
class HostApplication final : public Vst::IHostApplication
{
public:
    tresult PLUGIN_API getName(Vst::String128 name) override
    {
        const char* ours = "tinderhall-host-info";
        size_t i = 0;
        for (; ours[i] != 0; ++i)
            name[i] = static_cast<Vst::TChar>(ours[i]);
        name[i] = 0;
        return kResultOk;
    }

    // We make no messages or attribute lists for the plug-in: a plug-in connected
    // directly to its other half needs none.
    tresult PLUGIN_API createInstance(TUID, TUID, void** object) override
    {
        *object = nullptr;
        return kNotImplemented;
    }

    tresult PLUGIN_API queryInterface(const TUID iid, void** object) override { return answerQuery(this, iid, object); }
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }
};

// Edits and restart requests are accepted and ignored: nothing is playing.
class ComponentHandler final : public Vst::IComponentHandler
{
public:
    tresult PLUGIN_API beginEdit(Vst::ParamID) override { return kResultOk; }
    tresult PLUGIN_API performEdit(Vst::ParamID, Vst::ParamValue) override { return kResultOk; }
    tresult PLUGIN_API endEdit(Vst::ParamID) override { return kResultOk; }
    tresult PLUGIN_API restartComponent(int32) override { return kResultOk; }

    tresult PLUGIN_API queryInterface(const TUID iid, void** object) override { return answerQuery(this, iid, object); }
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }
};

struct ClassDescription
{
    TUID id {};
    std::string name, version, vendor, category;
};

// The first audio effect class in the factory, as a host lists it.
inline ClassDescription findAudioEffect(IPluginFactory& factory)
{
    PFactoryInfo factoryInfo {};
    factory.getFactoryInfo(&factoryInfo);
    FUnknownPtr<IPluginFactory2> factory2(&factory);

    for (int32 i = 0; i < factory.countClasses(); ++i)
    {
        ClassDescription found;
        found.vendor = fixedString(factoryInfo.vendor);
        if (factory2)
        {
            PClassInfo2 info {};
            if (factory2->getClassInfo2(i, &info) != kResultOk || std::strcmp(info.category, kVstAudioEffectClass) != 0)
                continue;
            std::memcpy(found.id, info.cid, sizeof(TUID));
            found.name = fixedString(info.name);
            found.version = fixedString(info.version);
            found.category = fixedString(info.subCategories);
            if (info.vendor[0] != 0)
                found.vendor = fixedString(info.vendor);
        }
        else
        {
            PClassInfo info {};
            if (factory.getClassInfo(i, &info) != kResultOk || std::strcmp(info.category, kVstAudioEffectClass) != 0)
                continue;
            std::memcpy(found.id, info.cid, sizeof(TUID));
            found.name = fixedString(info.name);
        }
        return found;
    }
    throw std::runtime_error("the factory has no audio effect class");
}

// A component and its edit controller, set up as a host sets them up before playback
// and taken down in the reverse order, also when setting up stopped half way.
class PluginInstance
{
public:
    ~PluginInstance()
    {
        if (active)
            component->setActive(false);
        if (connected)
        {
            componentPoint->disconnect(controllerPoint);
            controllerPoint->disconnect(componentPoint);
        }
        if (handlerSet)
            controller->setComponentHandler(nullptr);
        if (controllerInitialised)
            controller->terminate();
        if (componentInitialised)
            component->terminate();
        controllerPoint = nullptr;
        componentPoint = nullptr;
        controller = nullptr;
        processor = nullptr;
        component = nullptr;
    }

    void open(IPluginFactory& factory, const TUID componentId, FUnknown* host, Vst::IComponentHandler* handler)
    {
        createComponent(factory, componentId);
        initialiseComponent(host);
        createController(factory);
        initialiseController(host, handler);
    }

    // The steps of open() one by one, in this order, for callers that time them.
    void createComponent(IPluginFactory& factory, const TUID componentId)
    {
        void* object = nullptr;
        check(factory.createInstance(componentId, Vst::IComponent::iid, &object), "could not create the audio component");
        component = owned(static_cast<Vst::IComponent*>(object));
    }

    void initialiseComponent(FUnknown* host)
    {
        check(component->initialize(host), "the audio component did not initialise");
        componentInitialised = true;

        processor = FUnknownPtr<Vst::IAudioProcessor>(component);
        if (! processor)
            throw std::runtime_error("the audio component has no audio processor");
    }

    // A plug-in may be one object; otherwise the controller is a class of its own.
    void createController(IPluginFactory& factory)
    {
        controller = FUnknownPtr<Vst::IEditController>(component);
        if (controller)
            return;
        check(component->getControllerClassId(controllerId), "the audio component names no edit controller");
        void* object = nullptr;
        check(factory.createInstance(controllerId, Vst::IEditController::iid, &object),
              "could not create the edit controller");
        controller = owned(static_cast<Vst::IEditController*>(object));
        separateController = true;
    }

    void initialiseController(FUnknown* host, Vst::IComponentHandler* handler)
    {
        if (separateController)
        {
            check(controller->initialize(host), "the edit controller did not initialise");
            controllerInitialised = true;

            // Connected directly, as hosts do in one process, so the halves can find each other.
            componentPoint = FUnknownPtr<Vst::IConnectionPoint>(component);
            controllerPoint = FUnknownPtr<Vst::IConnectionPoint>(controller);
            if (componentPoint && controllerPoint)
            {
                componentPoint->connect(controllerPoint);
                controllerPoint->connect(componentPoint);
                connected = true;
            }
        }
        check(controller->setComponentHandler(handler), "the edit controller refused the component handler");
        handlerSet = true;
    }

    // Ready to play live at 48 kHz in blocks of maxBlockSize, as a host prepares a track.
    void setUpRealtimeProcessing()
    {
        Vst::ProcessSetup setup { Vst::kRealtime, Vst::kSample32, maxBlockSize, sampleRate };
        check(processor->setupProcessing(setup), "the plug-in refused 48 kHz, 32-bit float processing");
    }

    void setActive(bool shouldBeActive)
    {
        check(component->setActive(shouldBeActive), shouldBeActive ? "the plug-in did not activate" : "the plug-in did not deactivate");
        active = shouldBeActive;
    }

    int32 channels(Vst::BusDirection direction) const
    {
        int32 total = 0;
        for (int32 i = 0; i < component->getBusCount(Vst::kAudio, direction); ++i)
        {
            Vst::BusInfo bus {};
            if (component->getBusInfo(Vst::kAudio, direction, i, bus) == kResultOk)
                total += bus.channelCount;
        }
        return total;
    }

    struct Timing
    {
        uint32 latencySamples = 0;
        uint32 tailSamples = 0;
    };

    // Latency and tail as a host reads them: prepared for playback and active.
    Timing prepareAndMeasure()
    {
        setUpRealtimeProcessing();
        setActive(true);
        Timing timing { processor->getLatencySamples(), processor->getTailSamples() };
        setActive(false);
        return timing;
    }

    // The block a host keeps in its project: the component's state.
    std::vector<char> savedState()
    {
        MemoryStream stream;
        check(component->getState(&stream), "the plug-in did not save its state");
        return stream.data();
    }

    // A project's block handed back as a host opens the project: to the component,
    // then to the controller so that it shows the loaded values.
    void loadState(const std::vector<char>& block)
    {
        MemoryStream stream(block);
        check(component->setState(&stream), "the plug-in refused the saved block");
        stream.seek(0, IBStream::kIBSeekSet, nullptr);
        // A controller that keeps nothing of the component's state may say so.
        const auto result = controller->setComponentState(&stream);
        if (result != kResultOk && result != kNotImplemented)
            throw std::runtime_error("the edit controller refused the saved block");
    }

    Vst::IComponent& audioComponent() const { return *component; }
    Vst::IEditController& editController() const { return *controller; }
    const TUID& controllerClassId() const { return controllerId; }

    // Parameter changes a host makes before playback: through the edit controller,
    // which hands them to the processor while it is not processing.
    void setParameters(const std::vector<std::pair<Vst::ParamID, Vst::ParamValue>>& values)
    {
        for (const auto& [id, value] : values)
            check(controller->setParamNormalized(id, value), "the edit controller refused a parameter value");
    }

    // The input, followed by the tail the plug-in reports, through the audio processor
    // in offline mode and blocks of at most maxBlockSize frames; mono input feeds both
    // channels. Returns the stereo output.
    tinderhall::wav::Audio render(const tinderhall::wav::Audio& input)
    {
        Vst::ProcessSetup setup { Vst::kOffline, Vst::kSample32, maxBlockSize, input.sampleRate };
        check(processor->setupProcessing(setup), "the plug-in refused offline 32-bit float processing at this rate");
        // Buses start inactive; a host switches on the ones it feeds.
        for (auto direction : { Vst::kInput, Vst::kOutput })
            check(component->activateBus(Vst::kAudio, direction, 0, true), "the plug-in refused its main audio bus");
        check(component->setActive(true), "the plug-in did not activate");
        processor->setProcessing(true);

        const auto tail = processor->getTailSamples();
        const size_t tailFrames = tail == Vst::kInfiniteTail ? 0 : tail;
        const size_t inputFrames = input.frames();
        tinderhall::wav::Audio output;
        output.sampleRate = input.sampleRate;
        output.channels.assign(2, std::vector<float>(inputFrames + tailFrames));

        std::vector<float> in[2] { std::vector<float>(maxBlockSize), std::vector<float>(maxBlockSize) };
        float* inChannels[2] = { in[0].data(), in[1].data() };
        float* outChannels[2] {};
        Vst::AudioBusBuffers inBus, outBus;
        inBus.numChannels = outBus.numChannels = 2;
        inBus.channelBuffers32 = inChannels;
        outBus.channelBuffers32 = outChannels;

        Vst::ProcessData data;
        data.processMode = Vst::kOffline;
        data.symbolicSampleSize = Vst::kSample32;
        data.numInputs = data.numOutputs = 1;
        data.inputs = &inBus;
        data.outputs = &outBus;

        for (size_t start = 0; start < output.frames(); start += maxBlockSize)
        {
            const size_t frames = std::min<size_t>(maxBlockSize, output.frames() - start);
            for (size_t channel = 0; channel < 2; ++channel)
            {
                const auto& source = input.channels[std::min(channel, input.channels.size() - 1)];
                for (size_t i = 0; i < frames; ++i)
                    in[channel][i] = start + i < inputFrames ? source[start + i] : 0.0f;
                outChannels[channel] = output.channels[channel].data() + start;
            }
            data.numSamples = int32(frames);
            check(processor->process(data), "the plug-in failed to process a block");
        }

        processor->setProcessing(false);
        component->setActive(false);
        return output;
    }

private:
    IPtr<Vst::IComponent> component;
    IPtr<Vst::IAudioProcessor> processor;
    IPtr<Vst::IEditController> controller;
    IPtr<Vst::IConnectionPoint> componentPoint, controllerPoint;
    TUID controllerId {};
    bool componentInitialised = false, controllerInitialised = false, separateController = false;
    bool connected = false, handlerSet = false, active = false;
};

// The module's factory, told who hosts it; throws when the bundle holds no plug-in.
inline IPluginFactory& factoryOf(tinderhall::vst3::Module& module, const std::string& bundle, HostApplication& host)
{
    if (module.factory() == nullptr)
        throw std::runtime_error("no VST3 plug-in found in " + bundle + ": " + module.error());
    auto& factory = *module.factory();
    if (FUnknownPtr<IPluginFactory3> factory3(&factory); factory3)
        factory3->setHostContext(&host);
    return factory;
}

inline std::string lowerCase(std::string text)
{
    for (auto& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

struct UsageError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// "Title=text" settings as a user types them, turned into normalised values by the
// plug-in's own text parsing.
inline std::vector<std::pair<Vst::ParamID, Vst::ParamValue>> parameterValues(Vst::IEditController& controller,
                                                                             const std::vector<std::string>& settings)
{
    std::vector<std::pair<Vst::ParamID, Vst::ParamValue>> values;
    for (const auto& setting : settings)
    {
        const auto equals = setting.find('=');
        if (equals == std::string::npos)
            throw UsageError("'" + setting + "' is not of the form Title=value");
        const auto title = lowerCase(setting.substr(0, equals));
        const auto text = setting.substr(equals + 1);

        bool found = false;
        for (int32 i = 0; i < controller.getParameterCount() && ! found; ++i)
        {
            Vst::ParameterInfo info {};
            if (controller.getParameterInfo(i, info) != kResultOk || lowerCase(toUtf8(info.title)) != title)
                continue;
            Vst::String128 wide {};
            for (size_t c = 0; c < text.size() && c + 1 < 128; ++c)
                wide[c] = static_cast<Vst::TChar>(static_cast<unsigned char>(text[c]));
            Vst::ParamValue value = 0.0;
            if (controller.getParamValueByString(info.id, wide, value) != kResultOk)
                throw UsageError("the plug-in does not read '" + text + "' as a value of " + toUtf8(info.title));
            values.emplace_back(info.id, value);
            found = true;
        }
        if (! found)
            throw UsageError("no parameter titled '" + setting.substr(0, equals) + "'");
    }
    return values;
}
// Every parameter with its current text and unit, in host order.
inline void printParameters(Vst::IEditController& controller, std::ostream& out = std::cout)
{
    out << "Parameters:\n";
    for (int32 i = 0; i < controller.getParameterCount(); ++i)
    {
        Vst::ParameterInfo info {};
        if (controller.getParameterInfo(i, info) != kResultOk)
            continue;

        const auto value = controller.getParamNormalized(info.id);
        Vst::String128 text {};
        const auto shown = controller.getParamStringByValue(info.id, value, text) == kResultOk
            ? toUtf8(text)
            : std::to_string(value);
        const auto units = toUtf8(info.units);

        out << "  " << toUtf8(info.title) << ": " << shown << (units.empty() ? "" : " " + units)
            << ((info.flags & Vst::ParameterInfo::kCanAutomate) != 0 ? "" : " (not automatable)") << "\n";
    }
}
} // namespace tinderhall::host
