// Writes the seed corpus of the saved-state fuzzer: blocks the plug-in accepts and
// blocks just past each of its limits, so fuzzing starts from both sides of every
// check.   tinderhall-state-corpus <directory>
#include "ImpulseFileWriter.h"
#include "StateBlockWriter.h"
#include "plugin/UserImpulseState.h"

#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <string>

using namespace stateblock;

namespace
{
Node& variablesOf(Node& root)
{
    for (auto& child : root.children)
        if (child.type == "Variables")
            return child;
    throw std::runtime_error("no Variables node");
}

Node edited(const std::function<void(Node&)>& edit)
{
    auto root = savedTree();
    edit(root);
    return root;
}

// A block carrying a small user room: its name and audio in the "Variables" node,
// as a save writes them.
Node withUserRoom(int channels, int bits, bool isFloat, int length)
{
    const auto fixture = zqv::testing::decayingImpulse(zqv::testing::Container::wav, channels, 48000.0, bits, isFloat, length);
    zqv::UserImpulseSamples samples;
    samples.name = "Seed Room.wav";
    samples.sampleRate = fixture.rate;
    samples.channels = fixture.channels;
    samples.length = fixture.length;
    samples.bitsPerSample = isFloat ? 32 : bits;
    samples.isFloat = isFloat;
    samples.words = fixture.words;
    auto root = savedTree();
    variablesOf(root)
        .set(zqv::UserImpulseStateKeys::name, Value::text(samples.name.toStdString()))
        .set(zqv::UserImpulseStateKeys::audio, Value::text(zqv::encodeUserImpulseAudio(samples).toStdString()));
    return root;
}

std::string audioOf(Node& root)
{
    for (auto& [name, value] : variablesOf(root).properties)
        if (name == zqv::UserImpulseStateKeys::audio)
            return std::string(value.encoded.begin() + 3, value.encoded.end() - 1); // count, marker ... 0x00
    throw std::runtime_error("no user room");
}

Node deepForeignNode(int levels)
{
    Node node("Deep");
    for (int i = 1; i < levels; ++i)
    {
        Node parent("Deep");
        parent.add(node);
        node = parent;
    }
    return node;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: tinderhall-state-corpus <directory>\n";
        return 2;
    }
    const std::string directory = argv[1];
    int written = 0;
    auto write = [&](const std::string& name, const Bytes& bytes)
    {
        std::ofstream out(directory + "/" + name + ".bin", std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (! out)
            throw std::runtime_error("cannot write " + name);
        ++written;
    };
    auto setValue = [](const char* id, Value v)
    { return [=](Node& root)
      { childWithId(root, id).set("value", v); }; };

    // Accepted blocks.
    write("accept-fresh", encode(savedTree()));
    write("accept-changed",
          encode(savedTree({ { "decayID", 12.5 }, { "dirtChoiceID", 0.0 }, { "gainID", -30.0 }, { "hpID", 150.0 }, { "irChoiceID", 15.0 }, { "lpID", 5000.0 }, { "mixID", 100.0 }, { "outputID", 30.0 }, { "preDelayID", 1000.0 }, { "saturationID", 40.0 } },
                           4)));
    write("accept-earlier-schema", encode(edited([](Node& root)
                                                 {
                                                     root.remove("decayLengthVersion");
                                                     childWithId(root, "decayID").set("value", Value::int32(3000)); })));
    write("accept-version-int64", encode(edited([](Node& root)
                                                { root.set("decayLengthVersion", Value::int64(1)); })));
    {
        Node root("PARAMETERS");
        root.set("decayLengthVersion", Value::int32(1));
        root.add(param("mixID", Value::real(25.0)));
        write("accept-lone-mix", encode(root));
    }
    write("accept-foreign-nodes", encode(edited([](Node& root)
                                                {
                                                    root.add(param("unknownID", Value::text("x")));
                                                    root.add(Node("Foreign").set("flag", Value::boolean(true)).set("none", Value::empty())); })));
    write("accept-ids-not-text", encode(edited([](Node& root)
                                               {
                                                   root.add(param("mixID", Value::real(40.0)));
                                                   for (auto id : { Value::real(std::numeric_limits<double>::quiet_NaN()), Value::int32(5),
                                                                    Value::boolean(false), Value::empty() })
                                                       root.add(Node("PARAM").set("id", id).set("value", Value::text("x"))); })));
    write("accept-fine-values", encode(edited([&](Node& root)
                                              {
                                                  setValue("gainID", Value::real(4.6569681444452726e-10))(root);
                                                  setValue("outputID", Value::real(-1.0e-30))(root); })));
    write("accept-size-double", encode(edited([&](Node& root)
                                              { variablesOf(root).set("sizeMenu", Value::real(3.0)); })));
    write("accept-size-absent", encode(edited([&](Node& root)
                                              { variablesOf(root).remove("sizeMenu"); })));
    write("accept-nine-levels", encode(edited([](Node& root)
                                              { root.add(deepForeignNode(8)); })));
    write("accept-256-nodes", encode(edited([](Node& root)
                                            {
                                                for (int i = 0; i < 240; ++i)
                                                    root.add(Node("N")); })));
    write("accept-64-properties", encode(edited([](Node& root)
                                                {
                                                    Node n("Props");
                                                    for (int i = 0; i < 64; ++i)
                                                        n.set("p" + std::to_string(i), Value::int32(i));
                                                    root.add(n); })));
    write("accept-long-names", encode(edited([](Node& root)
                                             { root.add(Node(std::string(4096, 'T')).set(std::string(4096, 'p'), Value::text(std::string(4094, 's')))); })));

    write("accept-user-room-stereo24", encode(withUserRoom(2, 24, false, 40)));
    write("accept-user-room-true-stereo-float", encode(withUserRoom(4, 32, true, 12)));

    // Refused blocks, each just past one check.
    {
        auto bytes = encode(savedTree());
        bytes.push_back(0);
        write("refuse-trailing-byte", bytes);
        bytes.resize(bytes.size() - 2);
        write("refuse-truncated", bytes);
    }
    write("refuse-root-type", encode(edited([](Node& root)
                                            { root.type = "Parameters"; })));
    write("refuse-padded-integer", encode(edited([](Node& root)
                                                 { root.set("decayLengthVersion", Value::raw({ 2, 5, 0, 1, 1, 0, 0, 0 })); })));
    write("refuse-version-double", encode(edited([](Node& root)
                                                 { root.set("decayLengthVersion", Value::real(1.0)); })));
    write("refuse-version-2", encode(edited([](Node& root)
                                            { root.set("decayLengthVersion", Value::int32(2)); })));
    write("refuse-decay-300", encode(edited(setValue("decayID", Value::real(300.0)))));
    write("refuse-earlier-decay-249", encode(edited([](Node& root)
                                                    {
                                                        root.remove("decayLengthVersion");
                                                        childWithId(root, "decayID").set("value", Value::real(249.0)); })));
    write("refuse-value-string", encode(edited(setValue("gainID", Value::text("3")))));
    write("refuse-value-bool", encode(edited(setValue("gainID", Value::boolean(false)))));
    write("refuse-value-nan", encode(edited(setValue("mixID", Value::real(std::numeric_limits<double>::quiet_NaN())))));
    write("refuse-value-huge", encode(edited(setValue("mixID", Value::real(1e300)))));
    write("refuse-size-2.5", encode(edited([&](Node& root)
                                           { variablesOf(root).set("sizeMenu", Value::real(2.5)); })));
    write("refuse-size-5", encode(edited([&](Node& root)
                                         { variablesOf(root).set("sizeMenu", Value::int32(5)); })));
    write("refuse-ten-levels", encode(edited([](Node& root)
                                             { root.add(deepForeignNode(9)); })));
    write("refuse-257-nodes", encode(edited([](Node& root)
                                            {
                                                for (int i = 0; i < 241; ++i)
                                                    root.add(Node("N")); })));
    write("refuse-65-properties", encode(edited([](Node& root)
                                                {
                                                    Node n("Props");
                                                    for (int i = 0; i < 65; ++i)
                                                        n.set("p" + std::to_string(i), Value::int32(i));
                                                    root.add(n); })));
    write("refuse-name-4097", encode(edited([](Node& root)
                                            { root.add(Node(std::string(4097, 'T'))); })));
    write("refuse-saves-257-nodes", encode(edited([&](Node& root)
                                                  {
                                                      auto vars = variablesOf(root);
                                                      for (int i = 0; i < 241; ++i)
                                                          vars.add(Node("N"));
                                                      root.children = { vars }; })));

    {
        auto root = withUserRoom(1, 16, false, 30);
        auto text = audioOf(root);
        text.resize(text.size() - 8);
        variablesOf(root).set(zqv::UserImpulseStateKeys::audio, Value::text(text));
        write("refuse-user-room-cut", encode(root));
        write("refuse-user-room-without-name", encode(edited([](Node& r)
                                                             { r = withUserRoom(1, 16, false, 30);
                                                               variablesOf(r).remove(zqv::UserImpulseStateKeys::name); })));
    }

    std::cout << "wrote " << written << " seeds to " << directory << "\n";
    return 0;
}
