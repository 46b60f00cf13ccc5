// What the process and each of its threads spent, read from the kernel (Linux only):
// the whole process through getrusage, each thread through /proc/self/task/<tid>
// (schedstat's run time in nanoseconds, status's context switches, comm's name).
// Two snapshots, one before and one after a measured stretch, give the figures of
// that stretch; a thread that started in between counts from zero.
#pragma once

#include <sys/resource.h>

#include <ctime>

#include <dirent.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace bench
{
struct ProcessUsage
{
    double cpuSeconds = 0.0;   // user + system, all threads, also those that ended
    std::int64_t switches = 0; // voluntary + involuntary context switches
};

// The calling thread's CPU time: what a block cost it, without the time it was
// pre-empted.
inline double threadCpuSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return (double) now.tv_sec + 1.0e-9 * (double) now.tv_nsec;
}

inline ProcessUsage processUsage()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    ProcessUsage result;
    result.cpuSeconds = (double) usage.ru_utime.tv_sec + (double) usage.ru_stime.tv_sec
        + 1.0e-6 * (double) (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    result.switches = (std::int64_t) usage.ru_nvcsw + (std::int64_t) usage.ru_nivcsw;
    return result;
}

struct ThreadSample
{
    std::string name;
    double cpuSeconds = 0.0;
    std::int64_t switches = 0;
};

using ThreadSnapshot = std::map<long, ThreadSample>; // by thread id

inline std::string firstLine(const std::string& path)
{
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

inline ThreadSnapshot threadSnapshot()
{
    ThreadSnapshot snapshot;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return snapshot;
    while (const dirent* entry = readdir(tasks))
    {
        if (entry->d_name[0] == '.')
            continue;
        const std::string folder = std::string("/proc/self/task/") + entry->d_name;
        ThreadSample sample;
        sample.name = firstLine(folder + "/comm");
        sample.cpuSeconds = 1.0e-9 * std::strtod(firstLine(folder + "/schedstat").c_str(), nullptr);
        std::ifstream status(folder + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                sample.switches += std::atoll(line.substr(line.find(':') + 1).c_str());
        snapshot[std::atol(entry->d_name)] = sample;
    }
    closedir(tasks);
    return snapshot;
}

struct ThreadDelta
{
    long id = 0;
    std::string name;
    double cpuSeconds = 0.0;
    std::int64_t switches = 0;
};

// The threads alive at the end, with what each spent since the first snapshot.
inline std::vector<ThreadDelta> threadDeltas(const ThreadSnapshot& before, const ThreadSnapshot& after)
{
    std::vector<ThreadDelta> deltas;
    for (const auto& [id, end] : after)
    {
        ThreadDelta delta { id, end.name, end.cpuSeconds, end.switches };
        if (const auto start = before.find(id); start != before.end())
        {
            delta.cpuSeconds -= start->second.cpuSeconds;
            delta.switches -= start->second.switches;
        }
        deltas.push_back(delta);
    }
    return deltas;
}
} // namespace bench
