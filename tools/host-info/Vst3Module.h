// Opens a VST3 bundle the way a host's scanner does: loads the module inside it (a
// shared library on Linux, a DLL on Windows), calls its entry point and hands out its
// class factory. Header only, so both the host-info printer and the hosted tests use
// it without sharing objects.
#pragma once

#include <pluginterfaces/base/ipluginbase.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <string>

namespace tinderhall::vst3
{
// The folder a bundle keeps its binary in, by the platform and architecture we run on.
inline const char* bundleArchitectureFolder()
{
#if defined(_WIN32) && defined(__x86_64__)
    return "x86_64-win";
#elif defined(_WIN32) && defined(__aarch64__)
    return "arm64-win";
#elif defined(_WIN32)
    return "x86-win";
#elif defined(__x86_64__)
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

inline bool isSeparator(char c)
{
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

// "<dir>/Name.vst3" holds its module at "<dir>/Name.vst3/Contents/<arch>-linux/Name.so"
// on Linux and at "<dir>\Name.vst3\Contents\x86_64-win\Name.vst3" on Windows.
inline std::string moduleBinaryPath(std::string bundle)
{
    while (bundle.size() > 1 && isSeparator(bundle.back()))
        bundle.pop_back();
#ifdef _WIN32
    const auto slash = bundle.find_last_of("/\\");
#else
    const auto slash = bundle.find_last_of('/');
#endif
    auto name = slash == std::string::npos ? bundle : bundle.substr(slash + 1);
    const std::string extension = ".vst3";
    if (name.size() > extension.size() && name.compare(name.size() - extension.size(), extension.size(), extension) == 0)
        name.resize(name.size() - extension.size());
#ifdef _WIN32
    return bundle + "\\Contents\\" + bundleArchitectureFolder() + "\\" + name + ".vst3";
#else
    return bundle + "/Contents/" + bundleArchitectureFolder() + "/" + name + ".so";
#endif
}

class Module
{
public:
    explicit Module(const std::string& bundle) : binary(moduleBinaryPath(bundle))
    {
        if (! load())
            return;

            // Modules may export an entry point (ModuleEntry on Linux, InitDll on Windows);
            // when they do, it must succeed first.
#ifdef _WIN32
        if (auto entry = reinterpret_cast<bool (*)()>(symbol("InitDll")))
        {
            if (! entry())
            {
                problem = "InitDll failed in " + binary;
                return;
            }
            entered = true;
        }
#else
        if (auto entry = reinterpret_cast<bool (*)(void*)>(symbol("ModuleEntry")))
        {
            if (! entry(handle))
            {
                problem = "ModuleEntry failed in " + binary;
                return;
            }
            entered = true;
        }
#endif

        auto getFactory = reinterpret_cast<Steinberg::IPluginFactory* (*) ()>(symbol("GetPluginFactory"));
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
#ifdef _WIN32
        if (entered)
            if (auto exit = reinterpret_cast<bool (*)()>(symbol("ExitDll")))
                exit();
        if (handle != nullptr)
            FreeLibrary(handle);
#else
        if (entered)
            if (auto exit = reinterpret_cast<bool (*)()>(symbol("ModuleExit")))
                exit();
        if (handle != nullptr)
            dlclose(handle);
#endif
    }

    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // The factory stays valid as long as this module; callers do not release it.
    Steinberg::IPluginFactory* factory() const { return classFactory; }
    const std::string& error() const { return problem; }
    const std::string& binaryPath() const { return binary; }

private:
#ifdef _WIN32
    bool load()
    {
        // The path as the system's wide-character call wants it (arguments arrive in
        // the ANSI code page).
        const int length = MultiByteToWideChar(CP_ACP, 0, binary.c_str(), -1, nullptr, 0);
        std::wstring wide(size_t(length > 0 ? length : 1), L'\0');
        MultiByteToWideChar(CP_ACP, 0, binary.c_str(), -1, wide.data(), length);
        handle = LoadLibraryW(wide.c_str());
        if (handle == nullptr)
            problem = "LoadLibraryW failed with error " + std::to_string(GetLastError()) + " for " + binary;
        return handle != nullptr;
    }

    void* symbol(const char* name) const { return reinterpret_cast<void*>(GetProcAddress(handle, name)); }

    HMODULE handle = nullptr;
#else
    bool load()
    {
        handle = dlopen(binary.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
            problem = dlerror();
        return handle != nullptr;
    }

    void* symbol(const char* name) const { return dlsym(handle, name); }

    void* handle = nullptr;
#endif

    std::string binary;
    bool entered = false;
    Steinberg::IPluginFactory* classFactory = nullptr;
    std::string problem;
};
} // namespace tinderhall::vst3
