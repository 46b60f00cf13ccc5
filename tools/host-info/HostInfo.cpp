// Loads a VST3 bundle the way a host does and prints what a host sees: name, version,
// vendor, category, channels, latency, tail and every parameter with its current text.
// It talks to the plug-in through the VST3 interfaces alone, so no framework (and no
// second copy of JUCE) is compiled for it.
#include "Vst3Module.h"

#include <pluginterfaces/base/funknown.h>
#include <pluginterfaces/base/smartpointer.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivsthostapplication.h>
#include <pluginterfaces/vst/ivstmessage.h>

#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>

namespace
{
using namespace Steinberg;

constexpr Vst::SampleRate sampleRate = 48000.0;
constexpr int32 maxBlockSize = 512;

std::string toUtf8(const Vst::TChar* text, size_t capacity)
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

void check(tresult result, const std::string& what)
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
ClassDescription findAudioEffect(IPluginFactory& factory)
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
        void* object = nullptr;
        check(factory.createInstance(componentId, Vst::IComponent::iid, &object), "could not create the audio component");
        component = owned(static_cast<Vst::IComponent*>(object));
        check(component->initialize(host), "the audio component did not initialise");
        componentInitialised = true;

        processor = FUnknownPtr<Vst::IAudioProcessor>(component);
        if (! processor)
            throw std::runtime_error("the audio component has no audio processor");

        // A plug-in may be one object; otherwise the controller is a class of its own.
        controller = FUnknownPtr<Vst::IEditController>(component);
        if (! controller)
        {
            TUID controllerId {};
            check(component->getControllerClassId(controllerId), "the audio component names no edit controller");
            object = nullptr;
            check(factory.createInstance(controllerId, Vst::IEditController::iid, &object),
                  "could not create the edit controller");
            controller = owned(static_cast<Vst::IEditController*>(object));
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
        Vst::ProcessSetup setup { Vst::kRealtime, Vst::kSample32, maxBlockSize, sampleRate };
        check(processor->setupProcessing(setup), "the plug-in refused 48 kHz, 32-bit float processing");
        check(component->setActive(true), "the plug-in did not activate");
        Timing timing { processor->getLatencySamples(), processor->getTailSamples() };
        component->setActive(false);
        return timing;
    }

    Vst::IEditController& editController() const { return *controller; }

private:
    IPtr<Vst::IComponent> component;
    IPtr<Vst::IAudioProcessor> processor;
    IPtr<Vst::IEditController> controller;
    IPtr<Vst::IConnectionPoint> componentPoint, controllerPoint;
    bool componentInitialised = false, controllerInitialised = false, connected = false, handlerSet = false;
};

void printParameters(Vst::IEditController& controller)
{
    std::cout << "Parameters:\n";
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

        std::cout << "  " << toUtf8(info.title) << ": " << shown << (units.empty() ? "" : " " + units)
                  << ((info.flags & Vst::ParameterInfo::kCanAutomate) != 0 ? "" : " (not automatable)") << "\n";
    }
}

void printTail(uint32 tailSamples)
{
    if (tailSamples == Vst::kInfiniteTail)
        std::cout << "infinite";
    else
        std::cout << tailSamples / sampleRate << " s";
}

void showPlugin(const std::string& bundle)
{
    // Declared first so they outlive the factory, which may hold on to the host.
    HostApplication host;
    ComponentHandler handler;

    tinderhall::vst3::Module module(bundle);
    if (module.factory() == nullptr)
        throw std::runtime_error("no VST3 plug-in found in " + bundle + ": " + module.error());

    auto& factory = *module.factory();
    if (FUnknownPtr<IPluginFactory3> factory3(&factory); factory3)
        factory3->setHostContext(&host);

    const auto description = findAudioEffect(factory);
    PluginInstance plugin;
    plugin.open(factory, description.id, &host, &handler);
    const auto timing = plugin.prepareAndMeasure();

    std::cout << "Loaded " << description.name << " " << description.version << " by " << description.vendor << " ("
              << description.category << ")\n"
              << "Channels: " << plugin.channels(Vst::kInput) << " in, " << plugin.channels(Vst::kOutput)
              << " out; latency " << timing.latencySamples << " samples; tail ";
    printTail(timing.tailSamples);
    std::cout << "\n";
    printParameters(plugin.editController());
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: tinderhall-host-info <path to .vst3 bundle>\n";
        return 2;
    }

    try
    {
        showPlugin(argv[1]);
    }
    catch (const std::exception& e)
    {
        std::cerr << "tinderhall-host-info: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
