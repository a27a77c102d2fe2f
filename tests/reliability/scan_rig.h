// A whole scanner inside the process for reliability runs: the library's scanner object driven
// through LowerTarskSCANLIB (the body of TarskSCANLIB), the scanner simulator behind it in filter
// mode, a private registry and log folder, and a device clock that never sleeps, so that busy
// retries and the port's 60-second limits pass at once. Used by the gtest suites and the soak
// program alike: nothing here needs gtest.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/scan_device.h"
#include "device/device_time.h"
#include "kit/test_env.h"
#include "kvarn/scanlib.h"
#include "kvarn/sim.h"
#include "kvarn/sim_model.h"

namespace kvarn::reliability {

using Bytes = std::vector<uint8_t>;

// Busy pauses return at once; a time-limited wait lasts at most kCapMs while capped (a transfer
// that never completes then costs milliseconds). Waits without limit stay real.
class FastDeviceTime final : public IDeviceTime {
  public:
    static constexpr DWORD kCapMs = 10;
    DWORD waitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                 DWORD milliseconds) override;
    void sleep(DWORD) override {}
    // Uncapped, waits last as long as asked: for completions that come late but do come.
    void setCapped(bool capped) { m_capped.store(capped); }

  private:
    std::atomic<bool> m_capped{true};
};

// The page layouts the scan path distinguishes.
enum class Layout { kUnrotated, kRotated90, kJpeg, kDuplex };
const char* layoutName(Layout layout);

struct PageRequest {
    int16_t dpi = 300;
    // Left and top edge: on the test page's content, not in its white margin.
    int32_t leftUnits = 1200;
    int32_t topUnits = 5700;
    int32_t widthUnits = 1200;  // 1/1200 inch
    int32_t heightUnits = 600;
    int16_t cMode = 2;
    int16_t rotate = 0;
    uint32_t jpeg = 0;  // fCompressionXfer
};

// How a page ended: the command that stopped it (0 when every line came) with the block's
// status and sense words.
struct PageResult {
    int16_t command = 0;
    uint16_t status = STATUS_GOOD;
    uint16_t senseKey = 0;
    uint16_t senseCode = 0;
    uint16_t senseQualifier = 0;
    bool ok() const { return command == 0 && status == STATUS_GOOD; }
};

// What a process holds of the platform: handles and global memory blocks issued by the platform
// layer, open descriptors, threads, resident memory.
struct ResourceFigures {
    size_t handles = 0;
    size_t globalBlocks = 0;
    size_t descriptors = 0;
    size_t threads = 0;
    size_t residentKiB = 0;
};
ResourceFigures resourceFigures();
// "a page leaves H handles, G global blocks and D descriptors, not h, g and d": what a page left
// beside what the first page of its kind left.
std::string resourcesLeftText(const ResourceFigures& now, const ResourceFigures& base);

class ScanRig {
  public:
    // Profile of the simulator ("duplex" has a flatbed and a duplex feeder); the log at `logLevel`.
    explicit ScanRig(uint32_t logLevel = 3);
    ~ScanRig();
    ScanRig(const ScanRig&) = delete;
    ScanRig& operator=(const ScanRig&) = delete;

    // False with a reason in error() when the simulator cannot be loaded.
    bool loaded() const { return m_api != nullptr; }
    const std::string& error() const { return m_error; }

    // Opens the device (once), initializes, reads the capabilities and reserves; a duplex session
    // selects the feeder with both sides.
    bool start(bool duplex);
    // Plugs in the simulator's profile `profile` in place of the one before ("duplex" at first);
    // start() then reads its capabilities.
    void plugIn(const std::string& profile);
    // After the device was unplugged: plugged in again, reopened and reserved anew (the next
    // page is a front side again).
    bool replug();

    uint16_t run(int16_t command);
    // kSetToStartSCANLIB, kShadingWaitSCANLIB, kTransferReadySCANLIB while it answers 245, then
    // kReadDataSCANLIB `linesPerRead` lines a call (0: the rest at once) into `image`.
    PageResult scanPage(const PageRequest& request, uint32_t linesPerRead, Bytes& image);
    // The same in two steps: up to kShadingWaitSCANLIB (a rotated page's thread then runs), and
    // the rest.
    PageResult startPage(const PageRequest& request);
    PageResult finishPage(uint32_t linesPerRead, Bytes& image);
    void setRequest(const PageRequest& request);
    // The request a layout scans: a small gray page at 300 dpi, JPEG in colour.
    static PageRequest requestFor(Layout layout);

    // The lines the library should have delivered for the device's last page: its page through
    // the chain's gamma, turned by `rotate` degrees.
    Bytes expectedImage(const PageRequest& request, int16_t rotate) const;
    // Mean absolute difference of two images of one size (JPEG transfer is lossy); -1 when the
    // sizes differ.
    static double meanDifference(const Bytes& a, const Bytes& b);

    const KvarnSimApi& sim() const { return *m_api; }
    KvarnSimScanInfo scanInfo() const;
    void addFault(const KvarnSimFault& fault) const { m_api->AddFault(&fault); }
    CScanDevice& device() { return *m_device; }
    // Destroys the scanner object as the library's unload does (the port left open), then makes
    // a fresh one on a reset simulator; start() opens it again.
    void renewDevice();
    // The log folder (LogDir), where the raw-data file goes.
    std::string logFolder() const { return m_dir.str(); }
    SCANLIBParam& param() { return m_param; }
    FastDeviceTime& time() { return m_time; }
    test::ScopedRegistry& registry() { return m_registry; }

    // The library log: all of it, from an offset, and its size now; forget() removes it.
    std::string log(size_t from = 0) const;
    size_t logSize() const;
    void forgetLog() const;

  private:
    PageResult stopped(int16_t command) const;
    uint16_t readPage(uint32_t linesPerRead, Bytes& image);

    test::TempDir m_dir;
    std::string m_workDir;
    test::ScopedEnv m_systemDir;
    test::ScopedRegistry m_registry;
    std::string m_error;
    HMODULE m_sim = nullptr;
    const KvarnSimApi* m_api = nullptr;
    FastDeviceTime m_time;
    std::unique_ptr<CScanDevice> m_device;
    SCANLIBParam m_param{};
    bool m_duplex = false;
    bool m_open = false;
    bool m_deviceGamma = false;
};

}  // namespace kvarn::reliability
