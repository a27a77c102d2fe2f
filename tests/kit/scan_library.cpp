#include "kit/scan_library.h"

#include <gtest/gtest.h>

namespace kvarn::test {

std::string binaryFolder() {
    char path[MAX_PATH] = {};
    plat::GetModuleFileNameA(nullptr, path, sizeof path);
    std::string folder(path);
    size_t slash = folder.find_last_of('\\');
    return slash == std::string::npos ? std::string(".") : folder.substr(0, slash);
}

ScanLibrary::ScanLibrary(const std::string& name) {
    const std::string path = binaryFolder() + "\\" + name;
    m_module = plat::LoadLibraryA(path.c_str());
    EXPECT_NE(m_module, nullptr) << "cannot load " << path;
    if (!m_module)
        return;
    TarskSCANLIB = reinterpret_cast<decltype(TarskSCANLIB)>(symbol("TarskSCANLIB"));
    openDevice = reinterpret_cast<decltype(openDevice)>(symbol("openDevice"));
    closeDevice = reinterpret_cast<decltype(closeDevice)>(symbol("closeDevice"));
    waitOnDevice = reinterpret_cast<decltype(waitOnDevice)>(symbol("waitOnDevice"));
    EXPECT_TRUE(TarskSCANLIB && openDevice && closeDevice && waitOnDevice);
}

ScanLibrary::~ScanLibrary() {
    unload();
}

void ScanLibrary::unload() {
    if (m_module)
        plat::FreeLibrary(m_module);
    m_module = nullptr;
    TarskSCANLIB = nullptr;
    openDevice = nullptr;
    closeDevice = nullptr;
    waitOnDevice = nullptr;
}

void* ScanLibrary::symbol(const char* name) const {
    return m_module ? reinterpret_cast<void*>(plat::GetProcAddress(m_module, name)) : nullptr;
}

}  // namespace kvarn::test
