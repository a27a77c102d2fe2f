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
    module_ = plat::LoadLibraryA(path.c_str());
    EXPECT_NE(module_, nullptr) << "cannot load " << path;
    if (!module_)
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
    if (module_)
        plat::FreeLibrary(module_);
    module_ = nullptr;
    TarskSCANLIB = nullptr;
    openDevice = nullptr;
    closeDevice = nullptr;
    waitOnDevice = nullptr;
}

void* ScanLibrary::symbol(const char* name) const {
    return module_ ? reinterpret_cast<void*>(plat::GetProcAddress(module_, name)) : nullptr;
}

}  // namespace kvarn::test
