// tinderhall-render: runs an audio file through the plug-in's processor offline and
// writes the result, with the reverb's tail, in the format the output's name asks for.
#include "Errors.h"
#include "Options.h"
#include "RenderLoop.h"
#include "SafeOutput.h"

#include <iostream>

int main(int argc, char* argv[])
{
    render::removePendingOutputOnSignals();

    juce::ScopedJuceInitialiser_GUI juceMachinery;
    try
    {
        PluginProcessor processor;
        const render::ParameterOptions options(processor);
        const auto request = render::parseArguments(argc, argv, options);
        switch (request.action)
        {
            case render::Request::Action::help:
                render::printHelp(options);
                return 0;
            case render::Request::Action::version:
                std::cout << "tinderhall-render " << JucePlugin_VersionString << " (ZQV Tinderhall " << JucePlugin_VersionString
                          << ", libsndfile " << sf_version_string() << ")\n";
                return 0;
            case render::Request::Action::render:
                break;
        }
        if (! request.savedStateFile.empty())
            render::saveState(request, processor);
        else
            render::render(request, processor);
        return 0;
    }
    catch (const render::UsageError& error)
    {
        std::cerr << "tinderhall-render: " << error.what() << "\n"
                  << render::usageLine() << "\n";
        return 2;
    }
    catch (const render::Refusal& error)
    {
        std::cerr << "tinderhall-render: " << error.what() << "\n";
        return 2;
    }
    catch (const std::exception& error)
    {
        std::cerr << "tinderhall-render: " << error.what() << "\n";
        return 1;
    }
}
