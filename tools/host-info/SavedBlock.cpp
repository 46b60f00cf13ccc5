#include "SavedBlock.h"

#include "editor/PanelLayout.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace tinderhall::host
{
namespace
{
constexpr const char* variablesType = "Variables";
constexpr const char* sizeChoiceProperty = "sizeMenu";
constexpr unsigned char intMarker = 1; // a 32-bit little-endian whole number follows
constexpr int intPayloadBytes = 5;     // the marker and the number
constexpr int deepestTree = 64;

// Walks a tree as it was written, remembering where the size choice's number sits.
class TreeReader
{
public:
    explicit TreeReader(const std::vector<char>& block) : bytes(block) {}

    // Where the root's Variables child keeps the number, or -1.
    long sizeChoiceOffset()
    {
        found = -1;
        if (! node(0, false))
            return -1;
        return found;
    }

private:
    bool node(int depth, bool isVariables)
    {
        std::string type;
        if (depth > deepestTree || ! text(type))
            return false;
        if (depth == 1 && type == variablesType)
            isVariables = true;

        long properties = 0;
        if (! compressedInt(properties) || properties < 0)
            return false;
        for (long i = 0; i < properties; ++i)
        {
            std::string name;
            long size = 0;
            if (! text(name) || ! compressedInt(size) || size < 0 || size > remaining())
                return false;
            if (isVariables && name == sizeChoiceProperty && size == intPayloadBytes && static_cast<unsigned char>(bytes[position]) == intMarker && found < 0)
                found = static_cast<long>(position) + 1;
            position += static_cast<size_t>(size);
        }

        long children = 0;
        if (! compressedInt(children) || children < 0)
            return false;
        for (long i = 0; i < children; ++i)
            if (! node(depth + 1, false))
                return false;
        return true;
    }

    long remaining() const { return static_cast<long>(bytes.size() - position); }

    bool text(std::string& out)
    {
        const auto* start = bytes.data() + position;
        const auto* end = static_cast<const char*>(std::memchr(start, 0, bytes.size() - position));
        if (end == nullptr)
            return false;
        out.assign(start, end);
        position += out.size() + 1;
        return true;
    }

    // A byte count (at most four, the top bit for the sign), then the little-endian bytes.
    bool compressedInt(long& out)
    {
        if (remaining() < 1)
            return false;
        const auto head = static_cast<unsigned char>(bytes[position++]);
        const int count = head & 0x7F;
        if (count > 4 || remaining() < count)
            return false;
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i)
            value |= std::uint32_t(static_cast<unsigned char>(bytes[position++])) << (8 * i);
        out = (head & 0x80) != 0 ? -static_cast<long>(value) : static_cast<long>(value);
        return true;
    }

    const std::vector<char>& bytes;
    size_t position = 0;
    long found = -1;
};

std::int32_t readInt32(const std::vector<char>& block, long offset)
{
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= std::uint32_t(static_cast<unsigned char>(block[size_t(offset + i)])) << (8 * i);
    return static_cast<std::int32_t>(value);
}
} // namespace

std::optional<int> sizeChoiceIn(const std::vector<char>& block)
{
    const auto offset = TreeReader(block).sizeChoiceOffset();
    if (offset < 0)
        return std::nullopt;
    return readInt32(block, offset);
}

bool replaceSizeChoice(std::vector<char>& block, int choice)
{
    const auto offset = TreeReader(block).sizeChoiceOffset();
    if (offset < 0)
        return false;
    for (int i = 0; i < 4; ++i)
        block[size_t(offset + i)] = static_cast<char>((static_cast<std::uint32_t>(choice) >> (8 * i)) & 0xFF);
    return true;
}

std::optional<int> sizeChoiceForPercent(int percent)
{
    for (size_t i = 0; i < zqv::panel::sizeScales.size(); ++i)
        if (std::lround(zqv::panel::sizeScales[i] * 100.0) == percent)
            return static_cast<int>(i) + 1;
    return std::nullopt;
}

int percentForSizeChoice(int choice)
{
    return static_cast<int>(std::lround(zqv::panel::sizeScales[static_cast<size_t>(choice - 1)] * 100.0));
}

} // namespace tinderhall::host
