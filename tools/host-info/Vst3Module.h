// Opens a Linux VST3 bundle the way a host's scanner does: loads the shared library
// inside it, calls its entry point and hands out its class factory. Header only, so
// both the host-info printer and the hosted tests use it without sharing objects.
#pragma once

#include <pluginterfaces/base/ipluginbase.h>

#include <dlfcn.h>

#include <string>

namespace tinderhall::vst3
{
// The folder a bundle keeps its Linux binary in, by the architecture we run on.
inline const char* bundleArchitectureFolder()
{
#if defined(__x86_64__)
    return "x86_64-linux";
#elif defined(__aarch64__)
    return "aarch64-linux";
#elif defined(__i386__)
    return "i386-linux";
#elif defined(__arm__)
    return "armv7l-linux";
#else
#error "no VST3 bundle folder known for this architecture"
#endif
}

// "<dir>/Name.vst3" holds its library at "<dir>/Name.vst3/Contents/<arch>-linux/Name.so".
inline std::string moduleBinaryPath(std::string bundle)
{
    while (bundle.size() > 1 && bundle.back() == '/')
        bundle.pop_back();
    const auto slash = bundle.find_last_of('/');
    auto name = slash == std::string::npos ? bundle : bundle.substr(slash + 1);
    const std::string extension = ".vst3";
    if (name.size() > extension.size() && name.compare(name.size() - extension.size(), extension.size(), extension) == 0)
        name.resize(name.size() - extension.size());
    return bundle + "/Contents/" + bundleArchitectureFolder() + "/" + name + ".so";
}

class Module
{
public:
    explicit Module(const std::string& bundle) : binary(moduleBinaryPath(bundle))
    {
        handle = dlopen(binary.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
        {
            problem = dlerror();
            return;
        }

        // Linux modules may export an entry point; when they do, it must succeed first.
        if (auto entry = reinterpret_cast<bool (*)(void*)>(dlsym(handle, "ModuleEntry")))
        {
            if (! entry(handle))
            {
                problem = "ModuleEntry failed in " + binary;
                return;
            }
            entered = true;
        }

        auto getFactory = reinterpret_cast<Steinberg::IPluginFactory* (*) ()>(dlsym(handle, "GetPluginFactory"));
        if (getFactory == nullptr)
        {
            problem = "no GetPluginFactory in " + binary;
            return;
        }
        classFactory = getFactory();
        if (classFactory == nullptr)
            problem = "GetPluginFactory returned nothing in " + binary;
    }

    ~Module()
    {
        if (classFactory != nullptr)
            classFactory->release();
        if (entered)
            if (auto exit = reinterpret_cast<bool (*)()>(dlsym(handle, "ModuleExit")))
                exit();
        if (handle != nullptr)
            dlclose(handle);
    }

    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // The factory stays valid as long as this module; callers do not release it.
    Steinberg::IPluginFactory* factory() const { return classFactory; }
    const std::string& error() const { return problem; }
    const std::string& binaryPath() const { return binary; }

private:
    std::string binary;
    void* handle = nullptr;
    bool entered = false;
    Steinberg::IPluginFactory* classFactory = nullptr;
    std::string problem;
};
} // namespace tinderhall::vst3
