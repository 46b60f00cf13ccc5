#pragma once

// Writes saved-state blocks byte by byte, independently of JUCE's own writer, so a
// test can say exactly which bytes a block holds, malformed ones included.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace stateblock
{
using Bytes = std::vector<std::uint8_t>;

// Compressed integer: a count byte, then the magnitude little-endian without
// superfluous high zero bytes; 0 is the single byte 0x00.
inline void appendCount(Bytes& out, std::uint32_t value)
{
    std::uint8_t magnitude[4];
    std::uint8_t n = 0;
    for (auto v = value; v != 0; v >>= 8)
        magnitude[n++] = static_cast<std::uint8_t>(v & 0xff);
    out.push_back(n);
    out.insert(out.end(), magnitude, magnitude + n);
}

inline void appendName(Bytes& out, const std::string& name)
{
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(0);
}

template <typename T>
void appendLittleEndian(Bytes& out, T value)
{
    std::uint8_t raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T)); // the build machines are little-endian
    out.insert(out.end(), raw, raw + sizeof(T));
}

// One property value, already encoded: its length, then marker and payload.
struct Value
{
    Bytes encoded;

    static Value withPayload(const Bytes& payload)
    {
        Value v;
        appendCount(v.encoded, static_cast<std::uint32_t>(payload.size()));
        v.encoded.insert(v.encoded.end(), payload.begin(), payload.end());
        return v;
    }
    static Value int32(std::int32_t x)
    {
        Bytes p { 1 };
        appendLittleEndian(p, x);
        return withPayload(p);
    }
    static Value int64(std::int64_t x)
    {
        Bytes p { 6 };
        appendLittleEndian(p, x);
        return withPayload(p);
    }
    static Value real(double x)
    {
        Bytes p { 4 };
        appendLittleEndian(p, x);
        return withPayload(p);
    }
    static Value boolean(bool x) { return withPayload({ static_cast<std::uint8_t>(x ? 2 : 3) }); }
    static Value text(const std::string& s)
    {
        Bytes p { 5 };
        p.insert(p.end(), s.begin(), s.end());
        p.push_back(0);
        return withPayload(p);
    }
    static Value empty() { return withPayload({}); }
    // Exactly these bytes, length prefix included.
    static Value raw(Bytes bytes) { return Value { std::move(bytes) }; }
};

struct Node
{
    std::string type;
    std::vector<std::pair<std::string, Value>> properties;
    std::vector<Node> children;

    explicit Node(std::string t) : type(std::move(t)) {}

    // Replaces the value in place when the name is present, else appends it.
    Node& set(const std::string& name, Value value)
    {
        for (auto& p : properties)
            if (p.first == name)
            {
                p.second = std::move(value);
                return *this;
            }
        properties.emplace_back(name, std::move(value));
        return *this;
    }
    Node& remove(const std::string& name)
    {
        for (auto it = properties.begin(); it != properties.end(); ++it)
            if (it->first == name)
            {
                properties.erase(it);
                break;
            }
        return *this;
    }
    Node& add(Node child)
    {
        children.push_back(std::move(child));
        return *this;
    }
};

inline void appendNode(Bytes& out, const Node& node)
{
    appendName(out, node.type);
    appendCount(out, static_cast<std::uint32_t>(node.properties.size()));
    for (const auto& [name, value] : node.properties)
    {
        appendName(out, name);
        out.insert(out.end(), value.encoded.begin(), value.encoded.end());
    }
    appendCount(out, static_cast<std::uint32_t>(node.children.size()));
    for (const auto& child : node.children)
        appendNode(out, child);
}

inline Bytes encode(const Node& node)
{
    Bytes out;
    appendNode(out, node);
    return out;
}

// A "PARAM" node as the plug-in writes it.
inline Node param(const std::string& id, Value value)
{
    Node n("PARAM");
    n.set("id", Value::text(id)).set("value", std::move(value));
    return n;
}

// The "Variables" node a fresh processor writes, with the size choice.
inline Node variables(std::int32_t sizeChoice)
{
    auto setting = [](const char* id, double value)
    {
        Node n("Parameter");
        n.set("id", Value::text(id)).set("value", Value::real(value));
        return n;
    };
    Node group("Group");
    group.set("name", Value::text("Vars"));
    group.add(setting("width", 1000.0)).add(setting("height", 500.0)).add(setting("sizeMenu", 2.0));

    Node vars("Variables");
    vars.set("sizeMenu", Value::int32(sizeChoice));
    vars.add(group);
    return vars;
}

// The ten parameters in the order a block stores them (ascending ID) with their defaults.
inline const std::vector<std::pair<std::string, double>>& defaultValues()
{
    static const std::vector<std::pair<std::string, double>> values {
        { "decayID", 100.0 },
        { "dirtChoiceID", 1.0 },
        { "gainID", 0.0 },
        { "hpID", 20.0 },
        { "irChoiceID", 0.0 },
        { "lpID", 20000.0 },
        { "mixID", 50.0 },
        { "outputID", 0.0 },
        { "preDelayID", 0.0 },
        { "saturationID", 0.0 },
    };
    return values;
}

// The tree of a block as the plug-in writes it, with the given parameter values.
inline Node savedTree(const std::vector<std::pair<std::string, double>>& values = defaultValues(),
                      std::int32_t sizeChoice = 2)
{
    Node root("PARAMETERS");
    root.set("decayLengthVersion", Value::int32(1));
    for (const auto& [id, value] : values)
        root.add(param(id, Value::real(value)));
    root.add(variables(sizeChoice));
    return root;
}

// The first child of the given type whose "id" is the given text.
inline Node& childWithId(Node& parent, const std::string& id)
{
    const auto wanted = Value::text(id).encoded;
    for (auto& child : parent.children)
        for (const auto& [name, value] : child.properties)
            if (name == "id" && value.encoded == wanted)
                return child;
    throw std::runtime_error("no child with id " + id);
}
} // namespace stateblock
