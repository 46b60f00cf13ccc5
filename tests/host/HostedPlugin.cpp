#include "HostedPlugin.h"

#include <cstring>
#include <stdexcept>

namespace hosttest
{
namespace
{
std::unique_ptr<juce::AudioPluginFormat> makeFormat(Format format)
{
    if (format == Format::vst3)
        return std::make_unique<juce::VST3PluginFormat>();
    return std::make_unique<juce::LV2PluginFormat>();
}

juce::String identifierFor(Format format, juce::AudioPluginFormat& pluginFormat)
{
    if (format == Format::vst3)
        return TINDERHALL_VST3_BUNDLE;

    // LV2 plug-ins are found by URI once their bundle's folder is searched.
    const juce::File bundle(TINDERHALL_LV2_BUNDLE);
    pluginFormat.searchPathsForPlugins(juce::FileSearchPath(bundle.getParentDirectory().getFullPathName()), true, false);
    return TINDERHALL_LV2_URI;
}
// The VST3 host keeps the component state as base64 inside its own XML. That state
// is the plug-in's block followed by the wrapper's trailer: 8 zero bytes, its private
// data, the private data's size (8 bytes) and "JUCEPrivateData".
struct Vst3HostState
{
    std::unique_ptr<juce::XmlElement> xml;
    juce::MemoryBlock componentState;
    size_t trailerSize = 0;

    explicit Vst3HostState(const juce::MemoryBlock& hostState)
        : xml(juce::AudioProcessor::getXmlFromBinary(hostState.getData(), (int) hostState.getSize()))
    {
        if (xml == nullptr || xml->getChildByName("IComponent") == nullptr)
            throw std::runtime_error("unexpected VST3 host state");
        componentState.fromBase64Encoding(xml->getChildByName("IComponent")->getAllSubText());

        const juce::String magic("JUCEPrivateData");
        const auto total = componentState.getSize();
        const auto* bytes = static_cast<const char*>(componentState.getData());
        if (total < (size_t) magic.length() + 16 || juce::String(bytes + total - magic.length(), (size_t) magic.length()) != magic)
            throw std::runtime_error("no wrapper trailer in the component state");
        juce::uint64 privateSize = 0;
        std::memcpy(&privateSize, bytes + total - magic.length() - 8, 8);
        trailerSize = (size_t) magic.length() + 8 + (size_t) privateSize + 8;
        if (trailerSize > total)
            throw std::runtime_error("the wrapper trailer claims more than the component state holds");
    }

    juce::MemoryBlock pluginBlock() const
    {
        return { componentState.getData(), componentState.getSize() - trailerSize };
    }

    juce::MemoryBlock with(const juce::MemoryBlock& block) const
    {
        auto replaced = block;
        replaced.append(static_cast<const char*>(componentState.getData()) + componentState.getSize() - trailerSize, trailerSize);
        auto* component = xml->getChildByName("IComponent");
        component->deleteAllTextElements();
        component->addTextElement(replaced.toBase64Encoding());
        juce::MemoryBlock result;
        juce::AudioProcessor::copyXmlToBinary(*xml, result);
        return result;
    }
};

// The LV2 host keeps lilv's state as Turtle; JUCE's wrapper stores the block there as
// one string property, in JUCE's own base64 (MemoryBlock::toBase64Encoding), whose
// characters need no escaping in a Turtle literal.
struct Lv2HostState
{
    juce::String turtle;
    int start = 0, end = 0; // the literal's characters

    explicit Lv2HostState(const juce::MemoryBlock& hostState)
        : turtle(hostState.toString())
    {
        const auto key = "<" + juce::String(TINDERHALL_LV2_URI) + ":StateString> \"";
        const auto at = turtle.indexOf(key);
        if (at < 0)
            throw std::runtime_error("no plug-in state string in the LV2 host state");
        start = at + key.length();
        end = turtle.indexOfChar(start, '"');
        if (end <= start)
            throw std::runtime_error("the LV2 state string is not a plain literal");
    }

    juce::MemoryBlock pluginBlock() const
    {
        juce::MemoryBlock block;
        if (! block.fromBase64Encoding(turtle.substring(start, end)))
            throw std::runtime_error("the LV2 state string does not decode");
        return block;
    }

    juce::MemoryBlock with(const juce::MemoryBlock& block) const
    {
        const auto replaced = turtle.replaceSection(start, end - start, block.toBase64Encoding());
        return { replaced.toRawUTF8(), replaced.getNumBytesAsUTF8() };
    }
};
} // namespace

juce::PluginDescription describe(Format format)
{
    auto pluginFormat = makeFormat(format);
    juce::OwnedArray<juce::PluginDescription> found;
    pluginFormat->findAllTypesForFile(found, identifierFor(format, *pluginFormat));
    if (found.size() != 1)
        throw std::runtime_error("expected exactly one plug-in in the bundle, found " + std::to_string(found.size()));
    return *found[0];
}

std::unique_ptr<juce::AudioPluginInstance> instantiate(Format format, double sampleRate, int blockSize)
{
    const auto description = describe(format);
    juce::AudioPluginFormatManager manager;
    auto pluginFormat = makeFormat(format);
    identifierFor(format, *pluginFormat); // an LV2 host must search the bundle's folder first
    manager.addFormat(pluginFormat.release());
    juce::String error;
    auto instance = manager.createPluginInstance(description, sampleRate, blockSize, error);
    if (instance == nullptr)
        throw std::runtime_error(("could not instantiate: " + error).toStdString());
    return instance;
}

juce::AudioProcessorParameter* findParameter(juce::AudioPluginInstance& plugin, Format format, const juce::String& id)
{
    // VST3: JUCE's wrapper hashes the string ID; LV2: JUCE names a parameter by its URI, plug-in URI + ":" + ID.
    const auto expected = format == Format::vst3
        ? juce::String((juce::uint32) id.hashCode() & 0x7fffffffu)
        : "des:" + juce::String(TINDERHALL_LV2_URI) + ":" + id;
    juce::StringArray seen;
    for (auto* p : plugin.getParameters())
        if (auto* withID = dynamic_cast<juce::HostedAudioProcessorParameter*>(p))
        {
            if (withID->getParameterID() == expected)
                return p;
            seen.add(withID->getParameterID());
        }
    throw std::runtime_error(("no parameter " + expected + " among: " + seen.joinIntoString(", ")).toStdString());
}

juce::MemoryBlock pluginBlockOf(Format format, const juce::MemoryBlock& hostState)
{
    return format == Format::vst3 ? Vst3HostState(hostState).pluginBlock() : Lv2HostState(hostState).pluginBlock();
}

juce::MemoryBlock withPluginBlock(Format format, const juce::MemoryBlock& hostState, const juce::MemoryBlock& block)
{
    return format == Format::vst3 ? Vst3HostState(hostState).with(block) : Lv2HostState(hostState).with(block);
}

void pumpMessages(int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds);
}
} // namespace hosttest
