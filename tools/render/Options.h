#pragma once

#include "OutputFormat.h"
#include "Values.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace render
{
// How long the tail after the input is.
struct TailChoice
{
    enum class Kind
    {
        untilQuiet, // until the reverb has died away, at most the room's length
        full,       // the plug-in's reported tail
        fixed
    };
    Kind kind = Kind::untilQuiet;
    double seconds = 0.0; // for fixed
};

struct Request
{
    enum class Action
    {
        render,
        help,
        version
    };
    Action action = Action::render;
    std::string input, output;
    std::vector<std::pair<juce::AudioParameterFloat*, float>> settings;
    std::optional<SampleBits> bits;
    TailChoice tail;
    bool force = false;
    // --ir: the user's own room, played instead of the built-in one.
    std::string userImpulse;
    // --save-state: write the block a host would save for these settings instead of rendering.
    std::string savedStateFile;
};

Request parseArguments(int argc, char* argv[], const ParameterOptions& options);

// The one line printed under every usage error.
const char* usageLine();

void printHelp(const ParameterOptions& options);
} // namespace render
