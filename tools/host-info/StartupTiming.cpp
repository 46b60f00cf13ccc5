// What a host pays to open the plug-in, step by step, as a scan or a project's opening
// does it: load the module, create and initialise the component and the controller,
// set up processing at 48 kHz in blocks of 512 and activate. One fresh process is one
// measurement; the startup benchmark runs many and takes the median.
#include "HostModes.h"
#include "PluginHost.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>

namespace tinderhall::host
{
namespace
{
class StepClock
{
public:
    // Runs the step and prints its time.
    template <class Step>
    void time(const char* name, Step&& step)
    {
        const auto start = std::chrono::steady_clock::now();
        step();
        const auto end = std::chrono::steady_clock::now();
        const auto ms = std::chrono::duration<double, std::milli>(end - start).count();
        total += ms;
        print(name, ms);
    }

    void printTotal() const { print("module load to active processor", total); }

private:
    static void print(const char* name, double ms)
    {
        char line[128];
        std::snprintf(line, sizeof line, "%s: %.3f ms", name, ms);
        std::cout << line << "\n";
    }

    double total = 0.0;
};
} // namespace

void timeStartup(const std::vector<std::string>& arguments)
{
    if (arguments.size() != 1)
        throw UsageError("--time needs a bundle and nothing else");
    const auto& bundle = arguments[0];

    HostApplication host;
    ComponentHandler handler;
    StepClock clock;

    std::unique_ptr<tinderhall::vst3::Module> module;
    IPluginFactory* factory = nullptr;
    ClassDescription description;
    clock.time("load module", [&]
               { module = std::make_unique<tinderhall::vst3::Module>(bundle); });
    clock.time("read factory", [&]
               {
        factory = &factoryOf(*module, bundle, host);
        description = findAudioEffect(*factory); });

    // Declared after the module, so that it is taken down before the module unloads.
    PluginInstance plugin;
    clock.time("create component", [&]
               { plugin.createComponent(*factory, description.id); });
    clock.time("initialise component", [&]
               { plugin.initialiseComponent(&host); });
    clock.time("create controller", [&]
               { plugin.createController(*factory); });
    clock.time("initialise controller", [&]
               { plugin.initialiseController(&host, &handler); });
    clock.time("set up processing", [&]
               { plugin.setUpRealtimeProcessing(); });
    clock.time("activate", [&]
               { plugin.setActive(true); });
    clock.printTotal();
}
} // namespace tinderhall::host
