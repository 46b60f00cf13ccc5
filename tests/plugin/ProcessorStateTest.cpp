#include "plugin/PluginProcessor.h"
#include "StateBlockWriter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

using namespace stateblock;

namespace
{
const char* const allIds[] = { "decayID", "dirtChoiceID", "gainID", "hpID", "irChoiceID",
                               "lpID", "mixID", "outputID", "preDelayID", "saturationID" };

juce::AudioParameterFloat& parameter(PluginProcessor& p, const char* id)
{
    auto* param = dynamic_cast<juce::AudioParameterFloat*>(p.getTreeState().getParameter(id));
    if (param == nullptr)
        throw std::runtime_error(id);
    return *param;
}

float valueOf(PluginProcessor& p, const char* id)
{
    return parameter(p, id).get();
}

void setValue(PluginProcessor& p, const char* id, float value)
{
    auto& param = parameter(p, id);
    param.setValueNotifyingHost(param.convertTo0to1(value));
}

Bytes save(PluginProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation(block);
    const auto* data = static_cast<const std::uint8_t*>(block.getData());
    return Bytes(data, data + block.getSize());
}

void load(PluginProcessor& p, const Bytes& bytes)
{
    p.setStateInformation(bytes.data(), static_cast<int>(bytes.size()));
}

// Everything a load may change: the saved block covers the parameter tree,
// variablesTree and sizeMenu; the values are what the audio path reads.
struct Snapshot
{
    Bytes block;
    std::vector<float> values;
    int sizeChoice = 0;

    bool operator==(const Snapshot& o) const
    {
        return block == o.block && values == o.values && sizeChoice == o.sizeChoice;
    }
};

Snapshot snapshot(PluginProcessor& p)
{
    Snapshot s;
    s.block = save(p);
    for (auto* id : allIds)
        s.values.push_back(valueOf(p, id));
    s.sizeChoice = p.sizeMenu.load();
    return s;
}

// Every value differs from the defaults and from the blocks the tests load.
std::vector<std::pair<std::string, double>> distinctValues()
{
    return { { "decayID", 40.0 }, { "dirtChoiceID", 2.0 }, { "gainID", -6.0 }, { "hpID", 150.0 }, { "irChoiceID", 9.0 }, { "lpID", 5000.0 }, { "mixID", 75.0 }, { "outputID", 3.0 }, { "preDelayID", 120.0 }, { "saturationID", 10.0 } };
}

// A processor whose every setting differs from a fresh one's, so a refused block
// that changed anything would show.
void makeDistinct(PluginProcessor& p)
{
    auto tree = savedTree(distinctValues(), 3);
    tree.children.back().children.front().set("name", Value::text("Mine"));
    load(p, encode(tree));
    ASSERT_EQ(p.sizeMenu.load(), 3);
    ASSERT_EQ(valueOf(p, "mixID"), 75.0f);
}

Node& variablesOf(Node& root)
{
    for (auto& child : root.children)
        if (child.type == "Variables")
            return child;
    throw std::runtime_error("no Variables node");
}

// A block that, on its own, would set Mix to 10 and the size choice to 4.
Node changingTree()
{
    auto values = defaultValues();
    for (auto& [id, value] : values)
        if (id == "mixID")
            value = 10.0;
    return savedTree(values, 4);
}

Bytes withTrailingByte()
{
    auto bytes = encode(changingTree());
    bytes.push_back(0);
    return bytes;
}

// Pads the tree to exactly `size` bytes with string properties on foreign
// nodes, added under the root or under its "Variables" node. The block stays
// canonical and means the same as before.
Bytes padToSize(Node root, size_t size, bool underVariables)
{
    auto& parent = underVariables ? variablesOf(root) : root;
    const auto firstPad = parent.children.size();
    int propertyIndex = 0;
    for (;;)
    {
        const auto current = encode(root).size();
        if (current == size)
            break;
        if (current > size)
            throw std::runtime_error("overshot");
        if (parent.children.size() == firstPad || parent.children.back().properties.size() == 64)
        {
            parent.children.emplace_back("Pad");
            continue;
        }
        const auto name = "p" + std::to_string(propertyIndex++);
        auto& pad = parent.children.back();
        pad.set(name, Value::text(""));
        const auto withEmpty = encode(root).size();
        if (withEmpty > size)
            throw std::runtime_error("overshot");
        // A string of m bytes adds m, plus one once its length needs a second byte.
        const auto left = size - withEmpty;
        size_t m = 0;
        if (left <= 253)
            m = left;
        else if (left >= 255)
            m = std::min<size_t>(left - 1, 4094);
        else
            m = 100; // 254 cannot be reached in one step
        pad.set(name, Value::text(std::string(m, 'x')));
    }
    return encode(root);
}

// A block of exactly `size` bytes that would set Mix to 10 and the size choice to 4.
Bytes blockOfSize(size_t size)
{
    return padToSize(changingTree(), size, false);
}
} // namespace

TEST(ProcessorState, FreshProcessorWritesTheDocumentedBlock)
{
    PluginProcessor p;
    const auto block = save(p);
    ASSERT_EQ(block.size(), 632u);
    EXPECT_EQ(block, encode(savedTree()));

    // The head as documented: root type, one property, the version 1, eleven
    // children, then the decay node.
    Bytes head;
    appendName(head, "PARAMETERS");
    head.insert(head.end(), { 0x01, 0x01 });
    appendName(head, "decayLengthVersion");
    head.insert(head.end(), { 0x01, 0x05, 0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0x0B });
    appendName(head, "PARAM");
    head.insert(head.end(), { 0x01, 0x02, 0x69, 0x64, 0x00, 0x01, 0x09, 0x05 });
    appendName(head, "decayID");
    appendName(head, "value");
    head.insert(head.end(), { 0x01, 0x09, 0x04 });
    appendLittleEndian(head, 100.0);
    head.push_back(0x00);
    ASSERT_LT(head.size(), block.size());
    EXPECT_TRUE(std::equal(head.begin(), head.end(), block.begin()));

    // The size of a fresh block does not depend on the values or the size choice.
    setValue(p, "lpID", 5000.0f);
    setValue(p, "gainID", -12.5f);
    p.sizeMenu = 4;
    EXPECT_EQ(save(p).size(), 632u);
}

TEST(ProcessorState, SaveLoadSaveIsIdentity)
{
    PluginProcessor first;
    const auto block = save(first);
    PluginProcessor second;
    makeDistinct(second);
    load(second, block);
    EXPECT_EQ(save(second), block);
    EXPECT_EQ(snapshot(second), snapshot(first));
}

TEST(ProcessorState, EveryParameterAndSizeChoiceRoundTrip)
{
    const std::pair<const char*, float> saved[] = {
        { "gainID", -12.5f },
        { "outputID", 7.25f },
        { "mixID", 33.0f },
        { "preDelayID", 250.0f },
        { "decayID", 12.0f },
        { "lpID", 4321.0f },
        { "hpID", 150.0f },
        { "saturationID", 17.5f },
        { "irChoiceID", 11.0f },
        { "dirtChoiceID", 0.5f },
    };
    PluginProcessor p;
    for (const auto& [id, value] : saved)
        setValue(p, id, value);
    p.sizeMenu = 4;
    std::vector<float> expected;
    for (const auto& [id, value] : saved)
        expected.push_back(valueOf(p, id));
    const auto block = save(p);

    for (const auto& [id, value] : saved)
        setValue(p, id, parameter(p, id).convertFrom0to1(0.9f));
    p.sizeMenu = 1;

    PluginProcessor other;
    for (auto* target : { &p, &other })
    {
        load(*target, block);
        for (size_t i = 0; i < std::size(saved); ++i)
            EXPECT_EQ(valueOf(*target, saved[i].first), expected[i]) << saved[i].first;
        EXPECT_EQ(target->sizeMenu.load(), 4);
        EXPECT_EQ(save(*target), block);
    }
}

TEST(ProcessorState, AutomatedValuesSurviveSaveAndReloadExactly)
{
    // Values reached through host automation on the skewed ranges (Pre-Delay, LPF,
    // HPF) are where converting to the normalised range and back is inexact.
    PluginProcessor p, other;
    juce::Random random(20240611);
    for (int round = 0; round < 300; ++round)
    {
        for (auto* id : allIds)
            parameter(p, id).setValueNotifyingHost(random.nextFloat());
        const auto block = save(p);
        load(other, block);
        ASSERT_EQ(save(other), block) << "round " << round;
        // The reloaded parameters hold exactly the values the block carries.
        const auto tree = juce::ValueTree::readFromData(block.data(), block.size());
        for (auto* id : allIds)
            ASSERT_EQ(valueOf(other, id), (double) tree.getChildWithProperty("id", id).getProperty("value"))
                << id << " in round " << round;
    }
}

TEST(ProcessorState, ValuesTooFineForTheParameterSaveAsWhatItHolds)
{
    // Next to zero in the middle of the Input and Output ranges the normalised value
    // cannot tell these from 0, so the parameters hold 0. Loading such a block twice
    // leaves the tree with the fine value (the parameters do not move the second
    // time), and a third block may bring another fine value less than 2.2e-16 away,
    // which the tree takes for equal. A save must still write what the parameters
    // hold, or the block would load differently elsewhere.
    const double fineValues[] = { 4.6569681444452726e-10, -1.0e-30, 1.0e-7, -5.0e-7 };
    auto blockWith = [](double fine)
    {
        auto values = defaultValues();
        for (auto& [id, value] : values)
            if (id == "gainID" || id == "outputID")
                value = fine;
        return encode(savedTree(values, 2));
    };
    for (const double first : fineValues)
    {
        for (const double second : fineValues)
        {
            PluginProcessor p;
            load(p, blockWith(first));
            load(p, blockWith(first));
            load(p, blockWith(second));
            EXPECT_EQ(valueOf(p, "gainID"), 0.0f) << first << ", " << second;
            EXPECT_EQ(valueOf(p, "outputID"), 0.0f) << first << ", " << second;
            const auto saved = save(p);
            EXPECT_EQ(saved, encode(savedTree())) << first << ", " << second;

            PluginProcessor other;
            load(other, saved);
            EXPECT_EQ(save(other), saved) << first << ", " << second;
        }
    }
}

TEST(ProcessorState, ValuesCloseToTheCurrentOnesAreLoaded)
{
    // The tree takes doubles less than 2.2e-16 apart for equal; a block's value
    // must arrive all the same, whatever the instance held before.
    auto blockWithMix = [](double mix)
    {
        auto values = defaultValues();
        for (auto& [id, value] : values)
            if (id == "mixID")
                value = mix;
        return encode(savedTree(values, 2));
    };
    for (const double tiny : { static_cast<double>(1.0e-20f), -0.0, static_cast<double>(1.0e-40f) })
    {
        PluginProcessor p, fresh;
        load(p, blockWithMix(0.0));
        load(p, blockWithMix(tiny));
        load(fresh, blockWithMix(tiny));
        EXPECT_EQ(save(p), save(fresh)) << tiny;
        EXPECT_NE(save(p), blockWithMix(0.0)) << tiny;
    }
}

TEST(ProcessorState, RefusedBlocksChangeNothing)
{
    struct Case
    {
        const char* what;
        Bytes bytes;
    };
    std::vector<Case> cases;
    auto add = [&](const char* what, Bytes bytes)
    { cases.push_back({ what, std::move(bytes) }); };
    auto addTree = [&](const char* what, const std::function<void(Node&)>& edit)
    {
        auto tree = changingTree();
        edit(tree);
        add(what, encode(tree));
    };
    auto setParam = [](const char* id, Value value)
    { return [=](Node& root)
      { childWithId(root, id).set("value", value); }; };
    auto setSize = [](Value value)
    { return [=](Node& root)
      { variablesOf(root).set("sizeMenu", value); }; };

    add("trailing byte", withTrailingByte());
    add("1048577 bytes", blockOfSize(1048577));
    addTree("root type Parameters", [](Node& root)
            { root.type = "Parameters"; });
    addTree("root type PARAM", [](Node& root)
            { root.type = "PARAM"; });
    addTree("name of 4097 bytes", [](Node& root)
            { root.add(Node(std::string(4097, 'n'))); });
    addTree("65 properties", [](Node& root)
            {
                Node foreign("Foreign");
                for (int i = 0; i < 65; ++i)
                    foreign.set("p" + std::to_string(i), Value::int32(i));
                root.add(foreign); });
    addTree("ten levels", [](Node& root)
            {
                Node node("Deep");
                for (int i = 0; i < 8; ++i)
                {
                    Node parent("Deep");
                    parent.add(node);
                    node = parent;
                }
                root.add(node); });
    addTree("257 nodes", [](Node& root)
            {
                for (int i = 0; i < 257 - 16; ++i)
                    root.add(Node("Extra")); });
    addTree("padded compressed integer 02 05 00",
            [](Node& root)
            { root.set("decayLengthVersion", Value::raw({ 2, 5, 0, 1, 1, 0, 0, 0 })); });
    addTree("repeated property name", [](Node& root)
            { childWithId(root, "mixID").properties.emplace_back("value", Value::real(20.0)); });
    addTree("string with an inner 0x00", [](Node& root)
            { root.add(Node("Foreign").set("s", Value::text(std::string("a\0b", 3)))); });
    addTree("version double 1.0", [](Node& root)
            { root.set("decayLengthVersion", Value::real(1.0)); });
    addTree("version integer 2", [](Node& root)
            { root.set("decayLengthVersion", Value::int32(2)); });
    addTree("version 64-bit 2", [](Node& root)
            { root.set("decayLengthVersion", Value::int64(2)); });
    addTree("version string 1", [](Node& root)
            { root.set("decayLengthVersion", Value::text("1")); });
    addTree("version true", [](Node& root)
            { root.set("decayLengthVersion", Value::boolean(true)); });
    addTree("decay 300 with the version", setParam("decayID", Value::real(300.0)));
    addTree("decay 249 without the version", [](Node& root)
            {
                root.remove("decayLengthVersion");
                childWithId(root, "decayID").set("value", Value::real(249.0)); });
    addTree("decay 8001 without the version", [](Node& root)
            {
                root.remove("decayLengthVersion");
                childWithId(root, "decayID").set("value", Value::int32(8001)); });
    addTree("value as string", setParam("gainID", Value::text("3")));
    addTree("value as boolean", setParam("gainID", Value::boolean(true)));
    addTree("value empty", setParam("gainID", Value::empty()));
    addTree("value absent", [](Node& root)
            { childWithId(root, "gainID").remove("value"); });
    addTree("value below range", setParam("mixID", Value::real(-0.001)));
    addTree("value above range", setParam("lpID", Value::int32(20001)));
    addTree("value NaN", setParam("mixID", Value::real(std::numeric_limits<double>::quiet_NaN())));
    addTree("value infinite", setParam("mixID", Value::real(std::numeric_limits<double>::infinity())));
    addTree("value beyond float", setParam("mixID", Value::real(1e300)));
    addTree("value huge 64-bit", setParam("mixID", Value::int64(std::numeric_limits<std::int64_t>::max())));
    addTree("sizeMenu 0", setSize(Value::int32(0)));
    addTree("sizeMenu 5", setSize(Value::int32(5)));
    addTree("sizeMenu 2.5", setSize(Value::real(2.5)));
    addTree("sizeMenu NaN", setSize(Value::real(std::numeric_limits<double>::quiet_NaN())));
    addTree("sizeMenu string", setSize(Value::text("3")));
    addTree("sizeMenu true", setSize(Value::boolean(true)));
    addTree("sizeMenu 64-bit 2^32+2", setSize(Value::int64((std::int64_t { 1 } << 32) + 2)));
    // The next saved block would break the limits, so it would not load again.
    // Accepted as they stand, but the block saved next would break the limits and
    // not load again: saving adds the ten parameter nodes and the sizeMenu property.
    addTree("Variables that would save 257 nodes", [](Node& root)
            {
                auto mix = childWithId(root, "mixID");
                auto vars = variablesOf(root);
                for (int i = 0; i < 241; ++i)
                    vars.add(Node("Extra"));
                root.children = { mix, vars }; });
    addTree("Variables with 64 properties but no sizeMenu", [](Node& root)
            {
                auto& vars = variablesOf(root);
                vars.remove("sizeMenu");
                for (int i = 0; i < 64; ++i)
                    vars.set("p" + std::to_string(i), Value::int32(i)); });
    {
        auto root = changingTree();
        auto vars = variablesOf(root);
        root.children = { vars };
        add("Variables that would save more than 1 MiB", padToSize(root, 1048576 - 200, true));
    }

    PluginProcessor p;
    makeDistinct(p);
    const auto before = snapshot(p);
    for (const auto& c : cases)
    {
        load(p, c.bytes);
        EXPECT_TRUE(snapshot(p) == before) << c.what;
        makeDistinct(p);
    }

    p.setStateInformation(nullptr, 632);
    const auto good = encode(changingTree());
    p.setStateInformation(good.data(), 0);
    p.setStateInformation(good.data(), -1);
    p.setStateInformation(good.data(), 631);
    EXPECT_TRUE(snapshot(p) == before);

    // The same blocks without their fault are accepted, so each case above is
    // refused for its fault alone.
    load(p, good);
    EXPECT_EQ(valueOf(p, "mixID"), 10.0f);
    EXPECT_EQ(p.sizeMenu.load(), 4);
}

TEST(ProcessorState, BlockSizeLimitIsInclusive)
{
    PluginProcessor p;
    const auto largest = blockOfSize(1048576);
    ASSERT_EQ(largest.size(), 1048576u);
    load(p, largest);
    EXPECT_EQ(valueOf(p, "mixID"), 10.0f);
    EXPECT_EQ(p.sizeMenu.load(), 4);
}

TEST(ProcessorState, VariablesUpToTheLimitsSaveAndLoadAgain)
{
    // 245 nodes under "Variables" and 63 properties besides sizeMenu: the saved block
    // then holds exactly 256 nodes and 64 properties.
    auto tree = changingTree();
    auto& vars = variablesOf(tree);
    for (int i = 0; i < 240; ++i)
        vars.add(Node("Extra"));
    for (int i = 0; i < 63; ++i)
        vars.set("p" + std::to_string(i), Value::int32(i));

    PluginProcessor p;
    load(p, encode(tree));
    ASSERT_EQ(valueOf(p, "mixID"), 10.0f);
    const auto block = save(p);
    EXPECT_EQ(block, encode(tree));

    PluginProcessor other;
    load(other, block);
    EXPECT_EQ(save(other), block);
}

TEST(ProcessorState, Acceptances)
{
    struct Case
    {
        const char* what;
        std::function<void(Node&)> edit;
        std::vector<std::pair<const char*, float>> expectedValues;
        int expectedSizeChoice;
    };
    const Case cases[] = {
        { "64-bit version 1", [](Node& root)
          { root.set("decayLengthVersion", Value::int64(1)); },
          { { "mixID", 10.0f } },
          4 },
        { "earlier schema decay 300 becomes 100",
          [](Node& root)
          {
              root.remove("decayLengthVersion");
              childWithId(root, "decayID").set("value", Value::real(300.0));
          },
          { { "decayID", 100.0f }, { "mixID", 10.0f } },
          4 },
        { "earlier schema decay 250 and 8000 bounds",
          [](Node& root)
          {
              root.remove("decayLengthVersion");
              childWithId(root, "decayID").set("value", Value::int32(250));
              root.add(param("decayID", Value::int64(8000)));
          },
          { { "decayID", 100.0f } },
          4 },
        { "integer values and range bounds",
          [](Node& root)
          {
              childWithId(root, "gainID").set("value", Value::int32(-30));
              childWithId(root, "lpID").set("value", Value::int64(20000));
              childWithId(root, "outputID").set("value", Value::real(30.0));
          },
          { { "gainID", -30.0f }, { "lpID", 20000.0f }, { "outputID", 30.0f } },
          4 },
        { "unknown IDs and foreign nodes are ignored",
          [](Node& root)
          {
              root.add(param("widthID", Value::text("not a number")));
              root.add(param("MIXID", Value::boolean(true)));
              root.add(Node("PARAM").set("value", Value::text("no id")));
              root.add(Node("Foreign").set("id", Value::text("mixID")).set("value", Value::text("x")));
              root.set("extra", Value::text("ignored"));
          },
          { { "mixID", 10.0f } },
          4 },
        { "IDs that are not text name no parameter",
          [](Node& root)
          {
              // Each value would refuse the block if its node named a parameter.
              for (auto id : { Value::real(std::numeric_limits<double>::quiet_NaN()), Value::real(-2.5),
                               Value::real(std::numeric_limits<double>::infinity()), Value::int32(5),
                               Value::int64(-1), Value::boolean(true), Value::empty() })
                  root.add(Node("PARAM").set("id", id).set("value", Value::text("x")));
          },
          { { "mixID", 10.0f } },
          4 },
        { "sizeMenu 3.0", [](Node& root)
          { variablesOf(root).set("sizeMenu", Value::real(3.0)); },
          {},
          3 },
        { "sizeMenu 64-bit 1", [](Node& root)
          { variablesOf(root).set("sizeMenu", Value::int64(1)); },
          {},
          1 },
        { "Variables without sizeMenu", [](Node& root)
          { variablesOf(root).remove("sizeMenu"); },
          {},
          2 },
        { "later duplicate wins", [](Node& root)
          { root.add(param("mixID", Value::real(12.0))); },
          { { "mixID", 12.0f } },
          4 },
    };

    for (const auto& c : cases)
    {
        PluginProcessor p;
        makeDistinct(p);
        auto tree = changingTree();
        c.edit(tree);
        load(p, encode(tree));
        for (const auto& [id, value] : c.expectedValues)
            EXPECT_EQ(valueOf(p, id), value) << c.what << ": " << id;
        EXPECT_EQ(p.sizeMenu.load(), c.expectedSizeChoice) << c.what;
        // Whatever was accepted is written back in the current schema and loads again.
        const auto block = save(p);
        PluginProcessor other;
        load(other, block);
        EXPECT_EQ(save(other), block) << c.what;
    }
}

TEST(ProcessorState, LoneParameterNodeChangesOnlyThatParameter)
{
    PluginProcessor p;
    makeDistinct(p);
    const auto before = snapshot(p);

    Node root("PARAMETERS");
    root.set("decayLengthVersion", Value::int32(1));
    root.add(param("mixID", Value::real(25.0)));
    load(p, encode(root));

    const auto after = snapshot(p);
    for (size_t i = 0; i < std::size(allIds); ++i)
        EXPECT_EQ(after.values[i], std::string(allIds[i]) == "mixID" ? 25.0f : before.values[i]) << allIds[i];
    EXPECT_EQ(after.sizeChoice, 3);

    // Apart from Mix's value the saved block is unchanged: variablesTree included.
    auto expected = savedTree(distinctValues(), 3);
    expected.children.back().children.front().set("name", Value::text("Mine"));
    childWithId(expected, "mixID").set("value", Value::real(25.0));
    EXPECT_EQ(after.block, encode(expected));
}

TEST(ProcessorState, VariablesNodeIsTakenVerbatim)
{
    auto tree = changingTree();
    auto& vars = variablesOf(tree);
    vars.set("sizeMenu", Value::real(1.0));
    vars.set("note", Value::text("kept"));
    vars.children.front().add(Node("Anything").set("flag", Value::boolean(false)).set("none", Value::empty()));

    PluginProcessor p;
    load(p, encode(tree));
    EXPECT_EQ(p.sizeMenu.load(), 1);

    // Written back as it came, but with sizeMenu stored as the 32-bit integer.
    vars.set("sizeMenu", Value::int32(1));
    EXPECT_EQ(save(p), encode(tree));
}

TEST(ProcessorState, ConcurrentSavesSeeWholeBlocks)
{
    // One thread loads two different blocks in turn while another saves: every
    // saved block must be one of the two, never a mixture.
    auto treeA = savedTree(distinctValues(), 3);
    auto treeB = changingTree();
    treeB.children.back().children.front().set("name", Value::text("Other"));
    const auto blockA = encode(treeA);
    const auto blockB = encode(treeB);

    PluginProcessor p;
    load(p, blockA);
    ASSERT_EQ(save(p), blockA);
    load(p, blockB);
    ASSERT_EQ(save(p), blockB);

    std::atomic<bool> done { false };
    std::thread loader([&]
                       {
                           for (int i = 0; i < 1000; ++i)
                               load(p, i % 2 == 0 ? blockA : blockB);
                           done = true; });
    int saves = 0, mixed = 0;
    while (! done || saves == 0)
    {
        const auto block = save(p);
        ++saves;
        if (block != blockA && block != blockB)
            ++mixed;
    }
    loader.join();
    EXPECT_EQ(mixed, 0) << "of " << saves << " saves";
}
