// Process resident memory of N plug-in instances, as a host would see it: N
// PluginProcessors prepared at 512 samples and played together, block by block, for
// 4 s of audio; then the process's resident set; then, after every instance is
// released and destroyed, what is left beyond the resident set before the first was
// made. One configuration per run, so nothing of an earlier one stays resident:
//   build/bench/InstanceMemoryBench <instances> <rate>
// prints "instances rate MiB left-MiB left-after-trim-MiB": the last after asking
// the C library to return the free memory it keeps (glibc's malloc_trim), which
// leaves what our code still holds.
#include "plugin/PluginProcessor.h"

#include <cstdlib>
#include <malloc.h>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace
{
double residentMiB()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return -1.0;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::cerr << "usage: InstanceMemoryBench <instances> <rate>\n";
        return 2;
    }
    const int instances = std::atoi(argv[1]);
    const double rate = std::atof(argv[2]);
    const int blockSize = 512;
    const juce::ScopedJuceInitialiser_GUI juce;
    const auto before = residentMiB();

    std::vector<std::unique_ptr<PluginProcessor>> processors;
    for (int i = 0; i < instances; ++i)
    {
        processors.push_back(std::make_unique<PluginProcessor>());
        processors.back()->prepareToPlay(rate, blockSize);
    }

    juce::AudioBuffer<float> block(2, blockSize);
    juce::MidiBuffer midi;
    juce::Random random(1);
    for (int start = 0; start < (int) (4.0 * rate); start += blockSize)
        for (auto& processor : processors)
        {
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < blockSize; ++i)
                    block.setSample(c, i, 0.25f * (random.nextFloat() * 2.0f - 1.0f));
            processor->processBlock(block, midi);
        }
    // Let the builders finish what they reserve and convert after a prepare.
    juce::Thread::sleep(3000);
    const auto playing = residentMiB();
    for (auto& processor : processors)
        processor->releaseResources();
    processors.clear();
    const auto left = residentMiB() - before;
    malloc_trim(0);
    std::cout << instances << ' ' << rate << ' ' << playing << ' ' << left << ' ' << residentMiB() - before << std::endl;
    return 0;
}
