#include "Options.h"

#include "Errors.h"
#include "editor/PanelLayout.h"

#include <iostream>
#include <set>

namespace render
{
namespace
{
constexpr double longestFixedTailSeconds = 3600.0;

TailChoice parseTail(const std::string& text)
{
    if (text == "auto")
        return {};
    if (text == "full")
        return { TailChoice::Kind::full, 0.0 };
    const auto seconds = secondsFromText(juce::String(text));
    if (! seconds || *seconds > longestFixedTailSeconds)
        throw UsageError("--tail takes auto, full or a length from 0 to 3600 s (\"2.5\", \"2.5s\", \"800ms\"), not "
                         + inQuotes(text));
    return { TailChoice::Kind::fixed, *seconds };
}

// Splits "--name=value" and "--name value"; the value is taken from the next argument.
struct Option
{
    std::string name;
    std::optional<std::string> value;
};

Option splitOption(const std::string& argument)
{
    Option option { argument.substr(2), std::nullopt };
    if (const auto equals = option.name.find('='); equals != std::string::npos)
    {
        option.value = option.name.substr(equals + 1);
        option.name = option.name.substr(0, equals);
    }
    return option;
}

std::string fileList(const std::vector<std::string>& names)
{
    std::string list;
    for (const auto& name : names)
        list += (list.empty() ? "" : ", ") + inQuotes(name);
    return list;
}
} // namespace

ParameterOptions::ParameterOptions(PluginProcessor& processor)
{
    for (auto* p : processor.getParameters())
    {
        auto* parameter = dynamic_cast<juce::AudioParameterFloat*>(p);
        if (parameter == nullptr)
            continue;
        parameters.push_back(parameter);
        const auto id = parameter->getParameterID();
        add(id, parameter, true);
        add(id.dropLastCharacters(id.endsWith("ID") ? 2 : 0), parameter, false);
        add(parameter->getName(100), parameter, true);
        // The window's title of the control: "Low-pass" for LPF.
        for (const auto& control : zqv::panel::controls)
            if (id == zqv::parameters::table[control.parameter].id)
                add(control.title, parameter, true);
        // Short forms people reach for first.
        if (isReverbType(*parameter))
            add("type", parameter, true);
        if (id == OrvexParameters::dirtChoiceID)
            add("dirt type", parameter, false);
    }
}

void ParameterOptions::add(const juce::String& name, juce::AudioParameterFloat* parameter, bool shown)
{
    byKey.emplace(normalised(name), parameter);
    if (! shown)
        return;
    const auto hyphenated = name.retainCharacters("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 -")
                                .trim()
                                .replaceCharacter(' ', '-');
    shownNames[parameter].addIfNotAlreadyThere("--" + (name == parameter->getParameterID() ? name : hyphenated.toLowerCase()));
}

juce::AudioParameterFloat* ParameterOptions::find(const std::string& option) const
{
    const auto found = byKey.find(normalised(option));
    return found == byKey.end() ? nullptr : found->second;
}

juce::String ParameterOptions::namesOf(const juce::AudioParameterFloat& parameter) const
{
    const auto found = shownNames.find(const_cast<juce::AudioParameterFloat*>(&parameter));
    return found == shownNames.end() ? juce::String() : found->second.joinIntoString(", ");
}

const char* usageLine()
{
    return "Usage: tinderhall-render [--PARAMETER VALUE ...] [--bits 16|24|32f] [--tail auto|full|SECONDS] [--force] "
           "INPUT OUTPUT (--help for more)";
}

Request parseArguments(int argc, char* argv[], const ParameterOptions& options)
{
    Request request;
    std::vector<std::string> files;
    std::set<std::string> toolOptionsSeen;
    bool optionsEnded = false;

    for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i)
    {
        const std::string argument = argv[i];
        if (argument == "--help" || argument == "-h")
            request.action = Request::Action::help;
        else if (argument == "--version" && request.action == Request::Action::render)
            request.action = Request::Action::version;
    }

    if (request.action != Request::Action::render)
        return request;

    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];
        if (optionsEnded || argument.size() < 2 || argument[0] != '-')
        {
            files.push_back(argument);
            continue;
        }
        if (argument == "--")
        {
            optionsEnded = true;
            continue;
        }
        if (argument[1] != '-')
            throw UsageError("unknown option " + argument + ": options are written with two hyphens, as in --mix 40");

        auto [name, value] = splitOption(argument);
        const auto takeValue = [&, &name = name, &value = value]
        {
            if (value)
                return *value;
            if (i + 1 >= argc)
                throw UsageError("--" + name + " needs a value");
            return std::string(argv[++i]);
        };

        const auto key = normalised(name);
        if (key == "force" && ! value)
        {
            request.force = true;
            continue;
        }
        if (key == "bits" || key == "tail" || key == "ir" || key == "savestate")
        {
            if (! toolOptionsSeen.insert(key).second)
                throw UsageError("--" + name + " is given more than once");
            const auto text = takeValue();
            if (key == "bits")
                request.bits = parseBits(text);
            else if (key == "tail")
                request.tail = parseTail(text);
            else if (text.empty())
                throw UsageError("--" + name + " needs a file name");
            else
                (key == "ir" ? request.userImpulse : request.savedStateFile) = text;
            continue;
        }

        auto* parameter = options.find(name);
        if (parameter == nullptr)
            throw UsageError("unknown option --" + name + " (--help lists them)");
        const auto text = takeValue();
        for (const auto& [already, unused] : request.settings)
            if (already == parameter)
                throw UsageError(parameter->getName(100).toStdString() + " is set more than once");
        request.settings.emplace_back(parameter, valueFromText(*parameter, juce::String(text)));
    }

    // Choosing a room with the selector leaves a user room, as in a host.
    if (! request.userImpulse.empty())
        for (const auto& [parameter, unused] : request.settings)
            if (isReverbType(*parameter))
                throw UsageError("--ir and --type both choose the room; give one of them");

    if (! request.savedStateFile.empty())
    {
        if (request.bits || request.tail.kind != TailChoice::Kind::untilQuiet || ! files.empty())
            throw UsageError("--save-state writes a saved block instead of rendering: it takes no INPUT, OUTPUT, "
                             "--bits or --tail");
        return request;
    }

    if (files.size() != 2)
        throw UsageError(files.empty()           ? std::string("expected an input file and an output file")
                             : files.size() == 1 ? "expected an input file and an output file, not only " + inQuotes(files[0])
                                                 : "expected an input file and an output file, not "
                                 + std::to_string(files.size()) + " file names: " + fileList(files));
    request.input = files[0];
    request.output = files[1];
    return request;
}

void printHelp(const ParameterOptions& options)
{
    std::cout << "Usage: tinderhall-render [OPTIONS] INPUT OUTPUT\n"
                 "\n"
                 "Runs INPUT (WAV, FLAC, AIFF, Ogg or any format libsndfile reads; mono or stereo,\n"
                 "8000 to 768000 Hz) through ZQV Tinderhall offline and writes OUTPUT in stereo at the\n"
                 "input's sample rate, followed by the reverb tail. OUTPUT's extension chooses the\n"
                 "format: "
              << writableExtensions()
              << ".\n"
                 "Input with NaN or infinite samples is refused. OUTPUT appears only when the whole\n"
                 "render succeeded; it may not be the input, a folder or a device, and a read-only file\n"
                 "is replaced only with --force (keeping its permissions). A WAV past 4 GiB is written\n"
                 "as RF64. On a terminal, a progress line shows on stderr.\n"
                 "\n"
                 "  --bits 16|24|32f     sample format of a WAV, AIFF or FLAC (FLAC: 16 or 24); default\n"
                 "                       24, or 32-bit float (32f) when the input is float\n"
                 "  --tail auto          (default) until the reverb has stayed below -120 dBFS for 100 ms\n"
                 "                       after the input, at most the pre-delay and the room's length at\n"
                 "                       its Decay, plus 100 ms\n"
                 "  --tail full          the tail the plug-in reports to hosts (the longest room + 2 s)\n"
                 "  --tail SECONDS       a fixed length: 2.5, 2.5s or 800ms\n"
                 "  --force              replace a read-only OUTPUT\n"
                 "  --ir FILE            play your own room, the impulse response in FILE, instead of a\n"
                 "                       built-in one: WAV, AIFF or FLAC (FLAC on Linux), 1, 2 or 4\n"
                 "                       channels (4: true stereo, L>L, L>R, R>L, R>R), 8 to 768 kHz, at\n"
                 "                       most 20 s. A file that cannot be used is refused with the reason\n"
                 "                       and nothing is written. Not with --type: both choose the room\n"
                 "  --save-state BLOCK   instead of rendering, write to BLOCK the saved block a host keeps\n"
                 "                       in its project for these settings (with --ir's room inside it);\n"
                 "                       takes no INPUT or OUTPUT\n"
                 "  --version, --help\n"
                 "\n"
                 "Parameters are named by ID (with or without its \"ID\"), by the name a host shows or by\n"
                 "the window's (case, spaces and hyphens do not matter) and take values as a host shows\n"
                 "them. A unit may follow the number: dB; %; ms or s; Hz, kHz or k (8kHz, 8k, 0.5s).\n"
                 "Unset parameters keep their defaults.\n\n";

    for (auto* p : options.all())
    {
        auto units = unitsText(*p);
        std::cout << "  " << options.namesOf(*p) << "\n      " << rangeText(*p) << " (default "
                  << textAt(*p, defaultOf(*p)) << ")" << (units.isNotEmpty() ? "; units: " + units : juce::String())
                  << "\n";
    }

    std::cout << "\nReverb types: " << juce::StringArray(zqv::controls::irNames, 16).joinIntoString(", ") << "\n"
              << "\nExamples:\n"
                 "  tinderhall-render --type \"Large 4\" --mix 40 --pre-delay 25ms vocal.wav vocal-hall.wav\n"
                 "  tinderhall-render --type \"Medium 4\" --mix 100 drums.flac drums-room.flac\n"
                 "  tinderhall-render --type \"Small 2\" --low-pass 6kHz --high-pass 120 --dirt 30 guitar.wav out.wav\n"
                 "  tinderhall-render --ir \"My Church.wav\" --mix 35 choir.wav choir-church.wav\n"
                 "\nExit status: 0 on success; 1 when reading, rendering or writing fails; 2 when the command\n"
                 "line or a file is refused before rendering. Nothing is written unless the status is 0.\n";
}
} // namespace render
