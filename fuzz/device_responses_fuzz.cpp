// Whole scans through the library's dispatcher against a device whose answers the input
// rewrites: the simulator's reply hook changes, command by command, the status bytes (and so the
// sense data REQUEST SENSE returns, which is data too), how many status bytes arrive and are
// reported, the data bytes, how many arrive and how many are reported. The scan is what a data
// source runs: open, initialize, device search, mode sense, reserve, flatbed or feeder, set to
// start, shading wait, transfer ready (polled), reads until the page is in, a second page from
// the feeder, release, dispose, close; a failed step ends the page and goes to release. The
// request (mode, resolution, area, rotation, JPEG transfer, lines a read) comes from the input.
//
// Each run checks, besides the sanitizers (no crash, leak or overrun): every command answers a
// status; no command writes the caller's bytes of the block or beyond the read buffer, nor counts
// more lines than the buffer holds; no transfer breaks the device's command/status/data order;
// nothing is pending after close and no descriptor stays open; the transfer-ready polls end.
//
// Input: the model, the settings (filter or stub entry points, completions, feeder, duplex, a
// port fault) and the request (see startScan), then one choice a device answer (see
// Answers::rewrite); past the end every answer is the model's own.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/scan_device.h"
#include "kit/caller_block.h"
#include "kit/fuzz_env.h"
#include "kit/fuzz_input.h"
#include "kit/sim_session.h"
#include "kvarn/scanlib.h"
#include "kvarn/sim.h"

namespace {

using kvarn::fuzz::callerMask;
using kvarn::fuzz::FuzzInput;
using kvarn::fuzz::PortSettings;
using kvarn::fuzz::SimSession;

constexpr uint16_t kNoStatus = 0xBEEF;
constexpr int kMaxPolls = 400;
constexpr int kMaxReads = 4096;
constexpr uint32_t kMaxReadBytes = 1 << 20;

// The device's answers as the input rewrites them. Called by the simulator under its lock, from
// the caller's thread or the acquisition thread, one at a time.
class Answers {
  public:
    explicit Answers(FuzzInput& input) : m_input(input) {}

    static void hook(void* context, KvarnSimReply* reply) {
        static_cast<Answers*>(context)->rewrite(*reply);
    }

  private:
    void rewrite(KvarnSimReply& r) {
        std::lock_guard<std::mutex> hold(m_mutex);
        const uint8_t choice = m_input.byte();
        if (choice < 128)
            return;  // the model's answer
        if (r.dataOut) {
            r.reported = static_cast<uint32_t>(m_input.choose({0, 1, 2, 3, 4})) % 4 == 0
                             ? r.size / 2
                             : r.size + m_input.byte();
            return;
        }
        if (r.phase == KVARN_SIM_PHASE_STATUS)
            rewriteStatus(r, choice);
        else
            rewriteData(r, choice);
    }

    void rewriteStatus(KvarnSimReply& r, uint8_t choice) {
        if (choice < 208) {  // another status byte, flags
            if (r.size == 0)
                return;
            r.bytes[0] = static_cast<uint8_t>(
                m_input.choose({0x02, 0x08, 0x09, 0x18, 0x19, 0x00, 0x22, 0x01, 0xFF}));
            if (r.size > 1)
                r.bytes[1] = m_input.byte();
            return;
        }
        // Another number of status bytes, or another count reported.
        const uint32_t size = static_cast<uint32_t>(m_input.choose({0, 1, 3, 2, 16})) % 64;
        const uint32_t was = r.size;
        r.size = std::min(size, r.capacity);
        for (uint32_t i = was; i < r.size; ++i)
            r.bytes[i] = m_input.byte();
        r.reported = choice & 1 ? r.size : static_cast<uint32_t>(m_input.choose({0, 1, 2, 3, 255}));
    }

    void rewriteData(KvarnSimReply& r, uint8_t choice) {
        if (choice < 192) {  // bytes overwritten
            if (r.size == 0)
                return;
            const uint32_t at = m_input.u16() % r.size;
            const uint32_t count = 1 + m_input.byte() % 32u;
            for (uint32_t i = at; i < at + count && i < r.size; ++i)
                r.bytes[i] = m_input.byte();
        } else if (choice < 224) {  // fewer bytes
            r.size = r.size == 0 ? 0 : m_input.u16() % r.size;
            r.reported = choice & 1 ? r.reported : r.size;
        } else if (choice < 240) {  // another count reported
            r.reported =
                static_cast<uint32_t>(m_input.choose({0, 1, static_cast<int32_t>(r.size) + 1,
                                                      static_cast<int32_t>(r.capacity) + 1, -1}));
        } else {  // more bytes, up to the host's buffer
            const uint32_t more = m_input.u16();
            const uint32_t was = r.size;
            r.size = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{r.size} + more, r.capacity));
            for (uint32_t i = was; i < r.size; ++i)
                r.bytes[i] = static_cast<uint8_t>(i * 31);
            r.reported = r.size;
        }
    }

    FuzzInput& m_input;
    std::mutex m_mutex;
};

class Scan {
  public:
    explicit Scan(FuzzInput& input)
        : m_input(input), m_answers(input), m_sim(SimSession::instance().sim()) {}

    void run() {
        startScan();
        if (openAndSetUp()) {
            const int pages = m_feeder ? 2 : 1;
            for (int page = 0; page < pages && scanPage(); ++page) {
            }
        }
        command(kScannerReleaseSCANLIB);
        command(kDisposeSCANLIB);
        m_device->fCloseDevice(m_handle);
        hookOff();
        m_device.reset();
        KVARN_FUZZ_CHECK(m_sim.GetPendingCount() == 0, "%u transfers left pending after close",
                         m_sim.GetPendingCount());
        KVARN_FUZZ_CHECK(m_sim.GetViolationCount() == 0,
                         "%u transfers broke the command/status/data order",
                         m_sim.GetViolationCount());
        m_sim.Reset();
    }

  private:
    // Everything the caller chooses is read before the device answers anything: afterwards the
    // input belongs to the answers, some of them on the acquisition thread.
    void startScan() {
        m_sim.Reset();
        m_sim.SelectModel(m_input.pick<const char*>(
            {"scanner", "duplex", "flatbed", "feeder", "legacy", "linegap"}));
        const uint8_t settings = m_input.byte();
        PortSettings port;
        port.mirovel = (settings & 1) != 0;
        m_sim.SetOption(KVARN_SIM_OPTION_COMPLETION, (settings >> 1 & 3u) % 3);
        m_sim.SetOption(KVARN_SIM_OPTION_COMPLETION_DELAY, 0);
        m_feeder = (settings & 8) != 0;
        m_duplex = (settings & 16) != 0;
        port.stub = (settings & 32) != 0;
        port.feederPages = 2;
        if (settings & 64)
            portFault();
        SimSession::instance().apply(port);
        SimSession::instance().restartLog();

        SCANLIBScanRequest& r = m_block.fScannerCmd;
        r.fCMode = static_cast<int16_t>(m_input.pick<int32_t>({2, 5, 0, 32, 16, 48, 34, 18}));
        r.fBitsPerPixel = static_cast<int16_t>(r.fCMode == 0 || r.fCMode >= 48   ? 1
                                               : r.fCMode == 2 || r.fCMode >= 32 ? 8
                                                                                 : 24);
        r.fResolution.x = static_cast<int16_t>(m_input.pick<int32_t>({100, 75, 150, 200, 300}));
        r.fResolution.y = m_input.flag() ? r.fResolution.x : 150;
        r.fArea.x = m_input.pick<int32_t>({0, 120});
        r.fArea.y = m_input.pick<int32_t>({0, 240});
        r.fArea.w = m_input.pick<int32_t>({1200, 600, 2400, 360});
        r.fArea.h = m_input.pick<int32_t>({1200, 600, 2400, 120});
        r.fThreshold = 128;
        r.fGamma.num = static_cast<int16_t>(m_input.pick<int32_t>({100, 220}));
        r.fRotate = static_cast<int16_t>(m_input.pick<int32_t>({0, 90, 180, 270}));
        r.fCompressionXfer = static_cast<uint32_t>(m_input.pick<int32_t>({0, 0, 1, 2, 3}));
        r.fReverseImage = static_cast<int16_t>(m_input.byte() & 1);
        m_linesPerRead = m_input.pick<uint32_t>({64, 1, 7, 1000, 0});
        m_block.both = m_duplex ? 1 : 0;
    }

    // A transfer that fails, never completes or finds the device gone, or a CHECK CONDITION,
    // on the k-th command of an opcode.
    void portFault() {
        KvarnSimFault fault{};
        fault.kind = static_cast<uint32_t>(
            m_input.pick<int32_t>({KVARN_SIM_FAULT_FAIL, KVARN_SIM_FAULT_STALL,
                                   KVARN_SIM_FAULT_GONE, KVARN_SIM_FAULT_CHECK_CONDITION}));
        fault.opcode = static_cast<uint32_t>(m_input.pick<int32_t>(
            {0x49, KVARN_SIM_ANY_OPCODE, 0x4D, 0x42, 0x44, 0x45, 0x48, 0x4C, 0x03}));
        fault.skip = m_input.byte() % 16u;
        fault.times = 1;
        fault.phase = 1 + m_input.byte() % 3u;
        fault.error = static_cast<uint32_t>(m_input.pick<int32_t>({0, 31, 995, 1167, 121}));
        const std::vector<uint8_t> sense = m_input.bytes(sizeof fault.sense);
        std::memcpy(fault.sense, sense.data(), sizeof fault.sense);
        m_sim.AddFault(&fault);
    }

    void hookOn() {
        auto setHook = reinterpret_cast<PFN_KvarnSim_SetReplyHook>(
            reinterpret_cast<void (*)()>(SimSession::instance().entry("KvarnSim_SetReplyHook")));
        KVARN_FUZZ_CHECK(setHook && setHook(&Answers::hook, &m_answers),
                         "the simulator has no reply hook");
    }
    void hookOff() {
        auto setHook = reinterpret_cast<PFN_KvarnSim_SetReplyHook>(
            reinterpret_cast<void (*)()>(SimSession::instance().entry("KvarnSim_SetReplyHook")));
        setHook(nullptr, nullptr);
    }

    bool openAndSetUp() {
        m_device = std::make_unique<kvarn::CScanDevice>();
        m_device->setDeviceTime(&m_time);
        hookOn();
        char path[] = "\\\\.\\KvarnScanner0";
        if (!m_device->fOpenDevice(path, &m_handle))
            return false;
        for (int16_t code : {kInitializeSCANLIB, kDeviceSearchSCANLIB, kGetScannerModeSCANLIB,
                             kScannerReserveSCANLIB}) {
            if (command(code) != STATUS_GOOD)
                return false;
        }
        return command(m_feeder ? kSetScannerADFSCANLIB : kSetScannerReflSCANLIB) == STATUS_GOOD;
    }

    bool scanPage() {
        if (command(kSetToStartSCANLIB) != STATUS_GOOD ||
            command(kShadingWaitSCANLIB) != STATUS_GOOD)
            return false;
        uint16_t status = STATUS_TRANSFERNOTREADY;
        int polls = 0;
        for (; status == STATUS_TRANSFERNOTREADY && polls < kMaxPolls; ++polls)
            status = command(kTransferReadySCANLIB);
        KVARN_FUZZ_CHECK(status != STATUS_TRANSFERNOTREADY, "the page was not ready after %d polls",
                         polls);
        if (status != STATUS_GOOD)
            return false;
        for (int reads = 0; reads < kMaxReads && m_block.fActualTransferCount < m_block.fTotalLines;
             ++reads) {
            if (!read())
                return false;
        }
        return true;
    }

    // One read of the page's next lines into a buffer of exactly the bytes it offers.
    bool read() {
        const uint32_t rowBytes = m_block.fRowbytes;
        const uint32_t left = m_block.fTotalLines - m_block.fActualTransferCount;
        const uint32_t lines = m_linesPerRead == 0 ? left : std::min(m_linesPerRead, left);
        const uint64_t bytes = uint64_t{lines} * rowBytes;
        if (bytes == 0 || bytes > kMaxReadBytes)
            return false;
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[bytes]);
        const uint32_t before = m_block.fActualTransferCount;
        const uint16_t status =
            command(kReadDataSCANLIB, buffer.get(), static_cast<uint32_t>(bytes));
        KVARN_FUZZ_CHECK(m_block.fActualTransferCount >= before &&
                             m_block.fActualTransferCount - before <= lines,
                         "a read of %u lines moved the count from %u to %u", lines, before,
                         m_block.fActualTransferCount);
        return status == STATUS_GOOD;
    }

    // The command on a fresh copy of the block, freed when it returns.
    uint16_t command(int16_t code, uint8_t* data = nullptr, uint32_t size = 0) {
        std::unique_ptr<SCANLIBParam> block(new SCANLIBParam(m_block));
        std::string workDir = SimSession::instance().folder();
        block->fScannerCmd.fszWorkDir = workDir.c_str();
        block->fDataBuffer = data;
        block->fTransferSize = size;
        block->status = kNoStatus;
        const SCANLIBParam before = *block;
        m_device->LowerTarskSCANLIB(code, block.get());
        KVARN_FUZZ_CHECK(block->status != kNoStatus, "command %d answered no status", code);
        const auto* was = reinterpret_cast<const uint8_t*>(&before);
        const auto* now = reinterpret_cast<const uint8_t*>(block.get());
        for (size_t i = 0; i < sizeof(SCANLIBParam); ++i) {
            KVARN_FUZZ_CHECK(!callerMask().caller[i] || was[i] == now[i],
                             "command %d wrote byte 0x%03zx of the block, the caller's", code, i);
        }
        if (std::getenv("KVARN_FUZZ_TRACE"))
            std::fprintf(stderr, "command %d: status %u, lines %u of %u\n", code, block->status,
                         block->fActualTransferCount, block->fTotalLines);
        m_block = *block;
        m_block.fDataBuffer = nullptr;
        m_block.fScannerCmd.fszWorkDir = nullptr;
        return m_block.status;
    }

    FuzzInput& m_input;
    Answers m_answers;
    const KvarnSimApi& m_sim;
    kvarn::fuzz::QuickDeviceTime m_time;
    std::unique_ptr<kvarn::CScanDevice> m_device;
    HANDLE m_handle = INVALID_HANDLE_VALUE;
    SCANLIBParam m_block{};
    bool m_feeder = false;
    bool m_duplex = false;
    uint32_t m_linesPerRead = 64;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SimSession::instance();
    const size_t descriptors = kvarn::fuzz::openDescriptorCount();
    FuzzInput input(data, size);
    {
        Scan scan(input);
        scan.run();
    }
    KVARN_FUZZ_CHECK(kvarn::fuzz::openDescriptorCount() == descriptors,
                     "%zu file descriptors were left open",
                     kvarn::fuzz::openDescriptorCount() - descriptors);
    return 0;
}
