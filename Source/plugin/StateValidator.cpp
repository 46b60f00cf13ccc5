/*
 * Walks the bytes of a serialised tree and accepts them only if structure, counts and lengths stay
 * within fixed limits, before the loader builds a tree from them. checkState sets one Reader at
 * the first byte, and tree reads a node's name, properties and children in stored order, calling
 * itself for each child. The helpers share one position that moves forward only. A failed read may
 * leave it partway through an item, so a false result ends the whole walk.
 */
#include "plugin/StateValidator.h"
#include "plugin/UserImpulseState.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zqv
{
namespace
{
// The root is depth 0, so nine levels pass; this also bounds the recursion in tree.
constexpr int maxDepth = 8;
// Counted over the whole tree, root included.
constexpr int maxNodes = 256;
constexpr std::uint32_t maxProperties = 64;
constexpr std::uint32_t maxChildren = 256;
constexpr std::size_t maxNameBytes = 4096;
// Marker and terminator count towards this, which leaves 4094 bytes of text.
constexpr std::uint32_t maxStringValueBytes = 4096;
// A string value's bytes are its marker, its text and a terminating 0x00.
constexpr std::uint64_t maxUserImpulseAudioValueBytes = UserImpulseTextLimits::maxTextBytes + 2;
static_assert(maxUserImpulseAudioValueBytes < 0xffffffffu, "a value's length is a 32-bit count");
constexpr const char* userRoomNodeName = "Variables";

enum Marker : std::uint8_t
{
    int32Marker = 1,
    trueMarker = 2,
    falseMarker = 3,
    doubleMarker = 4,
    stringMarker = 5,
    int64Marker = 6
};

// Walks the bytes once; every read is bounded by the end of the data.
struct Reader
{
    const std::uint8_t* position = nullptr;
    const std::uint8_t* end = nullptr;
    int nodeCount = 0;
    unsigned long userImpulseAudioBytes = 0;

    std::size_t remaining() const { return static_cast<std::size_t>(end - position); }

    // A non-empty name of at most maxNameBytes, terminated by 0x00.
    bool name()
    {
        // One byte more than the longest name, so the terminator of a 4096-byte name is still
        // found.
        const auto searchLength = remaining() < maxNameBytes + 1 ? remaining() : maxNameBytes + 1;
        const auto* terminator = static_cast<const std::uint8_t*>(std::memchr(position, 0, searchLength));
        if (terminator == nullptr || terminator == position)
            return false;
        position = terminator + 1;
        return true;
    }

    // Whether the name just read, which ends at `position`, began at `start` and is `text`.
    bool nameWas(const std::uint8_t* start, const char* text) const
    {
        const auto length = std::strlen(text);
        // Comparing lengths first, with 1 for the terminator, keeps memcmp inside the name just
        // read.
        return static_cast<std::size_t>(position - start) == length + 1 && std::memcmp(start, text, length) == 0;
    }

    // A count byte below 5 (so never negative) and that many magnitude bytes.
    bool compressedInt(std::uint32_t& value)
    {
        if (remaining() < 1)
            return false;
        const auto numBytes = *position++;
        if (numBytes >= 5 || remaining() < numBytes)
            return false;
        // Low byte first: the bytes 02 2C 01 give 0x2C + 0x01 * 256 = 300. A count byte of 0 gives
        // 0.
        value = 0;
        for (unsigned i = 0; i < numBytes; ++i)
            value |= static_cast<std::uint32_t>(position[i]) << (8 * i);
        position += numBytes;
        return true;
    }

    // The length includes the marker byte, so an int32 is 1 + 4 = 5 and a double or int64 1 + 8 =
    // 9.
    bool value(std::uint64_t maxStringBytes)
    {
        std::uint32_t length = 0;
        if (! compressedInt(length) || remaining() < length)
            return false;
        // A length of 0 is a value without even a marker, so position[0] must not be read as one.
        if (length == 0)
            return true;

        const auto marker = position[0];
        bool accepted = false;
        switch (marker)
        {
            case int32Marker:
                accepted = length == 5;
                break;
            case trueMarker:
            case falseMarker:
                accepted = length == 1;
                break;
            case doubleMarker:
            case int64Marker:
                accepted = length == 9;
                break;
            case stringMarker:
                accepted = length >= 2 && length <= maxStringBytes && position[length - 1] == 0;
                break;
            default:
                break;
        }
        if (! accepted)
            return false;
        position += length;
        return true;
    }

    bool tree(int depth)
    {
        if (depth > maxDepth)
            return false;
        if (nodeCount++ >= maxNodes)
            return false;
        const auto* nodeName = position;
        if (remaining() < 1 || ! name())
            return false;
        // Only a direct child of the root gets the larger audio limit; a node of the same name
        // elsewhere keeps the ordinary one.
        const bool holdsUserRoom = depth == 1 && nameWas(nodeName, userRoomNodeName);

        std::uint32_t numProperties = 0;
        if (! compressedInt(numProperties) || numProperties > maxProperties)
            return false;
        for (std::uint32_t i = 0; i < numProperties; ++i)
        {
            const auto* property = position;
            if (! name())
                return false;
            const bool isUserRoomAudio = holdsUserRoom && nameWas(property, UserImpulseStateKeys::audio);
            if (! value(isUserRoomAudio ? maxUserImpulseAudioValueBytes : maxStringValueBytes))
                return false;
            // Measured from the first byte of the name to the end of the value, and summed if the
            // property occurs more than once.
            if (isUserRoomAudio)
                userImpulseAudioBytes += static_cast<unsigned long>(position - property);
        }

        std::uint32_t numChildren = 0;
        if (! compressedInt(numChildren) || numChildren > maxChildren)
            return false;
        for (std::uint32_t i = 0; i < numChildren; ++i)
            if (! tree(depth + 1))
                return false;
        return true;
    }
};
} // namespace

CheckedState checkState(const void* data, unsigned long size)
{
    CheckedState checked;
    if (data == nullptr)
        return checked;
    Reader reader;
    reader.position = static_cast<const std::uint8_t*>(data);
    reader.end = reader.position + size;
    // Bytes left over after the root node make the block incomplete.
    checked.complete = reader.tree(0) && reader.position == reader.end;
    checked.userImpulseAudioBytes = checked.complete ? reader.userImpulseAudioBytes : 0;
    return checked;
}
} // namespace zqv
