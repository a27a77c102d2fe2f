#include "kit/scan_library.h"

#include <gtest/gtest.h>

#include <chrono>

#include "kvarn/client/page_reader.h"
#include "platform/platform.h"

namespace kvarn::test {

namespace {

constexpr uint32_t kReadyPolls = 3000;

}  // namespace

std::string binaryFolder() {
    char path[MAX_PATH] = {};
    plat::GetModuleFileNameA(nullptr, path, sizeof path);
    std::string folder(path);
    size_t slash = folder.find_last_of('\\');
    return slash == std::string::npos ? std::string(".") : folder.substr(0, slash);
}

ScanLibrary::ScanLibrary(const std::string& name) {
    std::string error;
    m_library = client::Library::load(client::programFolder() + "/" + name, error);
    EXPECT_NE(m_library, nullptr) << error;
    if (!m_library)
        return;
    const client::LibraryCalls& calls = m_library->calls();
    TarskSCANLIB = calls.tarskScanlib;
    openDevice = calls.openDevice;
    closeDevice = calls.closeDevice;
    waitOnDevice = calls.waitOnDevice;
}

ScanLibrary::~ScanLibrary() {
    unload();
}

void ScanLibrary::unload() {
    m_library.reset();
    TarskSCANLIB = nullptr;
    openDevice = nullptr;
    closeDevice = nullptr;
    waitOnDevice = nullptr;
}

void* ScanLibrary::symbol(const char* name) const {
    return m_library ? m_library->symbol(name) : nullptr;
}

uint16_t startPage(const ScanLibrary& library, SCANLIBParam& param) {
    client::ReaderOptions options;
    options.maxReadyPolls = kReadyPolls;
    options.readyPoll = std::chrono::milliseconds(0);
    options.readyTimeout = std::chrono::hours(1);
    client::PageReader reader(library.library(), param, options);
    std::string error;
    reader.start(error);
    return param.status;
}

uint16_t readPage(const ScanLibrary& library, SCANLIBParam& param, uint32_t lines,
                  std::vector<uint8_t>& image) {
    image.assign(static_cast<size_t>(param.fRowbytes) * param.fTotalLines, 0xA5);
    client::PageReader reader(library.library(), param);
    reader.adopt();
    while (!reader.done()) {
        const size_t at = size_t{reader.linesRead()} * reader.rowBytes();
        uint32_t got = 0;
        std::string error;
        if (!reader.read(image.data() + at, image.size() - at, lines, got, error))
            return param.status;
    }
    return STATUS_GOOD;
}

}  // namespace kvarn::test
