// One instance of ours beside LSP Impulse Reverb Stereo, each in a small LV2 host of
// its own (lilv), as a host sees them: stereo noise or digital silence in blocks of
// 64, 256 and 1024 samples at 48 kHz, paced at real time, and the whole process's
// CPU time (all threads, getrusage) per second of audio, with the figures of each
// thread. Ours plays Large 4; the peer takes the same 3.72 s file through a patch:Set
// and convolves it plainly (file 1 track 1 to the left, file 1 track 2 to the right,
// the other two convolvers off, its default FFT size, no latency).
//
// Each case runs in a child process of this program (one plug-in a process, ours and
// the peer alternately), which first proves that the plug-in plays the room: a burst
// of noise leaves no tail 2 s later before the room is set, and a tail after; only
// then it warms up and times.
//   build/bench/Lv2HostBench [--seconds 10] [--warmup 2] [--blocks 64,256,1024]
//                            [--inputs noise,silence] [--only ours|peer]
// Our bundle is the one the build made (LV2_PATH points at its folder and at the
// system's LV2 folders); --lv2-path replaces that search path. Linux only.
#include "ThreadUsage.h"

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr const char* oursUri = TINDERHALL_LV2_URI;
constexpr const char* peerUri = "http://lsp-plug.in/plugins/lv2/impulse_reverb_stereo";
// Large 4 is the sixth reverb type; the parameter takes the type's index.
constexpr float largeFourValue = 5.0f;
// A tail this long outlasts every other room of ours and any dry signal.
constexpr double tailStartSeconds = 2.0;
constexpr double tailEndSeconds = 2.5;
constexpr double burstSeconds = 0.25;
constexpr double tailFloorDb = -120.0;

const char* const hostThreadNames[] = { "host main", "host audio", "host worker" };

//==============================================================================
class UridMap
{
public:
    LV2_URID map(const char* uri)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        const auto found = ids.find(uri);
        if (found != ids.end())
            return found->second;
        uris.emplace_back(uri);
        return ids[uri] = (LV2_URID) uris.size();
    }

    const char* unmap(LV2_URID id)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return id >= 1 && id <= uris.size() ? uris[id - 1].c_str() : nullptr;
    }

    static LV2_URID mapCallback(LV2_URID_Map_Handle self, const char* uri)
    {
        return static_cast<UridMap*>(self)->map(uri);
    }
    static const char* unmapCallback(LV2_URID_Unmap_Handle self, LV2_URID id)
    {
        return static_cast<UridMap*>(self)->unmap(id);
    }

private:
    std::mutex mutex;
    std::unordered_map<std::string, LV2_URID> ids;
    std::deque<std::string> uris; // stable addresses for unmap
};

// Single producer, single consumer; messages are a size and the bytes.
class MessageRing
{
public:
    bool push(uint32_t size, const void* data)
    {
        const size_t w = writeIndex.load(std::memory_order_relaxed);
        const size_t r = readIndex.load(std::memory_order_acquire);
        if (capacity - (w - r) < sizeof size + size)
            return false;
        copyIn(w, &size, sizeof size);
        copyIn(w + sizeof size, data, size);
        writeIndex.store(w + sizeof size + size, std::memory_order_release);
        return true;
    }

    // Copies the next message into `message`; false when there is none.
    bool pop(std::vector<char>& message)
    {
        const size_t r = readIndex.load(std::memory_order_relaxed);
        if (writeIndex.load(std::memory_order_acquire) == r)
            return false;
        uint32_t size = 0;
        copyOut(r, &size, sizeof size);
        message.resize(size); // the worker's buffer, sized once in prepare below
        copyOut(r + sizeof size, message.data(), size);
        readIndex.store(r + sizeof size + size, std::memory_order_release);
        return true;
    }

private:
    void copyIn(size_t at, const void* data, size_t size)
    {
        for (size_t i = 0; i < size; ++i)
            bytes[(at + i) % capacity] = static_cast<const char*>(data)[i];
    }
    void copyOut(size_t at, void* data, size_t size) const
    {
        for (size_t i = 0; i < size; ++i)
            static_cast<char*>(data)[i] = bytes[(at + i) % capacity];
    }

    static constexpr size_t capacity = 1 << 16;
    std::vector<char> bytes = std::vector<char>(capacity);
    std::atomic<size_t> writeIndex { 0 }, readIndex { 0 };
};

// The LV2 worker: the plug-in schedules work from run(), a thread of the host does
// it, and the responses go back to the plug-in after the next run(), as hosts do.
class Worker
{
public:
    void start(LV2_Handle pluginHandle, const LV2_Worker_Interface* workerInterface)
    {
        handle = pluginHandle;
        interface = workerInterface;
        sem_init(&wake, 0, 0);
        thread = std::thread([this]
                             { run(); });
    }

    ~Worker()
    {
        if (! thread.joinable())
            return;
        stopping = true;
        sem_post(&wake);
        thread.join();
        sem_destroy(&wake);
    }

    LV2_Worker_Schedule* schedule() { return &scheduleFeature; }

    // On the audio thread, after run().
    void deliverResponses()
    {
        if (interface == nullptr)
            return;
        while (responses.pop(responseMessage))
            interface->work_response(handle, (uint32_t) responseMessage.size(), responseMessage.data());
        if (interface->end_run != nullptr)
            interface->end_run(handle);
    }

private:
    static LV2_Worker_Status scheduleWork(LV2_Worker_Schedule_Handle self, uint32_t size, const void* data)
    {
        auto& worker = *static_cast<Worker*>(self);
        if (! worker.requests.push(size, data))
            return LV2_WORKER_ERR_NO_SPACE;
        sem_post(&worker.wake);
        return LV2_WORKER_SUCCESS;
    }

    static LV2_Worker_Status respond(LV2_Worker_Respond_Handle self, uint32_t size, const void* data)
    {
        return static_cast<Worker*>(self)->responses.push(size, data) ? LV2_WORKER_SUCCESS : LV2_WORKER_ERR_NO_SPACE;
    }

    void run()
    {
        pthread_setname_np(pthread_self(), "host worker");
        std::vector<char> request;
        while (true)
        {
            sem_wait(&wake);
            if (stopping)
                return;
            while (requests.pop(request))
                interface->work(handle, respond, this, (uint32_t) request.size(), request.data());
        }
    }

    LV2_Handle handle = nullptr;
    const LV2_Worker_Interface* interface = nullptr;
    LV2_Worker_Schedule scheduleFeature { this, scheduleWork };
    MessageRing requests, responses;
    std::vector<char> responseMessage = std::vector<char>(1 << 16);
    sem_t wake {};
    std::atomic<bool> stopping { false };
    std::thread thread;
};

char* identityPath(LV2_State_Map_Path_Handle, const char* path)
{
    return strdup(path);
}
void freePath(LV2_State_Free_Path_Handle, char* path)
{
    std::free(path);
}

//==============================================================================
struct CaseSettings
{
    bool ours = true;
    int block = 256;
    bool noise = true;
    double seconds = 10.0;
    double warmupSeconds = 2.0;
    std::string impulse;
};

double threadCpuSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return (double) now.tv_sec + 1.0e-9 * (double) now.tv_nsec;
}

double decibels(double rms)
{
    return rms > 0.0 ? 20.0 * std::log10(rms) : -999.0;
}

// One plug-in instantiated through lilv with every port connected.
class HostedPlugin
{
public:
    explicit HostedPlugin(const CaseSettings& settingsToUse) : settings(settingsToUse) {}

    ~HostedPlugin()
    {
        if (instance != nullptr)
        {
            lilv_instance_deactivate(instance);
            worker.reset(); // before the instance it calls goes
            lilv_instance_free(instance);
        }
        for (auto* node : nodes)
            lilv_node_free(node);
        if (world != nullptr)
            lilv_world_free(world);
    }

    // Loads and activates the plug-in; prints why and returns false if it cannot.
    bool open()
    {
        world = lilv_world_new();
        lilv_world_load_all(world);
        const char* uri = settings.ours ? oursUri : peerUri;
        const LilvPlugin* found = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), node(lilv_new_uri(world, uri)));
        if (found == nullptr)
        {
            std::fprintf(stderr, "no LV2 plug-in %s in LV2_PATH=%s\n", uri, std::getenv("LV2_PATH"));
            return false;
        }
        plugin = found;
        pluginUri = uri;

        const int block = settings.block;
        const LV2_URID intType = urids.map(LV2_ATOM__Int), floatType = urids.map(LV2_ATOM__Float);
        options = {
            { LV2_OPTIONS_INSTANCE, 0, urids.map(LV2_BUF_SIZE__minBlockLength), sizeof(int32_t), intType, &blockLength },
            { LV2_OPTIONS_INSTANCE, 0, urids.map(LV2_BUF_SIZE__maxBlockLength), sizeof(int32_t), intType, &blockLength },
            { LV2_OPTIONS_INSTANCE, 0, urids.map(LV2_BUF_SIZE__nominalBlockLength), sizeof(int32_t), intType, &blockLength },
            { LV2_OPTIONS_INSTANCE, 0, urids.map(LV2_BUF_SIZE__sequenceSize), sizeof(int32_t), intType, &sequenceSize },
            { LV2_OPTIONS_INSTANCE, 0, urids.map(LV2_PARAMETERS__sampleRate), sizeof(float), floatType, &rateOption },
            { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr },
        };
        blockLength = block;

        const bool needsWorker = lilv_plugin_has_extension_data(plugin, node(lilv_new_uri(world, LV2_WORKER__interface)));
        features = { { LV2_URID__map, &mapFeature },
                     { LV2_URID__unmap, &unmapFeature },
                     { LV2_OPTIONS__options, options.data() },
                     { LV2_BUF_SIZE__boundedBlockLength, nullptr },
                     { LV2_STATE__mapPath, &mapPathFeature },
                     { LV2_STATE__freePath, &freePathFeature },
                     { LV2_WORKER__schedule, worker->schedule() } };
        for (auto& feature : features)
            featureList.push_back(&feature);
        if (! needsWorker)
            featureList.pop_back();
        featureList.push_back(nullptr);

        const auto threadsBefore = bench::threadSnapshot();
        instance = lilv_plugin_instantiate(plugin, sampleRate, featureList.data());
        // The framework starts its message thread first, before it constructs our
        // processor; its name is too long for the kernel, so it keeps the host's.
        for (const auto& [id, thread] : bench::threadSnapshot())
            if (settings.ours && threadsBefore.count(id) == 0 && (messageThreadId == 0 || id < messageThreadId))
                messageThreadId = id;
        if (instance == nullptr)
        {
            std::fprintf(stderr, "%s did not instantiate\n", uri);
            return false;
        }
        if (needsWorker)
            worker->start(lilv_instance_get_handle(instance),
                          static_cast<const LV2_Worker_Interface*>(lilv_instance_get_extension_data(instance, LV2_WORKER__interface)));
        if (! connectPorts())
            return false;
        if (! settings.ours && ! configurePeer())
            return false;
        lilv_instance_activate(instance);
        return true;
    }

    // The patch:Set that chooses the room: ours a reverb type, the peer a file.
    void queueRoomChange()
    {
        lv2_atom_forge_set_buffer(&forge, inputSequence.data(), inputSequence.size());
        LV2_Atom_Forge_Frame sequenceFrame, objectFrame;
        lv2_atom_forge_sequence_head(&forge, &sequenceFrame, 0);
        lv2_atom_forge_frame_time(&forge, 0);
        lv2_atom_forge_object(&forge, &objectFrame, 0, urids.map(LV2_PATCH__Set));
        if (settings.ours)
        {
            lv2_atom_forge_key(&forge, urids.map(LV2_PATCH__property));
            lv2_atom_forge_urid(&forge, urids.map((pluginUri + ":irChoiceID").c_str()));
            lv2_atom_forge_key(&forge, urids.map(LV2_PATCH__value));
            lv2_atom_forge_float(&forge, largeFourValue);
        }
        else
        {
            // The property the plug-in reads is under its own URI, not the one its
            // description names.
            lv2_atom_forge_key(&forge, urids.map(LV2_PATCH__property));
            lv2_atom_forge_urid(&forge, urids.map((pluginUri + "/ports#ifn0").c_str()));
            lv2_atom_forge_key(&forge, urids.map(LV2_PATCH__value));
            lv2_atom_forge_path(&forge, settings.impulse.c_str(), (uint32_t) settings.impulse.size());
        }
        lv2_atom_forge_pop(&forge, &objectFrame);
        lv2_atom_forge_pop(&forge, &sequenceFrame);
        messageQueued = true;
    }

    // Runs one block of `input` (two channels) into the output buffers.
    void run(const float* left, const float* right)
    {
        std::copy(left, left + settings.block, audioIn[0].data());
        std::copy(right, right + settings.block, audioIn[1].data());
        if (! messageQueued)
            clearInputSequence();
        messageQueued = false;
        for (auto* sequence : outputSequences)
        {
            sequence->atom.size = (uint32_t) (atomBufferBytes - sizeof(LV2_Atom));
            sequence->atom.type = urids.map(LV2_ATOM__Chunk);
        }
        lilv_instance_run(instance, (uint32_t) settings.block);
        worker->deliverResponses();
    }

    const std::vector<float>& output(int channel) const { return audioOut[channel]; }

    // The framework's message thread in ours (thread ids grow as threads start); 0 in the peer.
    long messageThreadId = 0;

    // A control port's value by symbol (outputs too); NaN if there is none.
    float control(const std::string& symbol) const
    {
        const auto found = controlsBySymbol.find(symbol);
        return found == controlsBySymbol.end() ? NAN : controls[found->second];
    }

private:
    LilvNode* node(LilvNode* n)
    {
        nodes.push_back(n);
        return n;
    }

    bool connectPorts()
    {
        const uint32_t count = lilv_plugin_get_num_ports(plugin);
        controls.assign(count, 0.0f);
        LilvNode* audioClass = node(lilv_new_uri(world, LV2_CORE__AudioPort));
        LilvNode* controlClass = node(lilv_new_uri(world, LV2_CORE__ControlPort));
        LilvNode* atomClass = node(lilv_new_uri(world, LV2_ATOM__AtomPort));
        LilvNode* inputClass = node(lilv_new_uri(world, LV2_CORE__InputPort));
        int audioInputs = 0, audioOutputs = 0;
        for (int c = 0; c < 2; ++c)
        {
            audioIn[c].assign((size_t) settings.block, 0.0f);
            audioOut[c].assign((size_t) settings.block, 0.0f);
        }
        atomBuffers.reserve(count);
        for (uint32_t i = 0; i < count; ++i)
        {
            const LilvPort* port = lilv_plugin_get_port_by_index(plugin, i);
            const bool input = lilv_port_is_a(plugin, port, inputClass);
            if (lilv_port_is_a(plugin, port, audioClass))
            {
                auto& channels = input ? audioIn : audioOut;
                int& used = input ? audioInputs : audioOutputs;
                if (used == 2)
                {
                    std::fprintf(stderr, "%s has more than two audio %s\n", pluginUri.c_str(), input ? "inputs" : "outputs");
                    return false;
                }
                lilv_instance_connect_port(instance, i, channels[used++].data());
            }
            else if (lilv_port_is_a(plugin, port, controlClass))
            {
                LilvNode* defaultValue = nullptr;
                lilv_port_get_range(plugin, port, &defaultValue, nullptr, nullptr);
                controls[i] = defaultValue != nullptr ? lilv_node_as_float(defaultValue) : 0.0f;
                lilv_node_free(defaultValue);
                controlsBySymbol[lilv_node_as_string(lilv_port_get_symbol(plugin, port))] = i;
                lilv_instance_connect_port(instance, i, &controls[i]);
            }
            else if (lilv_port_is_a(plugin, port, atomClass))
            {
                atomBuffers.emplace_back(atomBufferBytes / sizeof(uint64_t), 0);
                auto* sequence = reinterpret_cast<LV2_Atom_Sequence*>(atomBuffers.back().data());
                if (input)
                {
                    if (! inputSequence.empty())
                    {
                        std::fprintf(stderr, "%s has more than one atom input\n", pluginUri.c_str());
                        return false;
                    }
                    inputSequence = { reinterpret_cast<uint8_t*>(sequence), atomBufferBytes };
                }
                else
                    outputSequences.push_back(sequence);
                lilv_instance_connect_port(instance, i, sequence);
            }
            else
                lilv_instance_connect_port(instance, i, nullptr);
        }
        if (audioInputs != 2 || audioOutputs != 2 || inputSequence.empty())
        {
            std::fprintf(stderr, "%s is not a stereo plug-in with an atom input\n", pluginUri.c_str());
            return false;
        }
        lv2_atom_forge_init(&forge, &mapFeature);
        clearInputSequence();
        return true;
    }

    bool configurePeer()
    {
        // File 1's two tracks into the left and right convolvers; the others off.
        const std::pair<const char*, float> settingsOfPeer[] = { { "csf0", 1.0f }, { "cst0", 0.0f }, { "csf1", 1.0f }, { "cst1", 1.0f }, { "csf2", 0.0f }, { "csf3", 0.0f } };
        for (const auto& [symbol, value] : settingsOfPeer)
        {
            const auto found = controlsBySymbol.find(symbol);
            if (found == controlsBySymbol.end())
            {
                std::fprintf(stderr, "%s has no port %s\n", pluginUri.c_str(), symbol);
                return false;
            }
            controls[found->second] = value;
        }
        return true;
    }

    void clearInputSequence()
    {
        auto* sequence = reinterpret_cast<LV2_Atom_Sequence*>(inputSequence.data());
        sequence->atom.size = sizeof(LV2_Atom_Sequence_Body);
        sequence->atom.type = urids.map(LV2_ATOM__Sequence);
        sequence->body.unit = 0;
        sequence->body.pad = 0;
    }

    struct ByteSpan
    {
        uint8_t* bytes = nullptr;
        size_t length = 0;
        bool empty() const { return bytes == nullptr; }
        uint8_t* data() const { return bytes; }
        size_t size() const { return length; }
    };

    static constexpr size_t atomBufferBytes = 1 << 18; // above the peer's 222,720-byte minimum

    const CaseSettings& settings;
    LilvWorld* world = nullptr;
    const LilvPlugin* plugin = nullptr;
    LilvInstance* instance = nullptr;
    std::string pluginUri;
    std::vector<LilvNode*> nodes;

    UridMap urids;
    LV2_URID_Map mapFeature { &urids, UridMap::mapCallback };
    LV2_URID_Unmap unmapFeature { &urids, UridMap::unmapCallback };
    LV2_State_Map_Path mapPathFeature { nullptr, identityPath, identityPath };
    LV2_State_Free_Path freePathFeature { nullptr, freePath };
    int32_t blockLength = 0;
    int32_t sequenceSize = (int32_t) atomBufferBytes;
    float rateOption = (float) sampleRate;
    std::vector<LV2_Options_Option> options;
    std::unique_ptr<Worker> worker = std::make_unique<Worker>();
    std::vector<LV2_Feature> features;
    std::vector<const LV2_Feature*> featureList;

    std::vector<float> audioIn[2], audioOut[2];
    std::vector<float> controls;
    std::map<std::string, uint32_t> controlsBySymbol;
    std::vector<std::vector<uint64_t>> atomBuffers; // 8-byte aligned, as atoms want
    ByteSpan inputSequence;
    std::vector<LV2_Atom_Sequence*> outputSequences;
    LV2_Atom_Forge forge {};
    bool messageQueued = false;
};

//==============================================================================
// The audio thread of the child: every block handed over at its deadline.
class PacedRun
{
public:
    PacedRun(HostedPlugin& pluginToRun, const CaseSettings& settingsToUse)
        : plugin(pluginToRun),
          settings(settingsToUse),
          period(settings.block / sampleRate)
    {
        // Ten seconds of noise, played round and round, so no block pays for a generator.
        uint32_t state = 0x2545f491u;
        for (auto& channel : noise)
        {
            channel.resize((size_t) (10 * sampleRate));
            for (auto& sample : channel)
            {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                sample = 0.25f * ((float) (state >> 8) / 8388608.0f - 1.0f);
            }
        }
        silence.assign((size_t) settings.block, 0.0f);
        timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        deadline = (double) now.tv_sec + 1.0e-9 * (double) now.tv_nsec;
    }

    // Plays `seconds` of noise or silence; returns the output's RMS over [from, to) seconds.
    double play(double seconds, bool withNoise, double from = 0.0, double to = 0.0)
    {
        const long blocks = std::lround(seconds * sampleRate / settings.block);
        double sum = 0.0;
        long counted = 0;
        for (long b = 0; b < blocks; ++b)
        {
            const double at = (double) b * settings.block / sampleRate;
            if (withNoise)
            {
                const size_t offset = noisePosition;
                noisePosition = (noisePosition + (size_t) settings.block) % (noise[0].size() - (size_t) settings.block);
                block(noise[0].data() + offset, noise[1].data() + offset);
            }
            else
                block(silence.data(), silence.data());
            if (at >= from && at < to)
                for (int c = 0; c < 2; ++c)
                    for (float sample : plugin.output(c))
                    {
                        sum += (double) sample * sample;
                        ++counted;
                    }
        }
        return counted > 0 ? std::sqrt(sum / (double) counted) : 0.0;
    }

    double runSeconds = 0.0; // CPU time of the audio thread inside run()
    double dearestRun = 0.0;
    long lateBlocks = 0;

private:
    void block(const float* left, const float* right)
    {
        const double before = threadCpuSeconds();
        plugin.run(left, right);
        const double spent = threadCpuSeconds() - before;
        runSeconds += spent;
        dearestRun = std::max(dearestRun, spent);
        deadline += period;
        timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const double nowSeconds = (double) now.tv_sec + 1.0e-9 * (double) now.tv_nsec;
        if (nowSeconds > deadline)
        {
            // A device would have dropped out here: count it and start again from now.
            ++lateBlocks;
            deadline = nowSeconds;
            return;
        }
        timespec until {};
        until.tv_sec = (time_t) deadline;
        until.tv_nsec = (long) ((deadline - (double) until.tv_sec) * 1.0e9);
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
    }

    HostedPlugin& plugin;
    const CaseSettings& settings;
    const double period;
    double deadline = 0.0;
    std::vector<float> noise[2];
    std::vector<float> silence;
    size_t noisePosition = 0;
};

std::string threadLabel(const bench::ThreadDelta& thread, long audioThreadId, long messageThreadId)
{
    if (thread.id == (long) getpid())
        return "host-main";
    if (thread.id == audioThreadId)
        return "audio";
    if (thread.name == "host worker")
        return "host-worker";
    if (thread.id == messageThreadId)
        return "message";
    // The plug-in's own threads inherit the name of the host thread that started them.
    for (const char* hostName : hostThreadNames)
        if (thread.name == hostName)
            return "plug-in";
    std::string label = "plug-in:" + thread.name;
    std::replace(label.begin(), label.end(), ' ', '_'); // one word for the report's lines
    return label;
}

// The child: one plug-in, one case. Prints "key value" lines for the parent.
int runCase(const CaseSettings& settings)
{
    pthread_setname_np(pthread_self(), hostThreadNames[0]);
    HostedPlugin plugin(settings);
    if (! plugin.open())
        return 3;

    int status = 0;
    std::ostringstream report;
    std::thread audio([&]
                      {
        pthread_setname_np(pthread_self(), hostThreadNames[1]);
        sched_param priority{};
        priority.sched_priority = 10;
        const bool realtime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority) == 0;
        PacedRun paced(plugin, settings);

        // Before the room is set, a burst leaves nothing 2 s on.
        paced.play(0.5, false);
        paced.play(burstSeconds, true);
        const double tailBefore = paced.play(tailEndSeconds, false, tailStartSeconds, tailEndSeconds);
        plugin.queueRoomChange();
        double tailAfter = 0.0;
        for (int attempt = 0; attempt < 6 && decibels(tailAfter) < tailFloorDb; ++attempt)
        {
            paced.play(0.5, false);
            paced.play(burstSeconds, true);
            tailAfter = paced.play(tailEndSeconds, false, tailStartSeconds, tailEndSeconds);
        }
        report << "tail-before-db " << decibels(tailBefore) << "\ntail-after-db " << decibels(tailAfter) << "\n";
        if (decibels(tailBefore) >= tailFloorDb || decibels(tailAfter) < tailFloorDb)
        {
            std::fprintf(stderr, "%s: no proof that the room plays (tail %.1f dB before, %.1f dB after)\n",
                         settings.ours ? "ours" : "peer", decibels(tailBefore), decibels(tailAfter));
            status = 4;
            return;
        }

        paced.play(settings.warmupSeconds, settings.noise);
        paced.runSeconds = 0.0;
        paced.dearestRun = 0.0;
        paced.lateBlocks = 0;
        const long audioThreadId = (long) gettid();
        // The process's window holds the threads' one, so "rest" never goes below zero.
        const auto before = bench::processUsage();
        const auto threadsBefore = bench::threadSnapshot();
        paced.play(settings.seconds, settings.noise);
        const auto threadsAfter = bench::threadSnapshot();
        const auto after = bench::processUsage();

        const double perSecond = 1000.0 / settings.seconds;
        report << "process-ms " << (after.cpuSeconds - before.cpuSeconds) * perSecond << "\n"
               << "switches " << (double) (after.switches - before.switches) / settings.seconds << "\n"
               << "run-ms " << paced.runSeconds * perSecond << "\n"
               << "dearest-run-us " << paced.dearestRun * 1.0e6 << "\n"
               << "late " << paced.lateBlocks << "\n"
               << "realtime " << (realtime ? 1 : 0) << "\n";
        std::map<std::string, double> byLabel;
        for (const auto& thread : bench::threadDeltas(threadsBefore, threadsAfter))
            byLabel[threadLabel(thread, audioThreadId, plugin.messageThreadId)] += thread.cpuSeconds * perSecond;
        for (const auto& [label, ms] : byLabel)
            report << "thread " << label << " " << ms << "\n"; });
    audio.join();
    report << "latency " << plugin.control(settings.ours ? "latency" : "out_latency") << "\n";
    if (! settings.ours)
        report << "peer-impulse-ms " << plugin.control("ifl0") << "\n";
    std::fputs(report.str().c_str(), stdout);
    std::fflush(stdout);
    return status;
}

//==============================================================================
struct CaseResult
{
    bool ok = false;
    std::map<std::string, double> values;
    std::map<std::string, double> threads;
};

CaseResult runChild(const std::string& self, const std::vector<std::string>& arguments)
{
    int pipeEnds[2];
    CaseResult result;
    if (pipe(pipeEnds) != 0)
        return result;
    const pid_t child = fork();
    if (child == 0)
    {
        dup2(pipeEnds[1], STDOUT_FILENO);
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        std::vector<char*> argv { const_cast<char*>(self.c_str()) };
        for (const auto& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(self.c_str(), argv.data());
        _exit(127);
    }
    close(pipeEnds[1]);
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = read(pipeEnds[0], chunk, sizeof chunk)) > 0;)
        text.append(chunk, (size_t) n);
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::istringstream lines(text);
    for (std::string key; lines >> key;)
    {
        if (key == "thread")
        {
            std::string label;
            double ms = 0.0;
            lines >> label >> ms;
            result.threads[label] = ms;
        }
        else
            lines >> result.values[key];
    }
    return result;
}

std::vector<int> parseBlocks(const std::string& text)
{
    std::vector<int> blocks;
    std::istringstream list(text);
    for (std::string item; std::getline(list, item, ',');)
        blocks.push_back(std::atoi(item.c_str()));
    return blocks;
}

std::string oursThreads(const CaseResult& ours)
{
    char text[160];
    double listed = 0.0;
    for (const char* label : { "audio", "plug-in", "message" })
        listed += ours.threads.count(label) ? ours.threads.at(label) : 0.0;
    const auto get = [&](const char* label)
    { return ours.threads.count(label) ? ours.threads.at(label) : 0.0; };
    std::snprintf(text, sizeof text, "%.2f / %.2f / %.2f / %.2f", get("audio"), get("plug-in"), get("message"),
                  ours.values.at("process-ms") - listed);
    return text;
}

int parentMain(const std::string& self, const std::map<std::string, std::string>& flags)
{
    const auto flag = [&](const char* name, const char* fallback)
    { return flags.count(name) ? flags.at(name) : std::string(fallback); };
    const std::string lv2Path = flag("--lv2-path", TINDERHALL_LV2_FOLDER ":/usr/lib/lv2:/usr/local/lib/lv2");
    setenv("LV2_PATH", lv2Path.c_str(), 1);
    const std::string only = flag("--only", "");

    std::printf("Lv2HostBench: paced at 48 kHz, %s s timed after %s s warm-up; LV2_PATH=%s\n",
                flag("--seconds", "10").c_str(), flag("--warmup", "2").c_str(), lv2Path.c_str());
    std::printf("CPU ms per second of audio, whole process (getrusage); ours per thread: audio / plug-in's own "
                "(builder) / framework message thread / rest\n\n");
    std::printf("| block | input | ours ms/s | peer ms/s | ours / peer | ours audio / builder / message / rest "
                "| peer audio / worker / rest |\n|---:|---|---:|---:|---:|---|---|\n");
    std::vector<std::string> notes;
    int caseNumber = 0;
    bool allOk = true;
    for (const int block : parseBlocks(flag("--blocks", "64,256,1024")))
    {
        std::istringstream inputs(flag("--inputs", "noise,silence"));
        for (std::string input; std::getline(inputs, input, ',');)
        {
            std::map<std::string, CaseResult> results;
            // Alternate which goes first, so a drift of the machine favours neither.
            const bool oursFirst = caseNumber++ % 2 == 0;
            for (const char* who : oursFirst ? std::vector<const char*> { "ours", "peer" } : std::vector<const char*> { "peer", "ours" })
            {
                if (! only.empty() && only != who)
                    continue;
                results[who] = runChild(self, { "--child", who, "--block", std::to_string(block), "--input", input, "--seconds", flag("--seconds", "10"), "--warmup", flag("--warmup", "2"), "--impulse", flag("--impulse", TINDERHALL_LARGE4_WAV) });
                const auto& result = results[who];
                allOk = allOk && result.ok;
                char note[256];
                const auto value = [&](const char* key)
                { return result.values.count(key) ? result.values.at(key) : NAN; };
                std::snprintf(note, sizeof note,
                              "block %d %s %s: %s; tail 2 s after a burst %.1f dB before the room, %.1f dB after; "
                              "latency %.0f; run() %.2f ms/s, dearest %.0f us; late blocks %.0f; %s",
                              block, input.c_str(), who, result.ok ? "ok" : "FAILED", value("tail-before-db"),
                              value("tail-after-db"), value("latency"), value("run-ms"), value("dearest-run-us"),
                              value("late"), value("realtime") == 1.0 ? "SCHED_FIFO" : "normal priority");
                notes.push_back(note);
            }
            const auto cell = [&](const char* who) -> std::string
            {
                if (! results.count(who) || ! results[who].ok)
                    return "-";
                char text[32];
                std::snprintf(text, sizeof text, "%.2f", results[who].values["process-ms"]);
                return text;
            };
            std::string ratio = "-", peerThreads = "-", ours = "-";
            if (results.count("ours") && results["ours"].ok)
                ours = oursThreads(results["ours"]);
            if (results.count("peer") && results["peer"].ok)
            {
                auto& peer = results["peer"];
                char text[96];
                std::snprintf(text, sizeof text, "%.2f / %.2f / %.2f", peer.threads["audio"], peer.threads["host-worker"],
                              peer.values["process-ms"] - peer.threads["audio"] - peer.threads["host-worker"]);
                peerThreads = text;
                if (results.count("ours") && results["ours"].ok)
                {
                    std::snprintf(text, sizeof text, "%.2f", results["ours"].values["process-ms"] / peer.values["process-ms"]);
                    ratio = text;
                }
            }
            std::printf("| %d | %s | %s | %s | %s | %s | %s |\n", block, input.c_str(), cell("ours").c_str(),
                        cell("peer").c_str(), ratio.c_str(), ours.c_str(), peerThreads.c_str());
            std::fflush(stdout);
        }
    }
    std::printf("\n");
    for (const auto& note : notes)
        std::printf("%s\n", note.c_str());
    return allOk ? 0 : 1;
}
} // namespace

int main(int argc, char** argv)
{
    std::map<std::string, std::string> flags;
    for (int i = 1; i + 1 < argc; i += 2)
        flags[argv[i]] = argv[i + 1];
    if (argc % 2 == 0)
    {
        std::fprintf(stderr, "usage: Lv2HostBench [--seconds S] [--warmup S] [--blocks 64,256,1024] "
                             "[--inputs noise,silence] [--only ours|peer] [--lv2-path PATH] [--impulse WAV]\n");
        return 2;
    }
    if (flags.count("--child"))
    {
        CaseSettings settings;
        settings.ours = flags["--child"] == "ours";
        settings.block = std::atoi(flags["--block"].c_str());
        settings.noise = flags["--input"] == "noise";
        settings.seconds = std::atof(flags["--seconds"].c_str());
        settings.warmupSeconds = std::atof(flags["--warmup"].c_str());
        settings.impulse = flags["--impulse"];
        return runCase(settings);
    }
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return 2;
    self[length] = '\0';
    return parentMain(self, flags);
}
