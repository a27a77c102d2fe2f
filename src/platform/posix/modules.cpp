// Modules. An HMODULE is the dynamic loader's handle of the object; only handles this layer
// handed out are accepted. Module file names are given in Windows form.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/posix/errors.h"
#include "platform/posix/paths.h"

namespace plat::posix {

namespace {

constexpr const char* kLibraryFileName = "KvarnScan.so";

// The count covers only references taken through this table, not those the loader holds for other
// reasons. An entry with zero refs is a module that was looked up without taking a reference: it
// can be queried but not freed.
struct ModuleEntry {
    std::string path;   // native, absolute
    unsigned refs = 0;  // references taken through this layer
};

class ModuleTable {
  public:
    // Adding a handle again reuses its entry and refreshes the path. The loader returns the same
    // handle for the same object, so two loads give one entry with refs at 2.
    HMODULE add(void* handle, std::string path, bool counted) {
        std::lock_guard<std::mutex> hold(mutex_);
        ModuleEntry& entry = modules_[handle];
        entry.path = std::move(path);
        if (counted)
            ++entry.refs;
        return static_cast<HMODULE>(handle);
    }
    // Drops one counted reference; false when the module holds none from this layer.
    bool release(HMODULE module) {
        std::lock_guard<std::mutex> hold(mutex_);
        auto it = modules_.find(module);
        if (it == modules_.end() || it->second.refs == 0)
            return false;
        // The entry goes with its last counted reference, after which the handle is refused by
        // contains() and path() until it is added again.
        if (--it->second.refs == 0)
            modules_.erase(it);
        return true;
    }
    bool contains(HMODULE module) {
        std::lock_guard<std::mutex> hold(mutex_);
        return modules_.count(module) != 0;
    }
    bool path(HMODULE module, std::string* result) {
        std::lock_guard<std::mutex> hold(mutex_);
        auto it = modules_.find(module);
        if (it == modules_.end())
            return false;
        *result = it->second.path;
        return true;
    }

  private:
    std::mutex mutex_;
    std::unordered_map<void*, ModuleEntry> modules_;
};

// Allocated once and not destroyed, so module calls made while the process exits still find the
// table.
ModuleTable& modules() {
    static auto* table = new ModuleTable;
    return *table;
}

bool endsWithDll(const std::string& name) {
    if (name.size() < 4)
        return false;
    const char* tail = name.c_str() + name.size() - 4;
    return strcasecmp(tail, ".dll") == 0;
}

// The shared object a Windows module name stands for.
std::string sharedObjectPath(const char* windowsName) {
    // Converts separators and drive before swapping the ending: "lib\Foo.DLL" becomes
    // "lib/Foo.so". A result without any slash is left to dlopen's own search order.
    std::string path = toNativePath(windowsName);
    if (endsWithDll(path))
        path.replace(path.size() - 4, 4, ".so");
    return path;
}

std::string executablePath() {
    char buffer[4096];
    // readlink does not terminate its result, so the string is built from the returned length. A
    // failure gives an empty path.
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

std::string absolutePath(std::string path) {
    // An empty path stays empty instead of turning into the current folder.
    if (path.empty() || path[0] == '/')
        return path;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd))
        return path;
    // Strips repeated "./" prefixes, so "././lib/x.so" in "/opt" becomes "/opt/lib/x.so". Other
    // dot segments are kept as they are.
    while (path.rfind("./", 0) == 0)
        path.erase(0, 2);
    return std::string(cwd) + "/" + path;
}

// The file of a loaded object; the executable for the main program's entry.
std::string objectPath(const char* loaderName) {
    if (loaderName == nullptr || *loaderName == '\0')
        return executablePath();
    return absolutePath(loaderName);
}

// Reads the name from the loader's link map, so the handle must still be open. An empty result
// means the loader gave no map.
std::string loadedPath(void* handle) {
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr)
        return {};
    return objectPath(map->l_name);
}

// Windows' rule for a name that does not fit: cut, terminate, return the size.
DWORD copyCut(const std::string& text, LPSTR buffer, DWORD size) {
    // No room even for a terminator, so nothing is written and zero is returned.
    if (buffer == nullptr || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // Strictly less, to leave room for the terminator. With size 5, "abcd" fits and returns 4,
    // while "abcde" is cut to "abcd" and returns 5 with the error set.
    if (text.size() < size) {
        std::memcpy(buffer, text.c_str(), text.size() + 1);
        return static_cast<DWORD>(text.size());
    }
    std::memcpy(buffer, text.data(), size - 1);
    buffer[size - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
}

BOOL moduleFromAddress(DWORD flags, const void* address, HMODULE* module) {
    Dl_info info{};
    link_map* map = nullptr;
    // dladdr1 finds the object containing the address and also yields its link map, whose name is
    // needed to obtain a real dlopen handle.
    if (dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || !map) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    // The loader gives the main program an empty name, and dlopen(nullptr) is how its handle is
    // obtained. Other objects use RTLD_NOLOAD, which returns a handle only if the object is
    // already loaded.
    bool mainProgram = map->l_name == nullptr || map->l_name[0] == '\0';
    void* handle =
        mainProgram ? dlopen(nullptr, RTLD_NOW) : dlopen(map->l_name, RTLD_NOW | RTLD_NOLOAD);
    if (!handle) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    // dlopen took a loader reference even though nothing new was loaded. Without the
    // UNCHANGED_REFCOUNT flag it passes to the caller and is counted; with the flag it is given
    // back at once and the entry's count stays as it was.
    bool counted = !(flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT);
    if (!counted)
        dlclose(handle);
    *module = modules().add(handle, objectPath(map->l_name), counted);
    return TRUE;
}

BOOL moduleFromName(DWORD flags, LPCSTR name, HMODULE* module) {
    // A lookup by name must not load anything, hence RTLD_NOLOAD; a null name means the main
    // program.
    void* handle = name ? dlopen(sharedObjectPath(name).c_str(), RTLD_NOW | RTLD_NOLOAD)
                        : dlopen(nullptr, RTLD_NOW);
    if (!handle) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    // Read before the possible dlclose below, because the query needs a handle that is still held.
    std::string path = loadedPath(handle);
    bool counted = !(flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT);
    if (!counted)
        dlclose(handle);
    *module = modules().add(handle, path, counted);
    return TRUE;
}

// KvarnScan.so, or a versioned name of it (KvarnScan.so.0, as the loader names the library that
// a program linked by its SONAME).
bool isLibraryFile(const char* name) {
    const size_t length = std::strlen(kLibraryFileName);
    if (std::strncmp(name, kLibraryFileName, length) != 0)
        return false;
    // What follows the base name decides: nothing or ".0.1" is accepted, while a lone ".", ".bak"
    // or "x" is refused.
    const char* version = name + length;
    if (*version == '\0')
        return true;
    if (*version != '.' || version[1] == '\0')
        return false;
    return std::strspn(version, ".0123456789") == std::strlen(version);
}

// Callback for dl_iterate_phdr, run for each loaded object. Returning 0 continues the walk;
// returning 1 ends it and becomes the walk's own result, which systemFolder tests.
int findLibraryFolder(dl_phdr_info* info, size_t, void* result) {
    const char* name = info->dlpi_name;
    if (name == nullptr)
        return 0;
    const char* slash = std::strrchr(name, '/');
    if (!isLibraryFile(slash ? slash + 1 : name))
        return 0;
    *static_cast<std::string*>(result) = parentFolder(absolutePath(name));
    return 1;
}

// Where the modules of the driver live: $KVARN_SYSTEM_DIR, else the folder of the loaded
// library, else the folder of this platform library.
std::string systemFolder() {
    if (const char* folder = std::getenv("KVARN_SYSTEM_DIR"); folder && *folder)
        return folder;
    std::string folder;
    if (dl_iterate_phdr(findLibraryFolder, &folder) != 0 && !folder.empty())
        return folder;
    Dl_info info{};
    // Looks up the address of this very function, which identifies the object that contains this
    // code.
    if (dladdr(reinterpret_cast<void*>(&systemFolder), &info) && info.dli_fname) {
        return parentFolder(absolutePath(info.dli_fname));
    }
    return "/";
}

std::string withoutTrailingSeparators(std::string folder) {
    // Stops at one character, so the root folder "/" survives.
    while (folder.size() > 1 && (folder.back() == '\\' || folder.back() == '/'))
        folder.pop_back();
    return folder;
}

}  // namespace

}  // namespace plat::posix

namespace plat {

using posix::modules;

HMODULE LoadLibraryA(LPCSTR fileName) {
    if (fileName == nullptr || *fileName == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // RTLD_NOW makes unresolved symbols fail here rather than at a later call, and RTLD_LOCAL
    // keeps the module's symbols from resolving references in other objects.
    void* handle = dlopen(posix::sharedObjectPath(fileName).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // Each successful load holds one loader reference and adds one to the entry, so it needs its
    // own FreeLibrary.
    return modules().add(handle, posix::loadedPath(handle), true);
}

BOOL FreeLibrary(HMODULE module) {
    // The table decides first, so dlclose is reached only when a counted reference was there to
    // give up. It runs after the table lock is released, since unloading can run the module's own
    // destructors.
    if (!modules().release(module)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    dlclose(module);
    return TRUE;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
    // Unknown handles are refused before dlsym sees them.
    if (!modules().contains(module)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Values below 64 Ki are export ordinals, which shared objects do not have.
    if (reinterpret_cast<uintptr_t>(name) < 0x10000) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    void* symbol = dlsym(module, name);
    if (!symbol) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) {
    std::string path;
    // A null module stands for the executable, which needs no table entry.
    if (module == nullptr) {
        path = posix::executablePath();
    } else if (!modules().path(module, &path)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    return posix::copyCut(posix::toWindowsPath(path), fileName, size);
}

BOOL GetModuleHandleExA(DWORD flags, LPCSTR moduleNameOrAddress, HMODULE* module) {
    if (module == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *module = nullptr;
    // With this flag the second argument is an address inside a module and is not read as text.
    // The output was cleared first, so a failed lookup leaves it null.
    if (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
        return posix::moduleFromAddress(flags, moduleNameOrAddress, module);
    }
    return posix::moduleFromName(flags, moduleNameOrAddress, module);
}

// Windows' rule: the length without terminator when it fits, else the size needed with it.
unsigned GetSystemDirectoryA(LPSTR buffer, unsigned size) {
    std::string folder =
        posix::toWindowsPath(posix::withoutTrailingSeparators(posix::systemFolder()));
    // A 10-character folder needs a size of at least 11; with less, or with no buffer, 11 is
    // returned and nothing is written.
    if (buffer == nullptr || folder.size() >= size)
        return static_cast<unsigned>(folder.size() + 1);
    std::memcpy(buffer, folder.c_str(), folder.size() + 1);
    return static_cast<unsigned>(folder.size());
}

}  // namespace plat
