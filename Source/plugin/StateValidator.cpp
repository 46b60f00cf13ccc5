#include "plugin/StateValidator.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zqv
{
namespace
{
constexpr int maxDepth = 8;
constexpr int maxNodes = 256;
constexpr std::uint32_t maxProperties = 64;
constexpr std::uint32_t maxChildren = 256;
constexpr std::size_t maxNameBytes = 4096;
constexpr std::uint32_t maxStringValueBytes = 4096;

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

    std::size_t remaining() const { return static_cast<std::size_t>(end - position); }

    // A non-empty name of at most maxNameBytes, terminated by 0x00.
    bool name()
    {
        const auto searchLength = remaining() < maxNameBytes + 1 ? remaining() : maxNameBytes + 1;
        const auto* terminator = static_cast<const std::uint8_t*>(std::memchr(position, 0, searchLength));
        if (terminator == nullptr || terminator == position)
            return false;
        position = terminator + 1;
        return true;
    }

    // A count byte below 5 (so never negative) and that many magnitude bytes.
    bool compressedInt(std::uint32_t& value)
    {
        if (remaining() < 1)
            return false;
        const auto numBytes = *position++;
        if (numBytes >= 5 || remaining() < numBytes)
            return false;
        value = 0;
        for (unsigned i = 0; i < numBytes; ++i)
            value |= static_cast<std::uint32_t>(position[i]) << (8 * i);
        position += numBytes;
        return true;
    }

    bool value()
    {
        std::uint32_t length = 0;
        if (! compressedInt(length) || remaining() < length)
            return false;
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
                accepted = length >= 2 && length <= maxStringValueBytes && position[length - 1] == 0;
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
        if (remaining() < 1 || ! name())
            return false;

        std::uint32_t numProperties = 0;
        if (! compressedInt(numProperties) || numProperties > maxProperties)
            return false;
        for (std::uint32_t i = 0; i < numProperties; ++i)
            if (! name() || ! value())
                return false;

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

bool isCompleteState(const void* data, unsigned long size)
{
    if (data == nullptr)
        return false;
    Reader reader;
    reader.position = static_cast<const std::uint8_t*>(data);
    reader.end = reader.position + size;
    return reader.tree(0) && reader.position == reader.end;
}
} // namespace zqv
