// Command sequences through the library's dispatcher, as a data source issues them, against the
// built-in simulator: random command codes and parameter blocks (sizes, modes, areas,
// resolutions, rotations, transfer sizes, with valid pointers to buffers of the sizes the block
// gives), whole pages scanned and read in random transfer sizes, opening and closing the device,
// event waits, and the simulator's faults, all chosen by the input. The dispatcher is the scanner
// object's own LowerTarskSCANLIB, the body of TarskSCANLIB, on a fresh object per input whose
// device clock does not sleep (busy retries and 60-second limits pass at once).
//
// Besides the sanitizers, each run checks:
// - the sequence state follows the command table (a refused command: status 242, zero sense,
//   state unchanged; the no-operation commands answer good status);
// - no command writes a byte of the block that belongs to the caller (the unused gaps, the
//   pointers and the buffer sizes), or past a buffer, or keeps a pointer after it returns (every
//   command runs on a fresh copy of the block and of each buffer, freed when it returns);
// - no transfer breaks the device's command/status/data order, none is left pending after the
//   device is closed, and no file descriptor is left open.
//
// Input: a settings byte (bits 0-1 port variant, 2 older generation, 3-5 log level, 6-7
// completion mode) and a model byte, then operations of one byte each followed by their own
// bytes (see runOperation; byte 255 scans a whole page); at most kMaxOperations are run.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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

constexpr size_t kMaxOperations = 64;
// The operation byte that scans a whole page.
constexpr uint8_t kPageOperation = 255;
constexpr int kMaxPolls = 400;
constexpr int kMaxPageReads = 256;
constexpr size_t kMaxFaults = 8;
constexpr uint32_t kMaxTransfer = 256 << 10;
constexpr uint32_t kMaxSetup = 4 << 10;
// The simulator answers a status phase with as many bytes as a fault says, so those stay small.
constexpr uint32_t kMaxStatusLength = 64 << 10;
constexpr size_t kIccNameBytes = 29;  // "sRGB Color Space Profile.icm" and its terminator
constexpr size_t kGammaTableBytes = 768;

// ---- the sequence rules, as the command table gives them

enum class Gate { kNever, kAlways, kOnlyIn, kAtLeast };

struct Rule {
    Gate gate;
    int32_t state;
};

Rule ruleOf(int16_t code) {
    switch (code) {
        case 1:
        case 20:
        case 21:
            return {Gate::kOnlyIn, 0};
        case 14:
            return {Gate::kOnlyIn, 1};
        case 2:
        case 3:
        case 5:
        case 8:
        case 9:
        case 12:
        case 19:
        case 26:
        case 27:
        case 28:
        case 29:
        case 30:
        case 100:
            return {Gate::kAtLeast, 1};
        case 10:
        case 11:
        case 13:
        case 15:
        case 16:
        case 32:
            return {Gate::kAtLeast, 2};
        case 25:
            return {Gate::kAtLeast, 3};
        case 7:
            return {Gate::kAtLeast, 4};
        case 17:
        case 18:
        case 22:
        case 23:
        case 24:
            return {Gate::kAlways, 0};
        default:
            return {Gate::kNever, 0};
    }
}

bool allowed(int16_t code, int32_t state) {
    const Rule rule = ruleOf(code);
    switch (rule.gate) {
        case Gate::kAlways:
            return true;
        case Gate::kOnlyIn:
            return state == rule.state;
        case Gate::kAtLeast:
            return state >= rule.state;
        case Gate::kNever:
            return false;
    }
    return false;
}

bool isNoOperation(int16_t code) {
    switch (code) {
        case 17:
        case 18:
        case 20:
        case 21:
        case 22:
        case 23:
        case 26:
        case 27:
        case 28:
        case 100:
            return true;
        default:
            return false;
    }
}

int32_t stateAfter(int16_t code, int32_t state, uint16_t status) {
    switch (code) {
        case kInitializeSCANLIB:
            return status == STATUS_GOOD ? 1 : state;
        case kScannerReserveSCANLIB:
            return status == STATUS_GOOD ? 2 : state;
        case kTransferReadySCANLIB:
            return status == STATUS_GOOD ? 4 : state;
        case kSetToStartSCANLIB:
            return 3;
        case kDisposeSCANLIB:
            return 0;
        case kScannerReleaseSCANLIB:
            return 1;
        default:
            return state;
    }
}

// ---- the caller

enum class WorkDir { kNone, kEmpty, kFolder, kTooLong };

// The caller's block and the buffers its pointers name, kept between commands. Each command gets
// fresh copies (materialised by CommandCall), so a pointer kept past a call is a freed one.
struct Caller {
    SCANLIBParam block{};
    std::optional<std::vector<uint8_t>> data;        // fDataBuffer, fTransferSize bytes
    std::optional<std::vector<uint8_t>> scanSetup;   // fScanSetupData
    std::optional<std::vector<uint8_t>> buttonName;  // fButtonNameData
    std::optional<std::vector<uint8_t>> gamma;       // the request's gamma tables
    bool iccBuffer = false;
    WorkDir workDir = WorkDir::kNone;
    uint32_t transferSize = 0;  // fTransferSize when there is no buffer
    uint32_t scanSetupSize = 0;
    uint32_t buttonNameSize = 0;
};

// A heap copy of exactly `bytes`, or null.
std::unique_ptr<uint8_t[]> copyOf(const std::optional<std::vector<uint8_t>>& bytes) {
    if (!bytes)
        return nullptr;
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes->size()]);
    if (!bytes->empty())
        std::memcpy(copy.get(), bytes->data(), bytes->size());
    return copy;
}

class CommandCall {
  public:
    explicit CommandCall(const Caller& caller)
        : m_block(new SCANLIBParam(caller.block)),
          m_data(copyOf(caller.data)),
          m_scanSetup(copyOf(caller.scanSetup)),
          m_buttonName(copyOf(caller.buttonName)),
          m_gamma(copyOf(caller.gamma)),
          m_icc(caller.iccBuffer ? new char[kIccNameBytes] : nullptr) {
        const std::string& folder = SimSession::instance().folder();
        switch (caller.workDir) {
            case WorkDir::kNone:
                break;
            case WorkDir::kEmpty:
                m_workDir = std::make_unique<std::string>();
                break;
            case WorkDir::kFolder:
                m_workDir = std::make_unique<std::string>(folder);
                break;
            case WorkDir::kTooLong:
                m_workDir = std::make_unique<std::string>(folder + "\\" + std::string(250, 'd'));
                break;
        }
        SCANLIBParam& b = *m_block;
        b.fDataBuffer = m_data.get();
        b.fTransferSize =
            caller.data ? static_cast<uint32_t>(caller.data->size()) : caller.transferSize;
        b.fScanSetupData = m_scanSetup.get();
        b.fScanSetupSize = caller.scanSetup ? static_cast<uint32_t>(caller.scanSetup->size())
                                            : caller.scanSetupSize;
        b.fButtonNameData = m_buttonName.get();
        b.fButtonNameSize = caller.buttonName ? static_cast<uint32_t>(caller.buttonName->size())
                                              : caller.buttonNameSize;
        b.fScannerCmd.fGammaData = m_gamma.get();
        b.fICCProfileName = m_icc.get();
        b.fScannerCmd.fszWorkDir = m_workDir ? m_workDir->c_str() : nullptr;
        m_before = b;
    }

    SCANLIBParam* block() { return m_block.get(); }

    // The caller's bytes are as they were; the block (its pointers cleared) goes back to the
    // caller for the next command.
    void finish(Caller& caller) {
        const auto* was = reinterpret_cast<const uint8_t*>(&m_before);
        const auto* now = reinterpret_cast<const uint8_t*>(m_block.get());
        for (size_t i = 0; i < sizeof(SCANLIBParam); ++i) {
            KVARN_FUZZ_CHECK(!callerMask().caller[i] || was[i] == now[i],
                             "byte 0x%03zx of the block, the caller's, was written", i);
        }
        caller.block = *m_block;
        caller.block.fDataBuffer = nullptr;
        caller.block.fScanSetupData = nullptr;
        caller.block.fButtonNameData = nullptr;
        caller.block.fScannerCmd.fGammaData = nullptr;
        caller.block.fICCProfileName = nullptr;
        caller.block.fScannerCmd.fszWorkDir = nullptr;
    }

  private:
    std::unique_ptr<SCANLIBParam> m_block;
    std::unique_ptr<uint8_t[]> m_data, m_scanSetup, m_buttonName, m_gamma;
    std::unique_ptr<char[]> m_icc;
    std::unique_ptr<std::string> m_workDir;
    SCANLIBParam m_before{};
};

// ---- one run

class Run {
  public:
    explicit Run(FuzzInput& input) : m_input(input), m_sim(SimSession::instance().sim()) {}

    void start() {
        m_sim.Reset();
        const uint8_t settings = m_input.byte();
        m_settings.stub = (settings & 3) == 2;
        m_settings.mirovel = (settings & 4) != 0;
        // The log mostly off: on, every transfer is several opens of the file.
        constexpr uint32_t kLogLevels[] = {0, 0, 0, 0, 0, 0, 2, 3};
        m_settings.logLevel = kLogLevels[settings >> 3 & 7];
        m_sim.SetOption(KVARN_SIM_OPTION_COMPLETION, (settings >> 6 & 3u) % 3);
        // Later completions as soon as the simulator's worker gets to them.
        m_sim.SetOption(KVARN_SIM_OPTION_COMPLETION_DELAY, 0);
        m_sim.SelectModel(m_input.pick<const char*>(
            {"scanner", "duplex", "flatbed", "feeder", "legacy", "linegap", "zero"}));
        SimSession::instance().apply(m_settings);
        // As at load: the log reads its levels once.
        SimSession::instance().restartLog();
        m_device = std::make_unique<kvarn::CScanDevice>();
        m_device->setDeviceTime(&m_time);
    }

    void operate() {
        for (size_t i = 0; i < kMaxOperations && !m_input.empty(); ++i)
            runOperation(m_input.byte());
    }

    void end() {
        close();
        m_device.reset();
        KVARN_FUZZ_CHECK(m_sim.GetPendingCount() == 0, "%u transfers left pending after close",
                         m_sim.GetPendingCount());
        KVARN_FUZZ_CHECK(m_sim.GetViolationCount() == 0,
                         "%u transfers broke the command/status/data order",
                         m_sim.GetViolationCount());
        m_sim.Reset();
    }

  private:
    void runOperation(uint8_t op) {
        if (op == kPageOperation) {
            page();
            return;
        }
        if (op < 112) {
            command(m_input.pick<int16_t>({1,  2,  3,  5,   7,  8,  9,  10, 11, 12, 13, 14, 15,
                                           16, 17, 18, 19,  20, 21, 22, 23, 24, 25, 26, 27, 28,
                                           29, 30, 32, 100, 4,  6,  31, 0,  33, 99, -1}));
            return;
        }
        switch (op % 16) {
            case 0:
                command(static_cast<int16_t>(m_input.u16()));
                break;
            case 1:
                m_device->LowerTarskSCANLIB(static_cast<int16_t>(m_input.u16()), nullptr);
                KVARN_FUZZ_CHECK(m_device->getSequenceState() == m_state,
                                 "a call without a block changed the state");
                break;
            case 2:
                poke();
                break;
            case 3:
                request();
                break;
            case 4:
                buffers();
                break;
            case 5:
                open();
                break;
            case 6:
                close();
                break;
            case 7:
                wait();
                break;
            case 8:
            case 9:
                fault();
                break;
            case 10:
                m_sim.ClearFaults();
                break;
            case 11:
                m_sim.SetOption(KVARN_SIM_OPTION_OPEN_ERROR,
                                static_cast<uint32_t>(m_input.choose({0, 2, 5, 31, 1167})));
                break;
            case 12:
                m_sim.SelectModel(m_input.pick<const char*>(
                    {"scanner", "duplex", "flatbed", "feeder", "legacy", "linegap", "zero"}));
                break;
            case 13:
                switchSettings();
                break;
            default:
                command(m_input.pick<int16_t>({kInitializeSCANLIB, kDeviceSearchSCANLIB,
                                               kGetScannerModeSCANLIB, kScannerReserveSCANLIB,
                                               kSetToStartSCANLIB, kShadingWaitSCANLIB,
                                               kTransferReadySCANLIB, kReadDataSCANLIB}));
                break;
        }
    }

    void command(int16_t code) {
        CommandCall call(m_caller);
        m_device->LowerTarskSCANLIB(code, call.block());
        const SCANLIBParam& block = *call.block();
        const int32_t state = m_device->getSequenceState();
        if (!allowed(code, m_state)) {
            KVARN_FUZZ_CHECK(block.status == STATUS_INVALIDPARAM && block.senseKey == 0 &&
                                 block.senseCode == 0 && block.senseQualifier == 0,
                             "refused command %d answered status %u", code, block.status);
            KVARN_FUZZ_CHECK(state == m_state, "refused command %d moved the state %d to %d", code,
                             m_state, state);
        } else {
            const int32_t expected = stateAfter(code, m_state, block.status);
            KVARN_FUZZ_CHECK(state == expected,
                             "command %d in state %d, status %u: state %d, not %d", code, m_state,
                             block.status, state, expected);
            KVARN_FUZZ_CHECK(
                !isNoOperation(code) || (block.status == STATUS_GOOD && block.senseKey == 0),
                "no-operation command %d answered status %u", code, block.status);
            m_state = state;
        }
        call.finish(m_caller);
    }

    // A whole page as a data source scans it: set to start, shading wait, transfer ready
    // polled, then reads of the page's lines into a buffer of exactly the bytes they take, until
    // the page is in or a command fails. The request is the block's, or one of usual values (a
    // small area) in mode, resolution, area, rotation and JPEG transfer; the lines a read are
    // the input's too.
    void page() {
        const uint8_t how = m_input.byte();
        if (how & 1)
            usualRequest();
        const auto lines = static_cast<uint32_t>(m_input.choose({64, 1, 7, 0, 1000, 3}));
        command(kSetToStartSCANLIB);
        if (m_caller.block.status != STATUS_GOOD)
            return;
        command(kShadingWaitSCANLIB);
        if (m_caller.block.status != STATUS_GOOD)
            return;
        for (int polls = 0; polls < kMaxPolls; ++polls) {
            command(kTransferReadySCANLIB);
            if (m_caller.block.status != STATUS_TRANSFERNOTREADY)
                break;
        }
        for (int reads = 0; reads < kMaxPageReads && m_caller.block.status == STATUS_GOOD &&
                            m_caller.block.fActualTransferCount < m_caller.block.fTotalLines;
             ++reads) {
            const uint32_t left = m_caller.block.fTotalLines - m_caller.block.fActualTransferCount;
            const uint32_t n = lines == 0 || lines > left ? left : lines;
            const uint64_t bytes = uint64_t{n} * m_caller.block.fRowbytes;
            if (bytes == 0 || bytes > kMaxTransfer)
                break;
            m_caller.data.emplace(static_cast<size_t>(bytes), 0);
            const uint32_t before = m_caller.block.fActualTransferCount;
            command(kReadDataSCANLIB);
            KVARN_FUZZ_CHECK(m_caller.block.fActualTransferCount >= before &&
                                 m_caller.block.fActualTransferCount - before <= n,
                             "a read of %u lines moved the count from %u to %u", n, before,
                             m_caller.block.fActualTransferCount);
        }
    }

    void usualRequest() {
        SCANLIBScanRequest& r = m_caller.block.fScannerCmd;
        r.fCMode = static_cast<int16_t>(m_input.pick<int32_t>({2, 5, 0, 32, 16, 48, 35, 19, 50}));
        r.fBitsPerPixel = static_cast<int16_t>(r.fCMode == 0 || r.fCMode >= 48   ? 1
                                               : r.fCMode == 2 || r.fCMode >= 32 ? 8
                                                                                 : 24);
        r.fResolution.x =
            static_cast<int16_t>(m_input.pick<int32_t>({100, 75, 150, 200, 300, 600}));
        r.fResolution.y = m_input.flag() ? r.fResolution.x : 150;
        r.fArea.x = m_input.pick<int32_t>({0, 120, 2400});
        r.fArea.y = m_input.pick<int32_t>({0, 240});
        r.fArea.w = m_input.pick<int32_t>({1200, 600, 2400, 360, 10200});
        r.fArea.h = m_input.pick<int32_t>({1200, 600, 2400, 120, 13200});
        r.fThreshold = 128;
        r.fGamma.num = static_cast<int16_t>(m_input.pick<int32_t>({100, 220, 0}));
        r.fRotate = static_cast<int16_t>(m_input.pick<int32_t>({0, 90, 180, 270}));
        r.fCompressionXfer = static_cast<uint32_t>(m_input.pick<int32_t>({0, 0, 1, 2, 3}));
        r.fReverseImage = static_cast<int16_t>(m_input.byte() & 1);
        m_caller.workDir = WorkDir::kFolder;
        m_caller.block.fWidth = 0;
        m_caller.block.fHeight = 0;
    }

    // Bytes anywhere in the block but in its pointers and buffer sizes.
    void poke() {
        const size_t offset = m_input.u16() % sizeof(SCANLIBParam);
        const size_t count = 1 + m_input.byte() % 16;
        auto* bytes = reinterpret_cast<uint8_t*>(&m_caller.block);
        for (size_t i = offset; i < offset + count && i < sizeof(SCANLIBParam); ++i) {
            const uint8_t value = m_input.byte();
            if (!callerMask().tied[i])
                bytes[i] = value;
        }
    }

    // A whole scan request, each field from its usual values or any.
    void request() {
        SCANLIBScanRequest& r = m_caller.block.fScannerCmd;
        auto s16 = [&](std::initializer_list<int32_t> usual) {
            return static_cast<int16_t>(m_input.choose(usual));
        };
        r.fResolution.x = s16({300, 100, 150, 200, 600, 1200, 75, 2400, 0, -1, 32767, 1});
        r.fResolution.y = m_input.flag() ? r.fResolution.x : s16({300, 100, 600, 1200, 0, -300});
        r.fArea.x = m_input.choose({0, 120, 1200, -1, 14040});
        r.fArea.y = m_input.choose({0, 120, 1200, -1, 16800});
        r.fArea.w = m_input.choose({10200, 1200, 1, 0, 14040, -1200, 2147483647, 12});
        r.fArea.h = m_input.choose({13200, 1200, 1, 0, 16800, -1, 2147483647, 7});
        r.fCMode = s16({0, 2, 5, 16, 17, 18, 19, 32, 33, 34, 35, 48, 49, 50, 1, 3, -1});
        r.fBitsPerPixel = s16({1, 8, 24, 0, 16});
        r.fThreshold = s16({128, 0, 255, -1, 256});
        r.fReverseImage = s16({0, 1});
        r.fLampColor = s16({0, 1, 2, 3});
        r.fDraft = s16({0, 1});
        r.fGamma.num = s16({100, 0, 220, 180, -1, 1});
        r.fGamma.size = s16({256, 0, 1024});
        r.fBGRemoval = s16({0, 1});
        r.fSegmentation = s16({0, 1});
        r.fDynamicThreshold = s16({0, 1});
        r.fCompressionXfer = static_cast<uint32_t>(m_input.choose({0, 1, 2, 3, 4}));
        r.fRotate = s16({0, 90, 180, 270, 45, -90, 360});
        r.fWIA = s16({0, 1});
        m_caller.workDir = m_input.pick<WorkDir>(
            {WorkDir::kFolder, WorkDir::kNone, WorkDir::kEmpty, WorkDir::kTooLong});
    }

    // The caller's buffers: each present with its size or absent with a size of its own.
    void buffers() {
        const uint8_t which = m_input.byte();
        const bool present = (which & 8) == 0;
        switch (which % 5) {
            case 0: {
                const auto size = static_cast<uint32_t>(
                    m_input.choose({10000, 0, 1, 2550, 7650, 65536, 256 << 10, 3}));
                m_caller.data.reset();
                m_caller.transferSize = size;
                if (present)
                    m_caller.data.emplace(size % (kMaxTransfer + 1), 0);
                break;
            }
            case 1: {
                const auto size =
                    static_cast<uint32_t>(m_input.choose({32, 0, 1, 16, 31, 64, 4096, 65536}));
                m_caller.scanSetup.reset();
                m_caller.scanSetupSize = size;
                if (present)
                    m_caller.scanSetup.emplace(size % (kMaxSetup + 1), 0);
                break;
            }
            case 2: {
                const auto size =
                    static_cast<uint32_t>(m_input.choose({16, 0, 1, 8, 32, 256, 4096}));
                m_caller.buttonName.reset();
                m_caller.buttonNameSize = size;
                if (present)
                    m_caller.buttonName = m_input.bytes(size % (kMaxSetup + 1));
                break;
            }
            case 3:
                m_caller.iccBuffer = present;
                break;
            default:
                m_caller.gamma.reset();
                if (present)
                    m_caller.gamma = m_input.bytes(kGammaTableBytes);
                break;
        }
    }

    // Opens the port unless this caller has it open: a second open leaves the first handle
    // open (as it must), which a run of many inputs would pile up.
    void open() {
        const uint8_t choice = m_input.byte() % 5;
        if (m_handle != INVALID_HANDLE_VALUE)
            return;
        std::string path;
        switch (choice) {
            case 0:
                path = "\\\\.\\KvarnScanner0";
                break;
            case 1:
            case 2:  // no path
                break;
            case 3:
                path = std::string(300, 'x');
                break;
            default: {
                const std::vector<uint8_t> bytes = m_input.bytes(m_input.byte() % 33);
                path.assign(bytes.begin(), bytes.end());
                path = path.substr(0, path.find('\0'));
                break;
            }
        }
        // A fresh copy, freed when the call returns.
        std::unique_ptr<char[]> copy(new char[path.size() + 1]);
        std::memcpy(copy.get(), path.c_str(), path.size() + 1);
        m_device->fOpenDevice(choice == 2 ? nullptr : copy.get(), &m_handle);
    }

    void close() {
        m_device->fCloseDevice(m_handle);
        m_handle = INVALID_HANDLE_VALUE;
    }

    // An event wait that ends at once: on an event the simulator (or, in stub mode, the
    // registry) holds, else on an abort event set before.
    void wait() {
        const auto size = static_cast<DWORD>(m_input.choose({4, 0, 1, 3, 8, 16, 64}) & 0xFF);
        const bool press = m_input.flag();
        std::vector<uint8_t> event = m_input.bytes(1 + m_input.byte() % 16);
        bool pressed = false;
        if (press && m_settings.stub) {
            // The stub's event is pending while its fourth byte is not zero.
            event.resize(std::max<size_t>(event.size(), 4));
            event[3] |= 1;
            m_settings.stubEvent = event;
            SimSession::instance().apply(m_settings);
            m_settings.stubEvent.reset();
            pressed = true;
        } else if (press) {
            pressed = m_sim.PushEvent(event.data(), static_cast<uint32_t>(event.size())) != 0;
        }
        HANDLE abort = plat::CreateEventA(nullptr, TRUE, pressed ? FALSE : TRUE, nullptr);
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[size]);
        DWORD transferred = 0xFFFFFFFF;
        const BOOL ok = m_device->fWaitOnDevice(abort, buffer.get(), size, &transferred);
        KVARN_FUZZ_CHECK(!ok || transferred <= size, "the wait reported %u bytes into %u",
                         transferred, size);
        plat::SetEvent(abort);
        plat::CloseHandle(abort);
    }

    void fault() {
        if (m_faults >= kMaxFaults)
            return;
        ++m_faults;
        KvarnSimFault fault{};
        fault.kind = 1 + m_input.byte() % 7u;
        fault.opcode = static_cast<uint32_t>(
            m_input.choose({KVARN_SIM_ANY_OPCODE, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47,
                            0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x53, 0x60, 0x66}));
        fault.times = m_input.byte() % 5u;
        fault.phase = 1 + m_input.byte() % 3u;
        fault.status =
            static_cast<uint32_t>(m_input.choose({0x08, 0x09, 0x02, 0x18, 0x19, 0x00, 0x22}));
        fault.flags = m_input.byte();
        fault.bytes = static_cast<uint32_t>(m_input.choose({0, 1, 2, 3, 10, 17, 36, 77, 65536}));
        fault.error = static_cast<uint32_t>(m_input.choose({0, 31, 995, 996, 997, 1460, 6, 21}));
        const std::vector<uint8_t> sense = m_input.bytes(sizeof fault.sense);
        std::memcpy(fault.sense, sense.data(), sizeof fault.sense);
        if (fault.kind == KVARN_SIM_FAULT_STALL && fault.times == 0)
            fault.times = 1;  // each costs a capped wait; "always" would cost one per transfer
        if (fault.kind == KVARN_SIM_FAULT_STATUS_LENGTH)
            fault.bytes %= kMaxStatusLength + 1;
        m_sim.AddFault(&fault);
    }

    // The port switches change while the library runs: it reads them at every port operation.
    void switchSettings() {
        const uint8_t settings = m_input.byte();
        m_settings.stub = (settings & 3) == 2;
        m_settings.mirovel = (settings & 4) != 0;
        m_settings.feederPages =
            settings & 8 ? std::optional<uint32_t>(m_input.choose({0, 1, 25, 2})) : std::nullopt;
        // The log levels were read at load and stay.
        SimSession::instance().apply(m_settings);
    }

    FuzzInput& m_input;
    const KvarnSimApi& m_sim;
    kvarn::fuzz::QuickDeviceTime m_time;
    PortSettings m_settings;
    std::unique_ptr<kvarn::CScanDevice> m_device;
    HANDLE m_handle = INVALID_HANDLE_VALUE;
    Caller m_caller;
    int32_t m_state = 0;
    size_t m_faults = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SimSession::instance();
    const size_t descriptors = kvarn::fuzz::openDescriptorCount();
    FuzzInput input(data, size);
    {
        Run run(input);
        run.start();
        run.operate();
        run.end();
    }
    KVARN_FUZZ_CHECK(kvarn::fuzz::openDescriptorCount() == descriptors,
                     "%zu file descriptors were left open",
                     kvarn::fuzz::openDescriptorCount() - descriptors);
    return 0;
}
