#include "Lv2Host.h"

#include "ThreadUsage.h"

#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/parameters/parameters.h>
#include <lv2/patch/patch.h>

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench::lv2
{
LV2_URID UridMap::map(const char* uri)
{
    const std::lock_guard<std::mutex> lock(mutex);
    const auto found = ids.find(uri);
    if (found != ids.end())
        return found->second;
    uris.emplace_back(uri);
    return ids[uri] = (LV2_URID) uris.size();
}

const char* UridMap::unmap(LV2_URID id)
{
    const std::lock_guard<std::mutex> lock(mutex);
    return id >= 1 && id <= uris.size() ? uris[id - 1].c_str() : nullptr;
}

//==============================================================================
bool MessageRing::push(uint32_t size, const void* data)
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

bool MessageRing::pop(std::vector<char>& message)
{
    const size_t r = readIndex.load(std::memory_order_relaxed);
    if (writeIndex.load(std::memory_order_acquire) == r)
        return false;
    uint32_t size = 0;
    copyOut(r, &size, sizeof size);
    message.resize(size);
    copyOut(r + sizeof size, message.data(), size);
    readIndex.store(r + sizeof size + size, std::memory_order_release);
    return true;
}

void MessageRing::copyIn(size_t at, const void* data, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        bytes[(at + i) % capacity] = static_cast<const char*>(data)[i];
}

void MessageRing::copyOut(size_t at, void* data, size_t size) const
{
    for (size_t i = 0; i < size; ++i)
        static_cast<char*>(data)[i] = bytes[(at + i) % capacity];
}

//==============================================================================
Worker::~Worker()
{
    if (! thread.joinable())
        return;
    stopping = true;
    sem_post(&wake);
    thread.join();
    sem_destroy(&wake);
}

void Worker::start(LV2_Handle pluginHandle, const LV2_Worker_Interface* workerInterface)
{
    handle = pluginHandle;
    interface = workerInterface;
    sem_init(&wake, 0, 0);
    thread = std::thread([this]
                         { run(); });
}

void Worker::deliverResponses()
{
    if (interface == nullptr)
        return;
    while (responses.pop(response))
        interface->work_response(handle, (uint32_t) response.size(), response.data());
    if (interface->end_run != nullptr)
        interface->end_run(handle);
}

LV2_Worker_Status Worker::scheduleWork(LV2_Worker_Schedule_Handle self, uint32_t size, const void* data)
{
    auto& worker = *static_cast<Worker*>(self);
    if (! worker.requests.push(size, data))
        return LV2_WORKER_ERR_NO_SPACE;
    sem_post(&worker.wake); // wait-free, so the audio thread may call it
    return LV2_WORKER_SUCCESS;
}

LV2_Worker_Status Worker::respond(LV2_Worker_Respond_Handle self, uint32_t size, const void* data)
{
    return static_cast<Worker*>(self)->responses.push(size, data) ? LV2_WORKER_SUCCESS : LV2_WORKER_ERR_NO_SPACE;
}

void Worker::run()
{
    pthread_setname_np(pthread_self(), Plugin::workerThreadName);
    std::vector<char> request(MessageRing::capacity);
    while (true)
    {
        sem_wait(&wake);
        if (stopping)
            return;
        while (requests.pop(request))
            interface->work(handle, respond, this, (uint32_t) request.size(), request.data());
    }
}

//==============================================================================
namespace
{
char* samePath(LV2_State_Map_Path_Handle, const char* path)
{
    return strdup(path);
}

void freePath(LV2_State_Free_Path_Handle, char* path)
{
    std::free(path);
}
} // namespace

Plugin::Plugin(double sampleRate, int blockSize)
    : rate(sampleRate),
      block(blockSize),
      mapPathFeature { nullptr, samePath, samePath },
      freePathFeature { nullptr, freePath },
      blockLength(blockSize),
      rateOption((float) sampleRate)
{
    for (int c = 0; c < 2; ++c)
    {
        audioIn[c].assign((size_t) block, 0.0f);
        audioOut[c].assign((size_t) block, 0.0f);
    }
}

Plugin::~Plugin()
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

LilvNode* Plugin::keep(LilvNode* node)
{
    nodes.push_back(node);
    return node;
}

bool Plugin::open(const std::string& pluginUri)
{
    uri = pluginUri;
    world = lilv_world_new();
    lilv_world_load_all(world);
    plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), keep(lilv_new_uri(world, uri.c_str())));
    if (plugin == nullptr)
    {
        const char* path = std::getenv("LV2_PATH");
        std::fprintf(stderr, "no LV2 plug-in %s in LV2_PATH=%s\n", uri.c_str(), path != nullptr ? path : "");
        return false;
    }

    sequenceType = urids.map(LV2_ATOM__Sequence);
    chunkType = urids.map(LV2_ATOM__Chunk);
    const LV2_URID intType = urids.map(LV2_ATOM__Int), floatType = urids.map(LV2_ATOM__Float);
    const auto option = [&](const char* key, uint32_t size, LV2_URID type, const void* value)
    { return LV2_Options_Option { LV2_OPTIONS_INSTANCE, 0, urids.map(key), size, type, value }; };
    options = { option(LV2_BUF_SIZE__minBlockLength, sizeof(int32_t), intType, &blockLength),
                option(LV2_BUF_SIZE__maxBlockLength, sizeof(int32_t), intType, &blockLength),
                option(LV2_BUF_SIZE__nominalBlockLength, sizeof(int32_t), intType, &blockLength),
                option(LV2_BUF_SIZE__sequenceSize, sizeof(int32_t), intType, &sequenceSize),
                option(LV2_PARAMETERS__sampleRate, sizeof(float), floatType, &rateOption),
                LV2_Options_Option { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr } };

    const bool wantsWorker = lilv_plugin_has_extension_data(plugin, keep(lilv_new_uri(world, LV2_WORKER__interface)));
    features = { { LV2_URID__map, &urids.mapFeature },
                 { LV2_URID__unmap, &urids.unmapFeature },
                 { LV2_OPTIONS__options, options.data() },
                 { LV2_BUF_SIZE__boundedBlockLength, nullptr },
                 { LV2_STATE__mapPath, &mapPathFeature },
                 { LV2_STATE__freePath, &freePathFeature } };
    if (wantsWorker)
        features.push_back({ LV2_WORKER__schedule, &worker->scheduleFeature });
    for (auto& feature : features)
        featureList.push_back(&feature);
    featureList.push_back(nullptr);

    const auto threadsBefore = threadSnapshot();
    instance = lilv_plugin_instantiate(plugin, rate, featureList.data());
    for (const auto& [id, thread] : threadSnapshot())
        if (threadsBefore.count(id) == 0)
            startedThreads.push_back(id); // ascending: the snapshot is ordered by id
    if (instance == nullptr)
    {
        std::fprintf(stderr, "%s did not instantiate\n", uri.c_str());
        return false;
    }
    if (wantsWorker)
        worker->start(lilv_instance_get_handle(instance),
                      static_cast<const LV2_Worker_Interface*>(lilv_instance_get_extension_data(instance, LV2_WORKER__interface)));
    return connectPorts();
}

bool Plugin::connectPorts()
{
    const uint32_t count = lilv_plugin_get_num_ports(plugin);
    controls.assign(count, 0.0f);
    const LilvNode* audioClass = keep(lilv_new_uri(world, LV2_CORE__AudioPort));
    const LilvNode* controlClass = keep(lilv_new_uri(world, LV2_CORE__ControlPort));
    const LilvNode* atomClass = keep(lilv_new_uri(world, LV2_ATOM__AtomPort));
    const LilvNode* inputClass = keep(lilv_new_uri(world, LV2_CORE__InputPort));
    int audioInputs = 0, audioOutputs = 0;
    for (uint32_t i = 0; i < count; ++i)
    {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, i);
        const bool input = lilv_port_is_a(plugin, port, inputClass);
        if (lilv_port_is_a(plugin, port, audioClass))
        {
            int& used = input ? audioInputs : audioOutputs;
            if (used == 2)
            {
                std::fprintf(stderr, "%s has more than two audio %s\n", uri.c_str(), input ? "inputs" : "outputs");
                return false;
            }
            lilv_instance_connect_port(instance, i, (input ? audioIn : audioOut)[used++].data());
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
            if (input && inputSequence != nullptr)
            {
                std::fprintf(stderr, "%s has more than one atom input\n", uri.c_str());
                return false;
            }
            if (input)
                inputSequence = sequence;
            else
                outputSequences.push_back(sequence);
            lilv_instance_connect_port(instance, i, sequence);
        }
        else
            lilv_instance_connect_port(instance, i, nullptr);
    }
    if (audioInputs != 2 || audioOutputs != 2 || inputSequence == nullptr)
    {
        std::fprintf(stderr, "%s is not a stereo plug-in with an atom input\n", uri.c_str());
        return false;
    }
    lv2_atom_forge_init(&forge, &urids.mapFeature);
    clearInputSequence();
    return true;
}

bool Plugin::setControl(const std::string& symbol, float value)
{
    const auto found = controlsBySymbol.find(symbol);
    if (found == controlsBySymbol.end())
        return false;
    controls[found->second] = value;
    return true;
}

float Plugin::control(const std::string& symbol) const
{
    const auto found = controlsBySymbol.find(symbol);
    return found == controlsBySymbol.end() ? NAN : controls[found->second];
}

void Plugin::activate()
{
    lilv_instance_activate(instance);
}

void Plugin::beginPatchSet(const std::string& property)
{
    lv2_atom_forge_set_buffer(&forge, reinterpret_cast<uint8_t*>(inputSequence), atomBufferBytes);
    lv2_atom_forge_sequence_head(&forge, &sequenceFrame, 0);
    lv2_atom_forge_frame_time(&forge, 0);
    lv2_atom_forge_object(&forge, &objectFrame, 0, urids.map(LV2_PATCH__Set));
    lv2_atom_forge_key(&forge, urids.map(LV2_PATCH__property));
    lv2_atom_forge_urid(&forge, urids.map(property.c_str()));
    lv2_atom_forge_key(&forge, urids.map(LV2_PATCH__value));
}

void Plugin::endPatchSet()
{
    lv2_atom_forge_pop(&forge, &objectFrame);
    lv2_atom_forge_pop(&forge, &sequenceFrame);
    messageQueued = true;
}

void Plugin::queuePatchSet(const std::string& property, float value)
{
    beginPatchSet(property);
    lv2_atom_forge_float(&forge, value);
    endPatchSet();
}

void Plugin::queuePatchSetPath(const std::string& property, const std::string& path)
{
    beginPatchSet(property);
    lv2_atom_forge_path(&forge, path.c_str(), (uint32_t) path.size());
    endPatchSet();
}

void Plugin::clearInputSequence()
{
    inputSequence->atom.size = sizeof(LV2_Atom_Sequence_Body);
    inputSequence->atom.type = sequenceType;
    inputSequence->body.unit = 0;
    inputSequence->body.pad = 0;
}

void Plugin::run(const float* left, const float* right)
{
    std::copy(left, left + block, audioIn[0].data());
    std::copy(right, right + block, audioIn[1].data());
    if (! messageQueued)
        clearInputSequence();
    messageQueued = false;
    for (auto* sequence : outputSequences)
    {
        sequence->atom.size = (uint32_t) (atomBufferBytes - sizeof(LV2_Atom));
        sequence->atom.type = chunkType;
    }
    lilv_instance_run(instance, (uint32_t) block);
    worker->deliverResponses();
}
} // namespace bench::lv2
