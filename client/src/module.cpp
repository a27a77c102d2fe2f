#include "module.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace kvarn::client::detail {

std::string nativeModulePath(const std::string& path) {
#ifdef _WIN32
    return path;
#else
    constexpr const char* kDll = ".dll";
    if (path.size() >= 4 && path.compare(path.size() - 4, 4, kDll) == 0)
        return path.substr(0, path.size() - 4) + ".so";
    return path;
#endif
}

void* openModule(const std::string& path, std::string& error) {
    const std::string native = nativeModulePath(path);
#ifdef _WIN32
    void* module = reinterpret_cast<void*>(LoadLibraryA(native.c_str()));
    if (!module)
        error = "cannot load " + native + " (error " + std::to_string(GetLastError()) + ")";
#else
    void* module = dlopen(native.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* why = dlerror();
        error = "cannot load " + native + (why ? std::string(": ") + why : std::string());
    }
#endif
    return module;
}

void closeModule(void* module) {
    if (!module)
        return;
#ifdef _WIN32
    FreeLibrary(static_cast<HMODULE>(module));
#else
    dlclose(module);
#endif
}

void* moduleSymbol(void* module, const char* name) {
    if (!module || !name)
        return nullptr;
#ifdef _WIN32
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
#else
    return dlsym(module, name);
#endif
}

std::string folderSeparator() {
#ifdef _WIN32
    return "\\";
#else
    return "/";
#endif
}

}  // namespace kvarn::client::detail
