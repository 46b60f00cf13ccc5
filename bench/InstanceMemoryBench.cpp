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
// With a third argument, `user-room`, the first instance then loads a user room (a
// 3.7 s stereo 48 kHz 24-bit WAV) and all play 4 s more, then a second instance
// loads the same file and all play again:
//   user-room <rss> anon <anon> file <file>
//   user-room-more <rss> anon <anon> file <file>   (against playing, which then
//                                                   follows a first Decay change:
//                                                   the first switch in a process
//                                                   makes the builders' shared seed
//                                                   buffer)
//   user-room-heap-more <MiB>   (the C library's heap in use, allocated and not freed,
//                                against playing: what we hold, without the free
//                                memory the allocator keeps resident)
//   second-user-room-more <rss> anon <anon> file <file>
//   second-user-room-heap-more <MiB>   (the second instance's room alone)
//   left <rss> anon <anon> file <file>
//   left-after-trim <rss> anon <anon> file <file>
#include "plugin/PluginProcessor.h"

#include "ImpulseFileWriter.h"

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
    if (argc < 3 || argc > 4 || (argc == 4 && std::string(argv[3]) != "user-room"))
    {
        std::cerr << "usage: InstanceMemoryBench <instances> <rate> [user-room]\n";
        return 2;
    }
    const bool userRoom = argc == 4;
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
    const auto play = [&]
    {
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
    };
    play();
    if (userRoom && ! processors.empty())
    {
        // A first switch in the process makes the seed buffer all builders share:
        // made here, with a Decay change, so what follows counts the room alone.
        auto* decay = processors.front()->getTreeState().getParameter(OrvexParameters::decayID);
        decay->setValueNotifyingHost(decay->convertTo0to1(99.0f));
        play();
        decay->setValueNotifyingHost(decay->convertTo0to1(100.0f));
        play();
    }
    const auto playing = Resident::now();
    const auto heapInUse = []
    {
        const auto info = mallinfo2();
        return (double) (info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
    };
    const auto heapPlaying = heapInUse();
    Resident withRoom, withSecondRoom;
    double heapWithRoom = 0.0, heapWithSecondRoom = 0.0;
    if (userRoom && ! processors.empty())
    {
        using namespace zqv::testing;
        const auto file = juce::File::getSpecialLocation(juce::File::tempDirectory)
                              .getChildFile("tinderhall-memory-bench-" + juce::Uuid().toString() + ".wav");
        writeBytes(file, impulseFileBytes(decayingImpulse(Container::wav, 2, 48000.0, 24, false, (int) (3.7 * 48000.0))));
        for (std::size_t i = 0; i < std::min<std::size_t>(2, processors.size()); ++i)
        {
            const auto result = processors[i]->loadUserImpulse(file);
            if (result.failed())
            {
                std::cerr << result.getErrorMessage() << "\n";
                return 1;
            }
            play();
            (i == 0 ? withRoom : withSecondRoom) = Resident::now();
            (i == 0 ? heapWithRoom : heapWithSecondRoom) = heapInUse();
        }
        file.deleteFile();
    }
    for (auto& processor : processors)
        processor->releaseResources();
    processors.clear();
    const auto left = Resident::now() - before;
    malloc_trim(0);
    const auto trimmed = Resident::now() - before;
    std::cout << instances << " instances at " << rate << " Hz" << std::endl;
    print("playing", playing);
    if (userRoom)
    {
        print("user-room", withRoom);
        print("user-room-more", withRoom - playing);
        std::cout << "user-room-heap-more " << heapWithRoom - heapPlaying << std::endl;
        if (instances > 1)
        {
            print("second-user-room-more", withSecondRoom - withRoom);
            std::cout << "second-user-room-heap-more " << heapWithSecondRoom - heapWithRoom << std::endl;
        }
    }
    print("left", left);
    print("left-after-trim", trimmed);
    return 0;
}
