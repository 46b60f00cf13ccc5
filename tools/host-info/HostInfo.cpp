// Loads a VST3 bundle the way a host does and prints what a host sees: name, version,
// vendor, category, class identifiers, channels, latency, tail and every parameter with
// its current text. With --render it runs a WAV file through the plug-in's audio
// processor offline instead, the way a host bounces a track. It talks to the plug-in
// through the VST3 interfaces alone, so no framework (and no second copy of JUCE) is
// compiled for it, and it builds for Linux and Windows alike.
#include "FloatWav.h"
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

// The four 32-bit words an identifier is built from, as the SDK reads them back on
// every platform (the bytes in memory differ between Windows and the others).
std::string classIdText(const TUID id)
{
    uint32 words[4] {};
    FUID::fromTUID(id).to4Int(words[0], words[1], words[2], words[3]);
    char text[36];
    std::snprintf(text, sizeof text, "%08X %08X %08X %08X", words[0], words[1], words[2], words[3]);
    return text;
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

// The module's factory, told who hosts it; throws when the bundle holds no plug-in.
IPluginFactory& factoryOf(tinderhall::vst3::Module& module, const std::string& bundle, HostApplication& host)
{
    if (module.factory() == nullptr)
        throw std::runtime_error("no VST3 plug-in found in " + bundle + ": " + module.error());
    auto& factory = *module.factory();
    if (FUnknownPtr<IPluginFactory3> factory3(&factory); factory3)
        factory3->setHostContext(&host);
    return factory;
}

void showPlugin(const std::string& bundle)
{
    // Declared first so they outlive the factory, which may hold on to the host.
    HostApplication host;
    ComponentHandler handler;

    tinderhall::vst3::Module module(bundle);
    auto& factory = factoryOf(module, bundle, host);

    const auto description = findAudioEffect(factory);
    PluginInstance plugin;
    plugin.open(factory, description.id, &host, &handler);
    const auto timing = plugin.prepareAndMeasure();

    std::cout << "Loaded " << description.name << " " << description.version << " by " << description.vendor << " ("
              << description.category << ")\n"
              << "Class IDs: component " << classIdText(description.id) << ", controller "
              << classIdText(plugin.controllerClassId()) << "\n"
              << "Channels: " << plugin.channels(Vst::kInput) << " in, " << plugin.channels(Vst::kOutput)
              << " out; latency " << timing.latencySamples << " samples; tail ";
    printTail(timing.tailSamples);
    std::cout << "\n";
    printParameters(plugin.editController());
}
std::string lowerCase(std::string text)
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
std::vector<std::pair<Vst::ParamID, Vst::ParamValue>> parameterValues(Vst::IEditController& controller,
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

void renderThrough(const std::string& bundle, const std::string& inputPath, const std::string& outputPath,
                   const std::vector<std::string>& settings)
{
    HostApplication host;
    ComponentHandler handler;

    tinderhall::vst3::Module module(bundle);
    auto& factory = factoryOf(module, bundle, host);

    const auto input = tinderhall::wav::read(inputPath);
    PluginInstance plugin;
    plugin.open(factory, findAudioEffect(factory).id, &host, &handler);
    plugin.setParameters(parameterValues(plugin.editController(), settings));
    tinderhall::wav::writeFloat(outputPath, plugin.render(input));
}

int usage(std::ostream& out, int status)
{
    out << "usage: tinderhall-host-info <path to .vst3 bundle>\n"
           "       tinderhall-host-info --render <path to .vst3 bundle> <input.wav> <output.wav> "
           "[Title=value ...]\n";
    if (status == 0)
        out << "\nLoads the VST3 bundle as a host does and prints its name, version, vendor, categories,\n"
               "class identifiers, channels, latency, tail and every parameter with its current text.\n"
               "--render runs a WAV file through it (offline, 512-sample blocks, at the file's rate) and the\n"
               "tail it reports, with parameters set by their titles, into a 32-bit float WAV.\n"
               "The module file inside a bundle (Contents/<architecture>/...) names the bundle too.\n";
    return status;
}

// The module file inside a bundle, "X.vst3/Contents/<arch>/X.so", names the bundle.
std::string bundleOf(const std::string& path)
{
    std::vector<size_t> separators;
    for (size_t i = 0; i < path.size(); ++i)
        if (tinderhall::vst3::isSeparator(path[i]))
            separators.push_back(i);
    if (separators.size() < 3 || separators.back() == path.size() - 1)
        return path;
    const auto component = [&](size_t fromEnd)
    {
        const auto begin = separators[separators.size() - fromEnd] + 1;
        return path.substr(begin, separators[separators.size() - fromEnd + 1] - begin);
    };
    if (component(3) != "Contents" || component(2) != tinderhall::vst3::bundleArchitectureFolder())
        return path;
    return path.substr(0, separators[separators.size() - 3]);
}
} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
            return usage(std::cout, 0);
    const bool rendering = argc >= 2 && std::strcmp(argv[1], "--render") == 0;
    if (rendering ? argc < 5 : argc != 2)
        return usage(std::cerr, 2);

    try
    {
        if (rendering)
            renderThrough(bundleOf(argv[2]), argv[3], argv[4], std::vector<std::string>(argv + 5, argv + argc));
        else
            showPlugin(bundleOf(argv[1]));
    }
    catch (const UsageError& e)
    {
        std::cerr << "tinderhall-host-info: " << e.what() << "\n";
        return 2;
    }
    catch (const std::exception& e)
    {
        std::cerr << "tinderhall-host-info: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
