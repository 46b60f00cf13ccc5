// Process resident memory of N plug-in instances, as a host would see it: N
// PluginProcessors prepared at 512 samples and played together, block by block, for
// 4 s of audio; then the process's resident set; then, after every instance is
// released and destroyed, what is left beyond the resident set before the first was
// made, and the same after asking the C library to return the free memory it keeps
// (glibc's malloc_trim). One configuration per run, so nothing of an earlier one
// stays resident:
//   build/bench/InstanceMemoryBench <instances> <rate>
// prints, in MiB, the resident set split into anonymous memory (the heap: what we
// allocate) and file-backed pages (the binary and its embedded responses, read
// through the mapped file: the kernel's page cache, shared and dropped under memory
// pressure, not memory we hold):
//   playing <rss> anon <anon> file <file>
//   left <rss> anon <anon> file <file>
//   left-after-trim <rss> anon <anon> file <file>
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
struct Resident
{
    double total = 0.0, anonymous = 0.0, fileBacked = 0.0; // MiB

    static Resident now()
    {
        Resident r;
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
        {
            const auto field = [&](const char* name, double& value)
            {
                if (line.rfind(name, 0) == 0)
                    value = std::stod(line.substr(std::string(name).size())) / 1024.0;
            };
            field("VmRSS:", r.total);
            field("RssAnon:", r.anonymous);
            field("RssFile:", r.fileBacked);
        }
        return r;
    }
    Resident operator-(const Resident& other) const
    {
        return { total - other.total, anonymous - other.anonymous, fileBacked - other.fileBacked };
    }
};

void print(const char* label, const Resident& r)
{
    std::cout << label << ' ' << r.total << " anon " << r.anonymous << " file " << r.fileBacked << std::endl;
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
    const auto before = Resident::now();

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
    const auto playing = Resident::now();
    for (auto& processor : processors)
        processor->releaseResources();
    processors.clear();
    const auto left = Resident::now() - before;
    malloc_trim(0);
    const auto trimmed = Resident::now() - before;
    std::cout << instances << " instances at " << rate << " Hz" << std::endl;
    print("playing", playing);
    print("left", left);
    print("left-after-trim", trimmed);
    return 0;
}
