// Saving and loading the plug-in's settings.
//
// Blocks come from projects and shared preset files, so they may be old, damaged
// or hostile. Loading checks the whole block before anything changes and either
// applies all of it or nothing.
#include "plugin/PluginProcessor.h"
#include "plugin/StateValidator.h"
#include "plugin/UserImpulseState.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

namespace
{
// Everything in a block but a user room's audio; that one property may add the
// longest text a room can have, with its name and length.
constexpr unsigned long maxBlockBytes = 1048576;
// Its name and terminator, a length of up to five bytes, the marker, text and 0x00.
constexpr unsigned long maxUserImpulseAudioPropertyBytes =
    std::char_traits<char>::length(zqv::UserImpulseStateKeys::audio) + 1 + 5
    + static_cast<unsigned long>(zqv::UserImpulseTextLimits::maxTextBytes) + 2;
constexpr unsigned long maxWholeBlockBytes = maxBlockBytes + maxUserImpulseAudioPropertyBytes;
static_assert(maxWholeBlockBytes < 0x7fffffffu, "hosts hand blocks over with an int size");
constexpr const char* rootType = "PARAMETERS";
constexpr const char* parameterType = "PARAM";
constexpr const char* variablesType = "Variables";
constexpr const char* versionProperty = "decayLengthVersion";
constexpr const char* sizeMenuProperty = "sizeMenu";
constexpr const char* idProperty = "id";
constexpr const char* valueProperty = "value";

// Earlier blocks stored Decay as a length in milliseconds.
constexpr float earlierDecayMin = 250.0f;
constexpr float earlierDecayMax = 8000.0f;
constexpr float migratedDecay = 100.0f;

constexpr int defaultSizeChoice = 2;

// How far, in units in the last place, saving looks for a stable value.
constexpr int stableValueSearchSteps = 4096;
// How often saving repeats the conversion when no stable value is close by.
constexpr int maxSettleRounds = 8;

// The tree a save writes: the parameter tree with the schema marker and one
// "Variables" child carrying the size choice and the user room, if any.
juce::ValueTree savedForm(juce::ValueTree state, const juce::ValueTree& variables, int sizeChoice,
                          const UserRoomSlot::Room& room)
{
    state.setProperty(versionProperty, 1, nullptr);
    for (int i = state.getNumChildren(); --i >= 0;)
        if (state.getChild(i).hasType(variablesType))
            state.removeChild(i, nullptr);
    if (variables.isValid())
    {
        auto copy = variables.createCopy();
        copy.setProperty(sizeMenuProperty, sizeChoice, nullptr);
        if (room.impulse != nullptr)
            zqv::writeUserImpulse(copy, room.impulse->original.name, room.encodedAudio);
        state.appendChild(copy, nullptr);
    }
    return state;
}

void writeBlock(const juce::ValueTree& tree, juce::MemoryBlock& destination)
{
    destination.reset();
    juce::MemoryOutputStream out(destination, false);
    tree.writeToStream(out);
}

// A tree takes two doubles less than about 2.2e-16 apart for equal and keeps the
// old one, so a value that has to be exact is set again from scratch when the
// plain set did not take it.
void setValueExactly(juce::ValueTree& node, double value)
{
    node.setProperty(valueProperty, value, nullptr);
    const auto* stored = node.getPropertyPointer(valueProperty);
    const auto storedValue = static_cast<double>(*stored);
    if (stored->isDouble() && std::memcmp(&storedValue, &value, sizeof value) == 0)
        return;
    node.removeProperty(valueProperty, nullptr);
    node.setProperty(valueProperty, value, nullptr);
}

// The framework keeps each value twice: in the parameter, and converted to the
// normalised range and back in its tree. For the skewed ranges that conversion is
// not exact, so a saved value could come back a few units in the last place off
// and drift on every save and reload. The nearest value the conversion maps to
// itself is loaded exactly and saved again unchanged.
float stableValue(const juce::RangedAudioParameter& parameter, float value)
{
    auto survivesConversion = [&](float x)
    { return parameter.convertFrom0to1(parameter.convertTo0to1(x)) == x; };
    auto up = value;
    auto down = value;
    for (int step = 0; step <= stableValueSearchSteps; ++step)
    {
        if (survivesConversion(up))
            return up;
        if (survivesConversion(down))
            return down;
        up = std::nextafter(up, std::numeric_limits<float>::infinity());
        down = std::nextafter(down, -std::numeric_limits<float>::infinity());
    }
    // Nothing survives close by: a tiny value in the middle of a range that spans
    // zero lies many steps from the nearest one. Save what the parameter itself
    // holds then, the conversion repeated until it settles.
    auto held = value;
    for (int round = 0; round < maxSettleRounds && ! survivesConversion(held); ++round)
        held = parameter.convertFrom0to1(parameter.convertTo0to1(held));
    return held;
}

// The parameter ID a node names. Only text can name one: a number's text never
// matches an ID, and the framework's number-to-text conversion is undefined for
// a NaN, so anything but a string names nothing.
juce::String parameterIdOf(const juce::ValueTree& node)
{
    const auto& id = node.getProperty(idProperty);
    return id.isString() ? id.toString() : juce::String();
}

void makeValuesStable(juce::ValueTree& state, const juce::AudioProcessorValueTreeState& parameters)
{
    for (auto child : state)
    {
        if (! child.hasType(parameterType))
            continue;
        const auto* parameter = parameters.getParameter(parameterIdOf(child));
        const auto value = child.getProperty(valueProperty);
        if (parameter != nullptr && value.isDouble())
            setValueExactly(child, static_cast<double>(stableValue(*parameter, static_cast<float>(value))));
    }
}

bool isNumber(const juce::var& value)
{
    return value.isInt() || value.isInt64() || value.isDouble();
}

// The value as a float; empty for anything but a finite number a float can hold.
// Checked in double first: converting an out-of-range double to float is undefined.
std::optional<float> finiteFloat(const juce::var& value)
{
    if (! isNumber(value))
        return std::nullopt;
    const auto wide = static_cast<double>(value);
    if (! std::isfinite(wide) || std::abs(wide) > static_cast<double>(std::numeric_limits<float>::max()))
        return std::nullopt;
    return static_cast<float>(wide);
}

bool isVersionOne(const juce::var& value)
{
    return (value.isInt() || value.isInt64()) && static_cast<juce::int64>(value) == 1;
}

// A whole number from 1 to 4 in any numeric type; 2 when the property is absent.
std::optional<int> sizeChoiceOf(const juce::ValueTree& variables)
{
    if (! variables.hasProperty(sizeMenuProperty))
        return defaultSizeChoice;
    const auto& value = variables.getProperty(sizeMenuProperty);
    if (! isNumber(value))
        return std::nullopt;
    const auto choice = static_cast<double>(value);
    if (! std::isfinite(choice) || choice < 1.0 || choice > 4.0 || choice != std::floor(choice))
        return std::nullopt;
    return static_cast<int>(choice);
}

// Whether the block's structure and size are within the limits.
bool withinLimits(const void* data, size_t size)
{
    if (size > maxWholeBlockBytes)
        return false;
    const auto checked = zqv::checkState(data, static_cast<unsigned long>(size));
    return checked.complete && size - checked.userImpulseAudioBytes <= maxBlockBytes;
}

// Whether a block written from this tree would be accepted again: a loaded
// "Variables" node can be close enough to the limits that the ten parameter nodes
// and the size property added on saving would push the next saved block over them.
bool loadsAgain(const juce::ValueTree& savedTree)
{
    juce::MemoryBlock block;
    writeBlock(savedTree, block);
    return withinLimits(block.getData(), block.getSize());
}

// The user room a loaded "Variables" node carries, checked as the file it came from
// was (decodes, channels, length, finite and canonical samples, not silent) and
// prepared for the host rate; an empty room for none; nothing when it is damaged.
std::optional<UserRoomSlot::Room> userRoomOf(const juce::ValueTree& variables, double hostRate)
{
    if (! variables.isValid())
        return UserRoomSlot::Room {};
    auto stored = zqv::readUserImpulse(variables);
    if (stored.kind == zqv::StoredUserImpulse::Kind::none)
        return UserRoomSlot::Room {};
    if (stored.kind == zqv::StoredUserImpulse::Kind::damaged)
        return std::nullopt;
    auto impulse = std::make_shared<zqv::UserImpulse>();
    if (zqv::prepareUserImpulse(std::move(stored.samples), hostRate, *impulse).failed())
        return std::nullopt;
    // Kept as the block spelled it, so the block saved next carries the same text.
    return UserRoomSlot::Room { std::move(impulse), variables.getProperty(zqv::UserImpulseStateKeys::audio).toString() };
}
} // namespace

void PluginProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    const juce::ScopedLock lock(stateLock);
    auto state = treeState.copyState();
    makeValuesStable(state, treeState);
    writeBlock(savedForm(state, variablesTree, sizeMenu.load(), userRoom->getEncoded()), destData);
}

void PluginProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    // Everything that needs only the block itself is checked before taking the lock.
    if (data == nullptr || sizeInBytes <= 0)
        return;
    const auto size = static_cast<size_t>(sizeInBytes);
    if (! withinLimits(data, size))
        return;

    juce::MemoryInputStream input(data, size, false);
    const auto loaded = juce::ValueTree::readFromStream(input);
    if (! loaded.isValid() || ! loaded.hasType(rootType))
        return;

    // Only the canonical form of a tree is loaded, so every accepted block means
    // exactly one thing (no padded integers, repeated names or cut-short strings).
    {
        juce::MemoryBlock rewritten;
        writeBlock(loaded, rewritten);
        if (rewritten.getSize() != size || std::memcmp(rewritten.getData(), data, size) != 0)
            return;
    }

    const bool currentSchema = loaded.hasProperty(versionProperty);
    if (currentSchema && ! isVersionOne(loaded.getProperty(versionProperty)))
        return;

    // The user room, the costly part, is checked whole before taking the lock.
    const auto loadedVariables = loaded.getChildWithName(variablesType);
    const auto room = userRoomOf(loadedVariables, preparedRate.load());
    if (! room)
        return;

    const juce::ScopedLock lock(stateLock);
    auto current = treeState.copyState();
    current.setProperty(versionProperty, 1, nullptr);

    for (const auto& child : loaded)
    {
        if (! child.hasType(parameterType))
            continue;
        const auto id = parameterIdOf(child);
        auto* parameter = treeState.getParameter(id);
        if (parameter == nullptr)
            continue;

        auto value = finiteFloat(child.getProperty(valueProperty));
        if (! value)
            return;
        if (! currentSchema && id == OrvexParameters::decayID)
        {
            if (! (*value >= earlierDecayMin && *value <= earlierDecayMax))
                return;
            value = migratedDecay;
        }
        const auto& range = parameter->getNormalisableRange();
        if (! (*value >= range.start && *value <= range.end))
            return;

        auto target = current.getChildWithProperty(idProperty, id);
        if (! target.isValid())
            return;
        setValueExactly(target, static_cast<double>(*value));
    }

    auto newVariables = variablesTree;
    auto newSizeChoice = sizeMenu.load();
    if (loadedVariables.isValid())
    {
        const auto choice = sizeChoiceOf(loadedVariables);
        if (! choice)
            return;
        // The room is kept beside the node and written back into it on saving.
        newVariables = loadedVariables.createCopy();
        zqv::removeUserImpulse(newVariables);
        newSizeChoice = *choice;
    }

    if (! loadsAgain(savedForm(current.createCopy(), newVariables, newSizeChoice, *room)))
        return;

    // Setting the block's reverb type does not leave the block's own user room; a
    // block without one clears it.
    userRoom->setAlong([&]
                       {
                           if (loadedVariables.isValid())
                           {
                               variablesTree = newVariables;
                               sizeMenu.store(newSizeChoice);
                           }
                           treeState.replaceState(current); },
                       *room);
}
