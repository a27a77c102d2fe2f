#include "kvarn/client/library.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "module.h"

namespace kvarn::client {

using detail::resolve;

std::unique_ptr<Library> Library::load(const std::string& path, std::string& error) {
    void* module = detail::openModule(path, error);
    if (!module)
        return nullptr;
    std::unique_ptr<Library> library(new Library);
    library->m_module = module;
    LibraryCalls& c = library->m_calls;
    if (!resolve(module, "TarskSCANLIB", c.tarskScanlib) ||
        !resolve(module, "openDevice", c.openDevice) ||
        !resolve(module, "closeDevice", c.closeDevice) ||
        !resolve(module, "waitOnDevice", c.waitOnDevice)) {
        error = path + " lacks the scan library's exports";
        return nullptr;
    }
    return library;
}

std::unique_ptr<Library> Library::linked(const LibraryCalls& calls) {
    std::unique_ptr<Library> library(new Library);
    library->m_calls = calls;
    return library;
}

Library::~Library() {
    unload();
}

uint16_t Library::run(short command, SCANLIBParam& param) const {
    m_calls.tarskScanlib(command, &param);
    return param.status;
}

void* Library::symbol(const char* name) const {
    return detail::moduleSymbol(m_module, name);
}

void Library::unload() {
    detail::closeModule(m_module);
    if (m_module)
        m_calls = LibraryCalls{};
    m_module = nullptr;
}

std::string libraryFileIn(const std::string& folder) {
#ifdef _WIN32
    return folder + "\\KvarnScan.dll";
#else
    return folder + "/KvarnScan.so";
#endif
}

std::string programFolder() {
#ifdef _WIN32
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path);
    const size_t slash = folder.find_last_of("\\/");
#else
    char buffer[4096];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    std::string folder(buffer, length > 0 ? static_cast<size_t>(length) : 0);
    const size_t slash = folder.find_last_of('/');
#endif
    return slash == std::string::npos ? std::string(".") : folder.substr(0, slash);
}

}  // namespace kvarn::client
