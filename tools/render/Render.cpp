// tinderhall-render: runs an audio file through the plug-in's processor offline and
// writes the result, followed by the reverb tail, as a 24-bit WAV file (RF64 when
// it would be too large for a RIFF WAV).
#include "plugin/PluginProcessor.h"

#include <sndfile.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
constexpr int blockSize = 512;
constexpr int outputChannels = 2;
constexpr int bytesPerOutputFrame = outputChannels * 3;

// A RIFF WAV's sizes are 32-bit: audio data past this (4 GiB less room for the
// headers) goes into an RF64 file instead. The tests lower the limit through the
// environment variable TINDERHALL_RENDER_RIFF_LIMIT (bytes of audio data) to check
// the switch-over without writing gigabytes.
constexpr std::uint64_t riffDataLimit = 0xFFFFFFFFull - 65536;

// Bad command lines exit with 2, failures while reading, rendering or writing with 1.
struct UsageError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

struct RenderError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

std::string inQuotes(const std::string& text)
{
    return "'" + text + "'";
}

// Option names match parameter IDs and host names ignoring case, spaces and
// punctuation: --preDelayID, --pre-delay and --predelay are the same option.
std::string normalised(const juce::String& name)
{
    std::string key;
    for (auto c : name.toLowerCase())
        if (juce::CharacterFunctions::isLetterOrDigit(c))
            key += (char) c;
    return key;
}

juce::String hyphenated(const juce::String& hostName)
{
    return hostName.toLowerCase().retainCharacters("abcdefghijklmnopqrstuvwxyz0123456789 -").trim().replaceCharacter(' ', '-');
}

class ParameterOptions
{
public:
    explicit ParameterOptions(PluginProcessor& processor)
    {
        for (auto* p : processor.getParameters())
        {
            auto* parameter = dynamic_cast<juce::AudioParameterFloat*>(p);
            if (parameter == nullptr)
                continue;
            parameters.push_back(parameter);
            const auto id = parameter->getParameterID();
            add(id, parameter);
            add(id.dropLastCharacters(id.endsWith("ID") ? 2 : 0), parameter);
            add(parameter->getName(100), parameter);
        }
        // Short forms people reach for first.
        if (auto* type = byId(OrvexParameters::irChoiceID))
            add("type", type);
        if (auto* dirtType = byId(OrvexParameters::dirtChoiceID))
            add("dirt type", dirtType);
    }

    juce::AudioParameterFloat* find(const std::string& option) const
    {
        const auto found = byKey.find(normalised(option));
        return found == byKey.end() ? nullptr : found->second;
    }

    const std::vector<juce::AudioParameterFloat*>& all() const { return parameters; }

private:
    juce::AudioParameterFloat* byId(const char* id) const
    {
        for (auto* p : parameters)
            if (p->getParameterID() == id)
                return p;
        return nullptr;
    }

    void add(const juce::String& name, juce::AudioParameterFloat* parameter) { byKey.emplace(normalised(name), parameter); }

    std::vector<juce::AudioParameterFloat*> parameters;
    std::map<std::string, juce::AudioParameterFloat*> byKey;
};

// The host's view of a parameter: its text for a normalised value, its default.
juce::String textAt(const juce::AudioProcessorParameter& parameter, float normalised)
{
    return parameter.getText(normalised, 0);
}

float defaultOf(const juce::AudioProcessorParameter& parameter)
{
    return parameter.getDefaultValue();
}

bool isReverbType(const juce::AudioParameterFloat& parameter)
{
    return parameter.getParameterID() == OrvexParameters::irChoiceID;
}

juce::String rangeText(const juce::AudioParameterFloat& parameter)
{
    if (isReverbType(parameter))
        return juce::String(zqv::controls::irNames[0]) + " ... " + zqv::controls::irNames[15] + ", or 0 to 15";
    auto text = textAt(parameter, 0.0f) + " to " + textAt(parameter, 1.0f);
    if (parameter.getLabel().isNotEmpty())
        text << " " << parameter.getLabel();
    return text;
}

// A plain number, optionally followed by the parameter's unit: "-6", "-6 dB", "250ms".
std::optional<double> readNumber(const juce::String& text, const juce::String& unit)
{
    const auto trimmed = text.trim().toStdString();
    if (trimmed.empty())
        return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(trimmed.c_str(), &end);
    if (end == trimmed.c_str() || ! std::isfinite(value))
        return std::nullopt;
    const auto rest = juce::String(end).trim();
    if (rest.isNotEmpty() && ! (unit.isNotEmpty() && rest.equalsIgnoreCase(unit)))
        return std::nullopt;
    return value;
}

// The parameter's value in its own unit for text as a user would type it into a
// host (Dirt in percent, the reverb type by name or index). Refuses what the
// host would silently clamp or ignore.
float valueFromText(const juce::AudioParameterFloat& parameter, const juce::String& text)
{
    const auto& range = parameter.getNormalisableRange();
    const auto name = parameter.getName(100);

    if (isReverbType(parameter))
    {
        if (const auto index = zqv::controls::nameIndex(text); index >= 0)
            return (float) index;
        const auto number = readNumber(text, {});
        if (! number || *number < 0.0 || *number > 15.0)
        {
            juce::StringArray names(zqv::controls::irNames, 16);
            throw UsageError(name.toStdString() + ": " + inQuotes(text.toStdString()) + " is neither a type name ("
                             + names.joinIntoString(", ").toStdString() + ") nor a number from 0 to 15");
        }
        return (float) *number;
    }

    if (! readNumber(text, parameter.getLabel()))
        throw UsageError(name.toStdString() + ": " + inQuotes(text.toStdString()) + " is not a number");

    const auto value = zqv::controls::textToValue(text, parameter.getParameterID());
    const auto slack = 1.0e-6f * (range.end - range.start);
    if (! (value >= range.start - slack && value <= range.end + slack))
        throw UsageError(name.toStdString() + ": " + text.trim().toStdString() + " is out of range ("
                         + rangeText(parameter).toStdString() + ")");
    return juce::jlimit(range.start, range.end, value);
}

void printHelp(const ParameterOptions& options)
{
    std::cout << "Usage: tinderhall-render [--PARAMETER VALUE ...] INPUT OUTPUT\n"
                 "\n"
                 "Runs INPUT (WAV or FLAC, mono or stereo, 8000 to 768000 Hz) through ZQV Tinderhall\n"
                 "offline and writes OUTPUT as a stereo 24-bit WAV at the input's sample rate, followed\n"
                 "by the plug-in's reverb tail; past 4 GiB, as RF64 (a WAV with 64-bit sizes). Mono\n"
                 "input is rendered as a stereo pair. Input with NaN or infinite samples is refused.\n"
                 "OUTPUT appears only when the whole render succeeded; an existing file is replaced.\n"
                 "On a terminal, a progress line shows on stderr.\n"
                 "\n"
                 "Parameters are named by ID, with or without its \"ID\", or by the name a host shows\n"
                 "(case, spaces and hyphens do not matter: --gainID, --gain and --input are the same)\n"
                 "and take values as a host shows them; a unit may follow the number.\n"
                 "Unset parameters keep their defaults.\n\n";

    for (auto* p : options.all())
    {
        auto names = "--" + p->getParameterID() + ", --" + hyphenated(p->getName(100));
        if (isReverbType(*p))
            names << ", --type";
        std::cout << "  " << names.paddedRight(' ', 42) << rangeText(*p) << " (default "
                  << textAt(*p, defaultOf(*p)) << ")\n";
    }

    std::cout << "\nReverb types: " << juce::StringArray(zqv::controls::irNames, 16).joinIntoString(", ") << "\n"
              << "\nExamples:\n"
                 "  tinderhall-render --type \"Large 4\" --mix 35 dry.wav wet.wav\n"
                 "  tinderhall-render --mixID 100 --decay 60 --pre-delay 40ms --dirt 25 voice.flac hall.wav\n"
                 "\nExit status: 0 on success, 1 when reading, rendering or writing fails, 2 for a bad command line.\n";
}

struct Request
{
    bool help = false;
    std::string input, output;
    std::vector<std::pair<juce::AudioParameterFloat*, float>> settings;
};

Request parseArguments(int argc, char* argv[], const ParameterOptions& options)
{
    Request request;
    std::vector<std::string> positional;
    bool optionsEnded = false;

    for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i)
        if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h")
            request.help = true;
    if (request.help)
        return request;

    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];
        if (optionsEnded || argument.size() < 2 || argument[0] != '-' || (argument[1] != '-' && argument != "-h"))
        {
            positional.push_back(argument);
            continue;
        }
        if (argument == "--")
        {
            optionsEnded = true;
            continue;
        }

        auto name = argument.substr(2);
        std::optional<std::string> value;
        if (const auto equals = name.find('='); equals != std::string::npos)
        {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }

        auto* parameter = options.find(name);
        if (parameter == nullptr)
            throw UsageError("unknown parameter --" + name + " (see --help for the list)");
        if (! value)
        {
            if (i + 1 >= argc)
                throw UsageError("--" + name + " needs a value");
            value = argv[++i];
        }
        for (const auto& [already, unused] : request.settings)
            if (already == parameter)
                throw UsageError(parameter->getName(100).toStdString() + " is set more than once");
        request.settings.emplace_back(parameter, valueFromText(*parameter, juce::String(*value)));
    }

    if (positional.size() != 2)
        throw UsageError(positional.size() < 2 ? "expected an input file and an output file"
                                               : "too many file names: " + inQuotes(positional[2]));
    request.input = positional[0];
    request.output = positional[1];
    return request;
}

// The output is written to a hidden file beside it and renamed over it at the end,
// so a failed or interrupted render never leaves a partial file under its name.
char pendingPath[4096] = {};
// Set while a progress line is on the terminal, so an interrupt ends the line.
volatile std::sig_atomic_t progressOnScreen = 0;

extern "C" void removePendingAndExit(int signal);
extern "C" void removePendingAndExit(int signal)
{
    if (pendingPath[0] != 0)
        ::unlink(pendingPath);
    if (progressOnScreen != 0)
    {
        const auto ignored = ::write(STDERR_FILENO, "\n", 1); // leaving anyway
        (void) ignored;
    }
    ::_exit(128 + signal);
}

class PendingOutput
{
public:
    explicit PendingOutput(const std::string& finalPath) : target(finalPath)
    {
        const auto slash = finalPath.find_last_of('/');
        const auto directory = slash == std::string::npos ? std::string(".") : finalPath.substr(0, slash + 1);
        const auto name = slash == std::string::npos ? finalPath : finalPath.substr(slash + 1);
        if (name.empty())
            throw RenderError("cannot write " + inQuotes(finalPath) + ": not a file name");

        auto pattern = directory + (directory.back() == '/' ? "" : "/") + "." + name + ".XXXXXX";
        if (pattern.size() >= sizeof(pendingPath))
            throw RenderError("cannot write " + inQuotes(finalPath) + ": path too long");
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back(0);

        fd = ::mkstemp(buffer.data());
        if (fd < 0)
            throw RenderError("cannot write " + inQuotes(finalPath) + ": " + std::strerror(errno));
        path = buffer.data();
        std::strcpy(pendingPath, path.c_str());

        // mkstemp creates the file for the owner only; give it the usual permissions.
        const auto mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd, 0666 & ~mask);
    }

    ~PendingOutput()
    {
        if (! committed)
        {
            if (fd >= 0)
                ::close(fd);
            ::unlink(path.c_str());
        }
        pendingPath[0] = 0;
    }

    // Ownership of the descriptor passes to the caller (libsndfile closes it).
    int releaseDescriptor()
    {
        const auto released = fd;
        fd = -1;
        return released;
    }

    void commit()
    {
        if (::rename(path.c_str(), target.c_str()) != 0)
            throw RenderError("cannot write " + inQuotes(target) + ": " + std::strerror(errno));
        committed = true;
    }

private:
    std::string target, path;
    int fd = -1;
    bool committed = false;
};

struct SoundFile
{
    SNDFILE* file = nullptr;
    SF_INFO info {};

    ~SoundFile()
    {
        if (file != nullptr)
            sf_close(file);
    }

    int close()
    {
        const auto result = sf_close(file);
        file = nullptr;
        return result;
    }
};

juce::String formatSeconds(double seconds)
{
    return juce::String(seconds, 2) + " s";
}

std::uint64_t riffLimit()
{
    const char* text = std::getenv("TINDERHALL_RENDER_RIFF_LIMIT");
    if (text == nullptr)
        return riffDataLimit;
    char* end = nullptr;
    errno = 0;
    const auto limit = std::strtoull(text, &end, 10);
    if (*text < '0' || *text > '9' || *end != 0 || errno != 0)
        throw RenderError("TINDERHALL_RENDER_RIFF_LIMIT must be a number of bytes, not " + inQuotes(text));
    return limit;
}

// Frames past what a RIFF WAV can hold, including an unknown (huge) input length.
bool needsRf64(sf_count_t frames, std::uint64_t limit)
{
    return frames < 0 || (std::uint64_t) frames > limit / bytesPerOutputFrame;
}

std::string channelName(int channel, int channels)
{
    const auto number = "channel " + std::to_string(channel + 1);
    if (channels != 2)
        return number;
    return number + (channel == 0 ? " (left)" : " (right)");
}

std::string valueName(float sample)
{
    return std::isnan(sample) ? "NaN" : (sample > 0.0f ? "+inf" : "-inf");
}

// Refuses input the reverb cannot render: NaN and infinite samples (a double file's
// values beyond the float range arrive here as infinities).
void checkFinite(const std::string& path, const float* frames, int count, int channels, sf_count_t firstFrame, double rate)
{
    for (int i = 0; i < count; ++i)
        for (int c = 0; c < channels; ++c)
        {
            const auto sample = frames[(size_t) (i * channels + c)];
            if (! std::isfinite(sample))
            {
                const auto frame = firstFrame + i;
                throw RenderError(inQuotes(path) + ", " + channelName(c, channels) + ": frame " + std::to_string(frame)
                                  + " (" + formatSeconds((double) frame / rate).toStdString() + ") is " + valueName(sample)
                                  + "; only finite samples can be rendered");
            }
        }
}

// A one-line progress bar on stderr while rendering, only when stderr is a terminal.
class ProgressLine
{
public:
    ProgressLine(sf_count_t totalFrames, double sampleRate)
        : enabled(::isatty(STDERR_FILENO) == 1),
          total(std::max<sf_count_t>(totalFrames, 1)),
          rate(sampleRate)
    {
    }

    ~ProgressLine()
    {
        // An error or interrupt message starts on a line of its own.
        if (shown)
            std::fputc('\n', stderr);
        progressOnScreen = 0;
    }

    void update(sf_count_t done)
    {
        if (! enabled)
            return;
        const auto now = std::chrono::steady_clock::now();
        if (shown && now - lastDrawn < std::chrono::milliseconds(200))
            return;
        draw(done, now);
    }

    void finish(sf_count_t done)
    {
        if (! enabled)
            return;
        draw(done, std::chrono::steady_clock::now());
        std::fputc('\n', stderr);
        shown = false;
        progressOnScreen = 0;
    }

private:
    void draw(sf_count_t done, std::chrono::steady_clock::time_point now)
    {
        constexpr int width = 30;
        const auto fraction = std::min(1.0, (double) done / (double) total);
        const auto filled = (int) (fraction * width);
        const auto elapsed = std::chrono::duration<double>(now - started).count();
        const auto speed = elapsed > 0.0 ? (double) done / rate / elapsed : 0.0;
        const auto seconds = (long) elapsed;

        std::fprintf(stderr, "\r[%s%s] %3d%%  %ld:%02ld elapsed  %.1fx real time\x1b[K",
                     std::string((size_t) filled, '#').c_str(), std::string((size_t) (width - filled), '-').c_str(),
                     (int) (fraction * 100.0), seconds / 60, seconds % 60, speed);
        std::fflush(stderr);
        lastDrawn = now;
        shown = true;
        progressOnScreen = 1;
    }

    const bool enabled;
    const sf_count_t total;
    const double rate;
    const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point lastDrawn {};
    bool shown = false;
};

void render(const Request& request, PluginProcessor& processor)
{
    SoundFile input;
    input.file = sf_open(request.input.c_str(), SFM_READ, &input.info);
    if (input.file == nullptr)
        throw RenderError("cannot read " + inQuotes(request.input) + ": " + sf_strerror(nullptr));
    const int inputChannels = input.info.channels;
    if (inputChannels < 1 || inputChannels > 2)
        throw RenderError(inQuotes(request.input) + " has " + std::to_string(inputChannels)
                          + " channels; the reverb takes mono or stereo");
    const double rate = input.info.samplerate;
    if (! PluginProcessor::supportsSampleRate(rate))
        throw RenderError(inQuotes(request.input) + " is at " + std::to_string(input.info.samplerate)
                          + " Hz; the reverb runs at " + std::to_string((int) PluginProcessor::minSampleRate) + " to "
                          + std::to_string((int) PluginProcessor::maxSampleRate) + " Hz");

    const auto tailFrames = (sf_count_t) std::ceil(processor.getTailLengthSeconds() * rate);
    const auto expectedFrames = input.info.frames >= 0 && input.info.frames < SF_COUNT_MAX - tailFrames
        ? input.info.frames + tailFrames
        : (sf_count_t) -1;
    const bool rf64 = needsRf64(expectedFrames, riffLimit());
    const char* const formatName = rf64 ? "24-bit stereo RF64 WAV" : "24-bit stereo WAV";

    PendingOutput pending(request.output);

    SoundFile output;
    output.info.samplerate = input.info.samplerate;
    output.info.channels = outputChannels;
    output.info.format = (rf64 ? SF_FORMAT_RF64 : SF_FORMAT_WAV) | SF_FORMAT_PCM_24;
    output.file = sf_open_fd(pending.releaseDescriptor(), SFM_WRITE, &output.info, SF_TRUE);
    if (output.file == nullptr)
        throw RenderError("cannot write " + inQuotes(request.output) + ": " + sf_strerror(nullptr));
    // Saturate instead of wrapping around when a sample goes past full scale.
    sf_command(output.file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    if (rf64)
        std::cerr << "note: the output is too large for a RIFF WAV (4 GiB); writing " << formatName << "\n";

    for (const auto& [parameter, value] : request.settings)
        parameter->setValueNotifyingHost(parameter->convertTo0to1(value));

    processor.setNonRealtime(true);
    processor.setRateAndBufferSizeDetails(rate, blockSize);
    processor.prepareToPlay(rate, blockSize);

    auto tailLeft = tailFrames;
    sf_count_t inputFrames = 0, clipped = 0, written = 0;
    bool inputDone = false;
    ProgressLine progress(expectedFrames, rate);
    progress.update(0);

    juce::AudioBuffer<float> block(2, blockSize);
    std::vector<float> frames((size_t) blockSize * 2);
    juce::MidiBuffer midi;

    for (;;)
    {
        int count = 0;
        if (! inputDone)
        {
            count = (int) sf_readf_float(input.file, frames.data(), blockSize);
            if (count < blockSize)
            {
                if (sf_error(input.file) != SF_ERR_NO_ERROR)
                    throw RenderError("cannot read " + inQuotes(request.input) + ": " + sf_strerror(input.file));
                inputDone = true;
            }
            checkFinite(request.input, frames.data(), count, inputChannels, inputFrames, rate);
            for (int i = 0; i < count; ++i)
            {
                block.setSample(0, i, frames[(size_t) (i * inputChannels)]);
                block.setSample(1, i, frames[(size_t) (i * inputChannels + inputChannels - 1)]);
            }
            inputFrames += count;
        }

        const auto silent = (int) std::min<sf_count_t>(blockSize - count, tailLeft);
        for (int c = 0; c < 2; ++c)
            block.clear(c, count, silent);
        tailLeft -= silent;
        count += silent;
        if (count == 0)
            break;

        juce::AudioBuffer<float> view(block.getArrayOfWritePointers(), 2, count);
        processor.processBlock(view, midi);

        for (int i = 0; i < count; ++i)
            for (int c = 0; c < 2; ++c)
            {
                const auto sample = view.getSample(c, i);
                // libsndfile would write a NaN as full scale; the processor never
                // sends one, and a file that says otherwise is not written.
                if (std::isnan(sample))
                    throw RenderError("the processor produced NaN at frame " + std::to_string(written + i) + " of "
                                      + channelName(c, 2) + "; nothing written");
                clipped += std::abs(sample) > 1.0f ? 1 : 0;
                frames[(size_t) (i * 2 + c)] = sample;
            }
        if (sf_writef_float(output.file, frames.data(), count) != count)
            throw RenderError("cannot write " + inQuotes(request.output) + ": " + sf_strerror(output.file));
        written += count;
        progress.update(written);
    }
    processor.releaseResources();
    progress.finish(written);

    sf_write_sync(output.file);
    if (output.close() != 0)
        throw RenderError("cannot write " + inQuotes(request.output) + ": " + sf_strerror(nullptr));
    pending.commit();

    std::cout << "Wrote " << request.output << ": " << formatName << " at " << input.info.samplerate << " Hz, "
              << formatSeconds((double) (inputFrames + tailFrames) / rate) << " ("
              << formatSeconds((double) inputFrames / rate) << " input + " << formatSeconds((double) tailFrames / rate)
              << " tail)";
    for (const auto& [parameter, value] : request.settings)
        std::cout << "; " << (parameter->getName(100) + " " + parameter->getCurrentValueAsText() + " " + parameter->getLabel()).trimEnd();
    std::cout << "\n";
    if (clipped > 0)
        std::cerr << "warning: " << clipped
                  << " samples went past full scale and were clipped; lower --output or --mix\n";
}
} // namespace

int main(int argc, char* argv[])
{
    std::signal(SIGINT, removePendingAndExit);
    std::signal(SIGTERM, removePendingAndExit);
    std::signal(SIGHUP, removePendingAndExit);

    juce::ScopedJuceInitialiser_GUI juceMachinery;
    try
    {
        PluginProcessor processor;
        const ParameterOptions options(processor);
        const auto request = parseArguments(argc, argv, options);
        if (request.help)
        {
            printHelp(options);
            return 0;
        }
        render(request, processor);
        return 0;
    }
    catch (const UsageError& error)
    {
        std::cerr << "tinderhall-render: " << error.what() << "\nTry 'tinderhall-render --help'.\n";
        return 2;
    }
    catch (const std::exception& error)
    {
        std::cerr << "tinderhall-render: " << error.what() << "\n";
        return 1;
    }
}
