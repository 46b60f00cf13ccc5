/*
 * Checks the walk over a saved state block's raw bytes that accepts only a complete tree within
 * set limits. Well-formed trees are built in memory and encoded by the stateblock helpers, while
 * malformed input is spelled out as raw bytes; the verdict is then compared with the expected one,
 * often just either side of a limit. Some encodings longer than needed pass here on purpose,
 * because a later canonical check refuses them. The tests share no state and need no order.
 */
#include "plugin/StateValidator.h"
#include "plugin/UserImpulseState.h"
#include "StateBlockWriter.h"

#include <gtest/gtest.h>

using namespace stateblock;

namespace
{
bool complete(const Bytes& bytes)
{
    return zqv::isCompleteState(bytes.data(), bytes.size());
}

// A chain of `levels` nested nodes, the outermost one first.
Node chain(int levels)
{
    // Grows from the innermost node outwards, each pass moving the tree so far into a new parent.
    // The first node already counts as a level, so chain(9) makes 8 passes.
    Node node("N");
    for (int i = 1; i < levels; ++i)
    {
        Node parent("N");
        parent.add(std::move(node));
        node = std::move(parent);
    }
    return node;
}

// A root with `branches` children that together hold `leaves` grandchildren.
Node wide(int branches, int leaves)
{
    Node root("R");
    for (int b = 0; b < branches; ++b)
    {
        Node branch("B");
        // Deals the leaves out in turn, so no branch gets many children. wide(5, 250) gives each
        // of 5 branches 50 leaves, and 1 + 5 + 250 = 256 nodes in all.
        for (int l = b; l < leaves; l += branches)
            branch.add(Node("L"));
        root.add(std::move(branch));
    }
    return root;
}

Node withProperties(int count)
{
    Node node("N");
    for (int i = 0; i < count; ++i)
        node.set("p" + std::to_string(i), Value::int32(i));
    return node;
}

Node withValue(Value value)
{
    Node node("N");
    node.set("v", std::move(value));
    return node;
}

// A node whose property count is written with the given raw bytes and then holds
// the property "p" = int32 7.
Bytes rawPropertyCount(const Bytes& count)
{
    // A node is its name with a 0x00, the property count, the properties and the child count. All
    // but the property count is fixed and fits a count of 1, so the verdict hangs on how that
    // count is written.
    Bytes out;
    appendName(out, "N");
    out.insert(out.end(), count.begin(), count.end());
    appendName(out, "p");
    const auto v = Value::int32(7).encoded;
    out.insert(out.end(), v.begin(), v.end());
    out.push_back(0);
    return out;
}
} // namespace

TEST(StateValidator, AcceptsSavedBlockAndRefusesEveryCutOrExtension)
{
    const auto block = encode(savedTree());
    // Stops here if the fixture changes size, since the null case below repeats 632 as a literal.
    ASSERT_EQ(block.size(), 632u);
    EXPECT_TRUE(complete(block));

    // No proper prefix, the empty one included, may pass as a finished tree.
    for (size_t length = 0; length < block.size(); ++length)
        EXPECT_FALSE(zqv::isCompleteState(block.data(), length)) << "cut to " << length;

    for (const std::uint8_t extra : { std::uint8_t { 0x00 }, std::uint8_t { 0x01 }, std::uint8_t { 0xff } })
    {
        auto longer = block;
        longer.push_back(extra);
        EXPECT_FALSE(complete(longer)) << int(extra);
    }
    // A null pointer with a non-zero length must give false without being read.
    EXPECT_FALSE(zqv::isCompleteState(nullptr, 632));
}

TEST(StateValidator, Limits)
{
    struct Case
    {
        const char* what;
        Bytes bytes;
        bool accepted;
    };
    const std::string longest(4096, 'a');
    const std::string tooLong(4097, 'a');

    // Names are measured without their 0x00, but a string value's size includes marker and
    // terminator: 1 + 4094 + 1 = 4096 passes, and one more character does not. The root with 256
    // children falls to the node total, 257 with the root itself.
    const Case cases[] = {
        { "nine levels", encode(chain(9)), true },
        { "ten levels", encode(chain(10)), false },
        { "256 nodes", encode(wide(5, 250)), true },
        { "257 nodes", encode(wide(5, 251)), false },
        { "255 children of the root", encode(wide(255, 0)), true },
        { "256 children of the root, 257 nodes", encode(wide(256, 0)), false },
        { "64 properties", encode(withProperties(64)), true },
        { "65 properties", encode(withProperties(65)), false },
        { "type name of 4096 bytes", encode(Node(longest)), true },
        { "type name of 4097 bytes", encode(Node(tooLong)), false },
        { "empty type name", encode(Node("")), false },
        { "property name of 4096 bytes", encode(Node("N").set(longest, Value::int32(1))), true },
        { "property name of 4097 bytes", encode(Node("N").set(tooLong, Value::int32(1))), false },
        { "empty property name", encode(Node("N").set("", Value::int32(1))), false },
        { "string value of 4096 bytes", encode(withValue(Value::text(std::string(4094, 'x')))), true },
        { "string value of 4097 bytes", encode(withValue(Value::text(std::string(4095, 'x')))), false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(complete(c.bytes), c.accepted) << c.what;
}

TEST(StateValidator, ValueTypes)
{
    struct Case
    {
        const char* what;
        Value value;
        bool accepted;
    };
    // A value is a compressed length, then a marker and its payload, both counted by the length: 5
    // for an int32, 9 for an int64 or double. withPayload takes marker and payload, raw takes the
    // length bytes as well. The length past the end announces 9 where only 4, 0, 0 and the node's
    // child count are left. The case with count byte 5 wraps a well-formed 9-byte double, so only
    // the oversized count can refuse it.
    const Case cases[] = {
        { "int32", Value::int32(-5), true },
        { "int64", Value::int64(1), true },
        { "double", Value::real(2.5), true },
        { "true", Value::boolean(true), true },
        { "false", Value::boolean(false), true },
        { "string", Value::text("abc"), true },
        { "empty string", Value::text(""), true },
        { "empty value", Value::empty(), true },
        { "string holding a 0x00", Value::text(std::string("a\0b", 3)), true }, // refused later, by the canonical check
        { "int32 marker, 9 bytes", Value::withPayload({ 1, 0, 0, 0, 0, 0, 0, 0, 0 }), false },
        { "int32 marker, 4 bytes", Value::withPayload({ 1, 0, 0, 0 }), false },
        { "double marker, 5 bytes", Value::withPayload({ 4, 0, 0, 0, 0 }), false },
        { "int64 marker, 5 bytes", Value::withPayload({ 6, 0, 0, 0, 0 }), false },
        { "true marker, 2 bytes", Value::withPayload({ 2, 0 }), false },
        { "string marker alone", Value::withPayload({ 5 }), false },
        { "string without its 0x00", Value::withPayload({ 5, 'a', 'b' }), false },
        { "marker 0", Value::withPayload({ 0 }), false },
        { "array marker", Value::withPayload({ 7, 0 }), false },
        { "binary marker", Value::withPayload({ 8, 1, 2 }), false },
        { "undefined marker", Value::withPayload({ 9 }), false },
        { "length past the end", Value::raw({ 1, 9, 4, 0, 0 }), false },
        { "length of 2^32-1", Value::raw({ 4, 0xff, 0xff, 0xff, 0xff, 4 }), false },
        { "length with count byte 5", Value::raw({ 5, 9, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0 }), false },
        { "negative length", Value::raw({ 0x81, 9, 4, 0, 0, 0, 0, 0, 0, 0, 0 }), false },
        { "padded length", Value::raw({ 2, 5, 0, 1, 7, 0, 0, 0 }), true }, // refused later, by the canonical check
    };
    for (const auto& c : cases)
        EXPECT_EQ(complete(encode(withValue(c.value))), c.accepted) << c.what;
}

TEST(StateValidator, CompressedCounts)
{
    struct Case
    {
        const char* what;
        Bytes count;
        bool accepted;
    };
    // The first byte tells how many bytes follow, at most four and lowest first; its top bit marks
    // a negative number. { 4, 1 } brings one byte of four, so the walk takes the rest from the
    // property behind it and gets a count far above 64.
    const Case cases[] = {
        { "minimal", { 1, 1 }, true },
        { "superfluous zero byte (02 01 00)", { 2, 1, 0 }, true },
        { "four bytes", { 4, 1, 0, 0, 0 }, true },
        { "count byte 5", { 5, 1, 0, 0, 0, 0 }, false },
        { "negative one", { 0x81, 1 }, false },
        { "count byte 0xff", { 0xff, 1 }, false },
        { "announced bytes missing", { 4, 1 }, false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(complete(rawPropertyCount(c.count)), c.accepted) << c.what;

    // 02 05 00 for five children passes here and is left to the canonical check.
    Bytes padded;
    appendName(padded, "N");
    padded.push_back(0);
    padded.insert(padded.end(), { 2, 5, 0 });
    for (int i = 0; i < 5; ++i)
        appendNode(padded, Node("C"));
    EXPECT_TRUE(complete(padded));

    Bytes tooManyChildren;
    appendName(tooManyChildren, "N");
    tooManyChildren.push_back(0);
    appendCount(tooManyChildren, 257);
    EXPECT_FALSE(complete(tooManyChildren));
}

TEST(StateValidator, UnterminatedNamesAtTheEnd)
{
    // Each block ends where an item should begin or go on, so the end has to be checked before
    // every read.
    const Bytes cases[] = {
        { 'A', 'B' },             // type name never ends
        { 'A', 0, 1, 1, 'p' },    // property name never ends
        { 'A', 0, 1, 1, 'p', 0 }, // value missing
        { 'A', 0, 0 },            // child count missing
        { 'A', 0, 0, 1, 1 },      // announced child missing
    };
    for (const auto& bytes : cases)
        EXPECT_FALSE(complete(bytes)) << bytes.size();
}

// Only a user room's audio, in the root's "Variables" child, may be longer than 4096
// bytes, and only up to the longest text a room can have; its bytes are reported so
// the block's other content keeps today's size limit.
TEST(StateValidator, OnlyTheUserRoomsAudioPassesTheStringLimit)
{
    // With marker and terminator this takes 5002 bytes, over the 4096 limit, so a row can pass
    // only through the exception for the audio.
    const std::string longText(5000, 'A');
    auto rootWith = [](Node child)
    {
        Node root("PARAMETERS");
        root.add(Node("PARAM").set("id", Value::text("mixID")));
        root.add(std::move(child));
        return root;
    };
    const struct
    {
        const char* what;
        Node tree;
        bool accepted;
    } cases[] = {
        { "audio in Variables", rootWith(Node("Variables").set("userImpulseAudio", Value::text(longText))), true },
        { "name in Variables", rootWith(Node("Variables").set("userImpulseName", Value::text(longText))), false },
        { "another property in Variables", rootWith(Node("Variables").set("other", Value::text(longText))), false },
        { "audio in another node", rootWith(Node("Foreign").set("userImpulseAudio", Value::text(longText))), false },
        { "audio in a deeper Variables", rootWith(Node("Group").add(Node("Variables").set("userImpulseAudio", Value::text(longText)))), false },
        { "audio in the root", Node("Variables").set("userImpulseAudio", Value::text(longText)), false },
    };
    for (const auto& c : cases)
    {
        const auto bytes = encode(c.tree);
        const auto checked = zqv::checkState(bytes.data(), bytes.size());
        EXPECT_EQ(checked.complete, c.accepted) << c.what;
        if (c.accepted)
        {
            // The reported size is that of the whole property: 17 for the name with its 0x00, 3
            // for the length (5002 needs two bytes after the count byte), 1 for the marker, 5000
            // for the text and 1 for its terminator, 5022 in all.
            EXPECT_EQ(checked.userImpulseAudioBytes, sizeof("userImpulseAudio") + 3 + 1 + longText.size() + 1) << c.what;
        }
    }

    // The longest text passes, one byte more does not: built in place, as the
    // string is about 374 MB.
    const auto longest = static_cast<std::size_t>(zqv::UserImpulseTextLimits::maxTextBytes);
    for (const auto length : { longest, longest + 1 })
    {
        Bytes block;
        // The framing around the text comes to about 50 bytes, so the buffer never has to grow and
        // copy itself.
        block.reserve(length + 64);
        appendName(block, "PARAMETERS");
        block.insert(block.end(), { 0x00, 0x01, 0x01 }); // no properties, one child
        appendName(block, "Variables");
        block.insert(block.end(), { 0x01, 0x01 }); // one property
        appendName(block, "userImpulseAudio");
        // The length also covers the 0x05 marker and the closing 0x00.
        appendCount(block, static_cast<std::uint32_t>(length + 2));
        block.push_back(0x05);
        block.resize(block.size() + length, 'A');
        block.insert(block.end(), { 0x00, 0x00 }); // the string's end, no children
        EXPECT_EQ(complete(block), length == longest) << length;
    }
}
