#include "reliability/scan_rig.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h.
#include <psapi.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "diag/log.h"
#include "kit/rotation_model.h"
#include "kit/scan_library.h"
#include "platform/diagnostics.h"
#include "platform/platform.h"

namespace kvarn::reliability {

namespace {

constexpr const char* kDevicePath = "\\\\.\\KvarnScanner0";
constexpr const char* kDefaultProfile = "duplex";
// Enough sheets in the feeder for every page a run scans.
constexpr uint32_t kFeederSheets = 1000000;
constexpr int kMaxReadyPolls = 5000;

#ifdef _WIN32

// The process's handles: the platform layer's calls are Windows' own there.
size_t handleCount() {
    DWORD count = 0;
    return GetProcessHandleCount(GetCurrentProcess(), &count) ? count : 0;
}

size_t threadCount() {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0;
    size_t count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        count += entry.th32OwnerProcessID == GetCurrentProcessId() ? 1u : 0u;
    CloseHandle(snapshot);
    return count;
}

size_t residentKiB() {
    PROCESS_MEMORY_COUNTERS counters{};
    return GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)
               ? counters.WorkingSetSize / 1024
               : 0;
}

#else

size_t statusField(const char* name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t length = std::strlen(name);
    while (std::getline(status, line)) {
        if (line.compare(0, length, name) == 0)
            return static_cast<size_t>(std::strtoull(line.c_str() + length, nullptr, 10));
    }
    return 0;
}

size_t descriptorCount() {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return 0;
    size_t count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    closedir(dir);
    return count - 1;  // the listing's own
}

#endif

}  // namespace

DWORD FastDeviceTime::waitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                             DWORD milliseconds) {
    const DWORD limit = milliseconds == INFINITE || !m_capped.load()
                            ? milliseconds
                            : std::min(milliseconds, kCapMs);
    return plat::WaitForMultipleObjects(count, handles, waitAll, limit);
}

const char* layoutName(Layout layout) {
    switch (layout) {
        case Layout::kUnrotated:
            return "unrotated";
        case Layout::kRotated90:
            return "rotated 90";
        case Layout::kJpeg:
            return "JPEG";
        case Layout::kDuplex:
            return "duplex";
    }
    return "?";
}

ResourceFigures resourceFigures() {
    ResourceFigures figures;
#ifdef _WIN32
    // Windows counts no global blocks, and its handles stand for the descriptors too.
    figures.handles = handleCount();
    figures.threads = threadCount();
    figures.residentKiB = residentKiB();
#else
    figures.handles = plat::diagnostics::openHandleCount();
    figures.globalBlocks = plat::diagnostics::globalBlockCount();
    figures.descriptors = descriptorCount();
    figures.threads = statusField("Threads:");
    figures.residentKiB = statusField("VmRSS:");
#endif
    return figures;
}

std::string resourcesLeftText(const ResourceFigures& now, const ResourceFigures& base) {
    return "a page leaves " + std::to_string(now.handles) + " handles, " +
           std::to_string(now.globalBlocks) + " global blocks and " +
           std::to_string(now.descriptors) + " descriptors, not " + std::to_string(base.handles) +
           ", " + std::to_string(base.globalBlocks) + " and " + std::to_string(base.descriptors);
}

ScanRig::ScanRig(uint32_t logLevel)
    : m_workDir(m_dir.str()), m_systemDir("KVARN_SYSTEM_DIR", test::binaryFolder()) {
    m_registry.setDword(test::kDebugKey, "bUseDFil", 1);
    m_registry.setDword(test::kDebugKey, "LogFlagKvarn", logLevel);
    m_registry.setString(test::kDebugKey, "LogDir", m_dir.str());
    m_registry.setString(test::kStubKey, "SimProfile", kDefaultProfile);
    m_registry.setDword(test::kStubKey, "SimFeederPages", kFeederSheets);
    libraryLog().configureFromModulePath("C:\\Windows\\System32\\KvarnScan.dll");

    // The file the library loads (from the system directory), so that both reach one simulator.
    char systemDir[MAX_PATH] = {};
    plat::GetSystemDirectoryA(systemDir, sizeof systemDir);
    const std::string path = std::string(systemDir) + "\\KvarDFIL.dll";
    m_sim = plat::LoadLibraryA(path.c_str());
    if (!m_sim) {
        m_error = "cannot load " + path;
        return;
    }
    auto getApi = reinterpret_cast<PFN_KvarnSim_GetApi>(
        reinterpret_cast<void (*)()>(plat::GetProcAddress(m_sim, "KvarnSim_GetApi")));
    m_api = getApi ? getApi(KVARN_SIM_API_VERSION) : nullptr;
    if (!m_api) {
        m_error = "the simulator has no control interface";
        return;
    }
    m_api->Reset();
    m_device = std::make_unique<CScanDevice>();
    m_device->setDeviceTime(&m_time);
}

ScanRig::~ScanRig() {
    if (m_device) {
        m_device->fCloseDevice(nullptr);
        m_device.reset();
    }
    if (m_api)
        m_api->Reset();
    if (m_sim)
        plat::FreeLibrary(m_sim);
    libraryLog().reset();
}

void ScanRig::renewDevice() {
    m_device.reset();
    // The old object's handle stays open in the simulator (only closeDevice closes it): a fresh
    // device forgets its reservation.
    m_api->Reset();
    m_open = false;
    m_device = std::make_unique<CScanDevice>();
    m_device->setDeviceTime(&m_time);
}

uint16_t ScanRig::run(int16_t command) {
    m_device->LowerTarskSCANLIB(command, &m_param);
    return m_param.status;
}

bool ScanRig::start(bool duplex) {
    m_duplex = duplex;
    HANDLE handle = nullptr;
    // A second open would overwrite the port's handle without closing it.
    if (!m_open && !m_device->fOpenDevice(kDevicePath, &handle))
        return false;
    m_open = true;
    if (m_device->getSequenceState() == 0 && run(kInitializeSCANLIB) != STATUS_GOOD)
        return false;
    if (run(kGetScannerModeSCANLIB) != STATUS_GOOD)
        return false;
    if (m_device->getSequenceState() >= 2)
        run(kScannerReleaseSCANLIB);
    if (run(kScannerReserveSCANLIB) != STATUS_GOOD)
        return false;
    m_param.both = duplex ? 1 : 0;
    m_param.reverse = duplex ? 1 : 0;
    if (duplex)
        return run(kSetScannerADFSCANLIB) == STATUS_GOOD;
    return run(kSetScannerReflSCANLIB) == STATUS_GOOD;
}

void ScanRig::plugIn(const std::string& profile) {
    m_registry.setString(test::kStubKey, "SimProfile", profile);
    // Profiles whose gamma type is not 255 apply the gamma tables themselves.
    m_deviceGamma = profile == "flatbed" || profile == "legacy";
}

bool ScanRig::replug() {
    m_device->fCloseDevice(nullptr);
    m_open = false;
    m_api->Reset();
    return start(m_duplex);
}

void ScanRig::setRequest(const PageRequest& r) {
    SCANLIBScanRequest& c = m_param.fScannerCmd;
    c = SCANLIBScanRequest{};
    c.fResolution.x = r.dpi;
    c.fResolution.y = r.dpi;
    c.fArea.x = r.leftUnits;
    c.fArea.y = r.topUnits;
    c.fArea.w = r.widthUnits;
    c.fArea.h = r.heightUnits;
    c.fCMode = r.cMode;
    c.fBitsPerPixel = static_cast<int16_t>(r.cMode == 5 ? 24 : r.cMode == 2 ? 8 : 1);
    c.fThreshold = 128;
    c.fGamma.num = 100;
    c.fRotate = r.rotate;
    c.fCompressionXfer = r.jpeg;
    c.fszWorkDir = m_workDir.c_str();
    m_param.fWidth = 0;
    m_param.fHeight = 0;
}

uint16_t ScanRig::readPage(uint32_t linesPerRead, Bytes& image) {
    image.assign(static_cast<size_t>(m_param.fRowbytes) * m_param.fTotalLines, 0xA5);
    while (m_param.fActualTransferCount < m_param.fTotalLines) {
        const uint32_t left = m_param.fTotalLines - m_param.fActualTransferCount;
        const uint32_t n = linesPerRead == 0 ? left : std::min(linesPerRead, left);
        m_param.fDataBuffer =
            image.data() + static_cast<size_t>(m_param.fActualTransferCount) * m_param.fRowbytes;
        m_param.fTransferSize = n * m_param.fRowbytes;
        if (uint16_t s = run(kReadDataSCANLIB); s != STATUS_GOOD)
            return s;
    }
    return STATUS_GOOD;
}

PageResult ScanRig::stopped(int16_t command) const {
    PageResult result;
    result.command = command;
    result.status = m_param.status;
    result.senseKey = m_param.senseKey;
    result.senseCode = m_param.senseCode;
    result.senseQualifier = m_param.senseQualifier;
    return result;
}

PageResult ScanRig::startPage(const PageRequest& request) {
    setRequest(request);
    if (run(kSetToStartSCANLIB) != STATUS_GOOD)
        return stopped(kSetToStartSCANLIB);
    if (run(kShadingWaitSCANLIB) != STATUS_GOOD)
        return stopped(kShadingWaitSCANLIB);
    return PageResult{};
}

PageResult ScanRig::finishPage(uint32_t linesPerRead, Bytes& image) {
    image.clear();
    uint16_t s = STATUS_TRANSFERNOTREADY;
    for (int polls = 0; s == STATUS_TRANSFERNOTREADY && polls < kMaxReadyPolls; ++polls)
        s = run(kTransferReadySCANLIB);
    if (s != STATUS_GOOD)
        return stopped(kTransferReadySCANLIB);
    if (readPage(linesPerRead, image) != STATUS_GOOD)
        return stopped(kReadDataSCANLIB);
    return PageResult{};
}

PageResult ScanRig::scanPage(const PageRequest& request, uint32_t linesPerRead, Bytes& image) {
    image.clear();
    const PageResult started = startPage(request);
    if (!started.ok())
        return started;
    return finishPage(linesPerRead, image);
}

PageRequest ScanRig::requestFor(Layout layout) {
    PageRequest request;
    if (layout == Layout::kRotated90)
        request.rotate = 90;
    if (layout == Layout::kJpeg) {
        // 2 x 1 inch: a stream of several READs when the decoder's requests are read one by one.
        request.cMode = 5;
        request.jpeg = 1;
        request.widthUnits = 2400;
        request.heightUnits = 1200;
    }
    return request;
}

KvarnSimScanInfo ScanRig::scanInfo() const {
    KvarnSimScanInfo info{};
    auto get = reinterpret_cast<PFN_KvarnSim_GetScanInfo>(
        reinterpret_cast<void (*)()>(plat::GetProcAddress(m_sim, "KvarnSim_GetScanInfo")));
    if (get)
        get(&info);
    return info;
}

Bytes ScanRig::expectedImage(const PageRequest& request, int16_t rotate) const {
    auto getLine = reinterpret_cast<PFN_KvarnSim_GetPageLine>(
        reinterpret_cast<void (*)()>(plat::GetProcAddress(m_sim, "KvarnSim_GetPageLine")));
    const KvarnSimScanInfo info = scanInfo();
    Bytes page(static_cast<size_t>(info.rowBytes) * info.height);
    for (uint32_t y = 0; getLine && y < info.height; ++y)
        getLine(y, page.data() + static_cast<size_t>(y) * info.rowBytes, info.rowBytes);
    // Gamma 100 is linear; gray without reverse comes out inverted, by the chain or by the
    // device's own tables (which the device's page has been through already).
    if (request.cMode == 2 && !m_deviceGamma) {
        for (uint8_t& b : page)
            b = static_cast<uint8_t>(255 - b);
    }
    const uint32_t bpp = request.cMode == 5 ? 3 : 1;
    return test::rotatedImage(page, info.width, info.height, bpp, rotate);
}

double ScanRig::meanDifference(const Bytes& a, const Bytes& b) {
    if (a.size() != b.size() || a.empty())
        return -1;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += std::abs(int{a[i]} - int{b[i]});
    return sum / static_cast<double>(a.size());
}

std::string ScanRig::log(size_t from) const {
    const std::string text = test::readTextFile(m_dir.file("KvarnLog.txt"));
    return from < text.size() ? text.substr(from) : std::string();
}

size_t ScanRig::logSize() const {
    return test::readTextFile(m_dir.file("KvarnLog.txt")).size();
}

void ScanRig::forgetLog() const {
    std::remove(m_dir.file("KvarnLog.txt").c_str());
}

}  // namespace kvarn::reliability
