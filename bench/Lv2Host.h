// A small LV2 host on lilv, enough for a stereo effect: the URID map, options with
// the block lengths, bounded blocks, state paths, and the worker on a thread of its
// own (as hosts run it), every port connected. Used by Lv2HostBench (Linux only).
#pragma once

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/options/options.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <semaphore.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace bench::lv2
{
class UridMap
{
public:
    LV2_URID map(const char* uri);
    const char* unmap(LV2_URID id);

    LV2_URID_Map mapFeature { this, [](LV2_URID_Map_Handle self, const char* uri)
                              { return static_cast<UridMap*>(self)->map(uri); } };
    LV2_URID_Unmap unmapFeature { this, [](LV2_URID_Unmap_Handle self, LV2_URID id)
                                  { return static_cast<UridMap*>(self)->unmap(id); } };

private:
    std::mutex mutex;
    std::unordered_map<std::string, LV2_URID> ids;
    std::deque<std::string> uris; // stable addresses for unmap
};

// Single producer, single consumer; a message is its size and its bytes.
class MessageRing
{
public:
    static constexpr size_t capacity = 1 << 16;

    bool push(uint32_t size, const void* data);
    // Copies the next message into `message` (sized `capacity` by its owner, so this
    // does not allocate); false when there is none.
    bool pop(std::vector<char>& message);

private:
    void copyIn(size_t at, const void* data, size_t size);
    void copyOut(size_t at, void* data, size_t size) const;

    std::vector<char> bytes = std::vector<char>(capacity);
    std::atomic<size_t> writeIndex { 0 }, readIndex { 0 };
};

// The plug-in schedules work from run(), a thread of the host does it, and the
// responses go back to the plug-in after the next run().
class Worker
{
public:
    ~Worker();

    void start(LV2_Handle pluginHandle, const LV2_Worker_Interface* workerInterface);
    // On the audio thread, after run().
    void deliverResponses();

    LV2_Worker_Schedule scheduleFeature { this, scheduleWork };

private:
    static LV2_Worker_Status scheduleWork(LV2_Worker_Schedule_Handle self, uint32_t size, const void* data);
    static LV2_Worker_Status respond(LV2_Worker_Respond_Handle self, uint32_t size, const void* data);
    void run();

    LV2_Handle handle = nullptr;
    const LV2_Worker_Interface* interface = nullptr;
    MessageRing requests, responses;
    std::vector<char> response = std::vector<char>(MessageRing::capacity);
    sem_t wake {};
    std::atomic<bool> stopping { false };
    std::thread thread;
};

// One stereo plug-in, instantiated and connected; run() hands it a block.
class Plugin
{
public:
    static constexpr const char* workerThreadName = "host worker";

    Plugin(double sampleRate, int blockSize);
    ~Plugin();

    // Finds and instantiates the plug-in in LV2_PATH; prints why and returns false if it cannot.
    bool open(const std::string& uri);
    // A control input's value before activate(); false if the plug-in has no such port.
    bool setControl(const std::string& symbol, float value);
    // A control port's value (outputs too); NaN if there is none.
    float control(const std::string& symbol) const;
    void activate();

    // Queued for the next block, as one patch:Set on the control input.
    void queuePatchSet(const std::string& property, float value);
    void queuePatchSetPath(const std::string& property, const std::string& path);

    void run(const float* left, const float* right);
    const std::vector<float>& output(int channel) const { return audioOut[channel]; }

    // The threads the plug-in started while it was instantiated, by id (the order
    // they started in, as the kernel hands ids out).
    const std::vector<long>& threadsStartedByInstantiate() const { return startedThreads; }

private:
    LilvNode* keep(LilvNode* node);
    bool connectPorts();
    void beginPatchSet(const std::string& property);
    void endPatchSet();
    void clearInputSequence();

    static constexpr size_t atomBufferBytes = 1 << 18; // above the 222,720 bytes LSP asks for

    const double rate;
    const int block;
    std::string uri;
    LilvWorld* world = nullptr;
    const LilvPlugin* plugin = nullptr;
    LilvInstance* instance = nullptr;
    std::vector<LilvNode*> nodes;

    UridMap urids;
    LV2_URID sequenceType = 0, chunkType = 0;
    LV2_State_Map_Path mapPathFeature;
    LV2_State_Free_Path freePathFeature;
    int32_t blockLength;
    int32_t sequenceSize = (int32_t) atomBufferBytes;
    float rateOption;
    std::vector<LV2_Options_Option> options;
    std::unique_ptr<Worker> worker = std::make_unique<Worker>();
    std::vector<LV2_Feature> features;
    std::vector<const LV2_Feature*> featureList;
    std::vector<long> startedThreads;

    std::vector<float> audioIn[2], audioOut[2];
    std::vector<float> controls;
    std::map<std::string, uint32_t> controlsBySymbol;
    std::vector<std::vector<uint64_t>> atomBuffers; // 8-byte aligned, as atoms want
    LV2_Atom_Sequence* inputSequence = nullptr;
    std::vector<LV2_Atom_Sequence*> outputSequences;
    LV2_Atom_Forge forge {};
    LV2_Atom_Forge_Frame sequenceFrame {}, objectFrame {};
    bool messageQueued = false;
};
} // namespace bench::lv2
