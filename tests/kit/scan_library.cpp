#include "kit/scan_library.h"

#include <algorithm>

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

uint16_t startPage(const ScanLibrary& library, SCANLIBParam& param) {
    if (uint16_t s = library.run(kSetToStartSCANLIB, param); s != STATUS_GOOD)
        return s;
    if (uint16_t s = library.run(kShadingWaitSCANLIB, param); s != STATUS_GOOD)
        return s;
    uint16_t s = STATUS_TRANSFERNOTREADY;
    for (int polls = 0; s == STATUS_TRANSFERNOTREADY && polls < 3000; ++polls)
        s = library.run(kTransferReadySCANLIB, param);
    return s;
}

uint16_t readPage(const ScanLibrary& library, SCANLIBParam& param, uint32_t lines,
                  std::vector<uint8_t>& image) {
    image.assign(static_cast<size_t>(param.fRowbytes) * param.fTotalLines, 0xA5);
    while (param.fActualTransferCount < param.fTotalLines) {
        const uint32_t left = param.fTotalLines - param.fActualTransferCount;
        const uint32_t n = lines == 0 ? left : std::min(lines, left);
        param.fDataBuffer =
            image.data() + static_cast<size_t>(param.fActualTransferCount) * param.fRowbytes;
        param.fTransferSize = n * param.fRowbytes;
        if (uint16_t s = library.run(kReadDataSCANLIB, param); s != STATUS_GOOD)
            return s;
    }
    return STATUS_GOOD;
}

}  // namespace kvarn::test
