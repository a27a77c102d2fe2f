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
        : block_(new SCANLIBParam(caller.block)),
          data_(copyOf(caller.data)),
          scanSetup_(copyOf(caller.scanSetup)),
          buttonName_(copyOf(caller.buttonName)),
          gamma_(copyOf(caller.gamma)),
          icc_(caller.iccBuffer ? new char[kIccNameBytes] : nullptr) {
        const std::string& folder = SimSession::instance().folder();
        switch (caller.workDir) {
            case WorkDir::kNone:
                break;
            case WorkDir::kEmpty:
                workDir_ = std::make_unique<std::string>();
                break;
            case WorkDir::kFolder:
                workDir_ = std::make_unique<std::string>(folder);
                break;
            case WorkDir::kTooLong:
                workDir_ = std::make_unique<std::string>(folder + "\\" + std::string(250, 'd'));
                break;
        }
        SCANLIBParam& b = *block_;
        b.fDataBuffer = data_.get();
        b.fTransferSize =
            caller.data ? static_cast<uint32_t>(caller.data->size()) : caller.transferSize;
        b.fScanSetupData = scanSetup_.get();
        b.fScanSetupSize = caller.scanSetup ? static_cast<uint32_t>(caller.scanSetup->size())
                                            : caller.scanSetupSize;
        b.fButtonNameData = buttonName_.get();
        b.fButtonNameSize = caller.buttonName ? static_cast<uint32_t>(caller.buttonName->size())
                                              : caller.buttonNameSize;
        b.fScannerCmd.fGammaData = gamma_.get();
        b.fICCProfileName = icc_.get();
        b.fScannerCmd.fszWorkDir = workDir_ ? workDir_->c_str() : nullptr;
        before_ = b;
    }

    SCANLIBParam* block() { return block_.get(); }

    // The caller's bytes are as they were; the block (its pointers cleared) goes back to the
    // caller for the next command.
    void finish(Caller& caller) {
        const auto* was = reinterpret_cast<const uint8_t*>(&before_);
        const auto* now = reinterpret_cast<const uint8_t*>(block_.get());
        for (size_t i = 0; i < sizeof(SCANLIBParam); ++i) {
            KVARN_FUZZ_CHECK(!callerMask().caller[i] || was[i] == now[i],
                             "byte 0x%03zx of the block, the caller's, was written", i);
        }
        caller.block = *block_;
        caller.block.fDataBuffer = nullptr;
        caller.block.fScanSetupData = nullptr;
        caller.block.fButtonNameData = nullptr;
        caller.block.fScannerCmd.fGammaData = nullptr;
        caller.block.fICCProfileName = nullptr;
        caller.block.fScannerCmd.fszWorkDir = nullptr;
    }

  private:
    std::unique_ptr<SCANLIBParam> block_;
    std::unique_ptr<uint8_t[]> data_, scanSetup_, buttonName_, gamma_;
    std::unique_ptr<char[]> icc_;
    std::unique_ptr<std::string> workDir_;
    SCANLIBParam before_{};
};

// ---- one run

class Run {
  public:
    explicit Run(FuzzInput& input) : input_(input), sim_(SimSession::instance().sim()) {}

    void start() {
        sim_.Reset();
        const uint8_t settings = input_.byte();
        settings_.stub = (settings & 3) == 2;
        settings_.mirovel = (settings & 4) != 0;
        // The log mostly off: on, every transfer is several opens of the file.
        constexpr uint32_t kLogLevels[] = {0, 0, 0, 0, 0, 0, 2, 3};
        settings_.logLevel = kLogLevels[settings >> 3 & 7];
        sim_.SetOption(KVARN_SIM_OPTION_COMPLETION, (settings >> 6 & 3u) % 3);
        // Later completions as soon as the simulator's worker gets to them.
        sim_.SetOption(KVARN_SIM_OPTION_COMPLETION_DELAY, 0);
        sim_.SelectModel(input_.pick<const char*>(
            {"scanner", "duplex", "flatbed", "feeder", "legacy", "linegap", "zero"}));
        SimSession::instance().apply(settings_);
        // As at load: the log reads its levels once.
        SimSession::instance().restartLog();
        device_ = std::make_unique<kvarn::CScanDevice>();
        device_->setDeviceTime(&time_);
    }

    void operate() {
        for (size_t i = 0; i < kMaxOperations && !input_.empty(); ++i)
            runOperation(input_.byte());
    }

    void end() {
        close();
        device_.reset();
        KVARN_FUZZ_CHECK(sim_.GetPendingCount() == 0, "%u transfers left pending after close",
                         sim_.GetPendingCount());
        KVARN_FUZZ_CHECK(sim_.GetViolationCount() == 0,
                         "%u transfers broke the command/status/data order",
                         sim_.GetViolationCount());
        sim_.Reset();
    }

  private:
    void runOperation(uint8_t op) {
        if (op == kPageOperation) {
            page();
            return;
        }
        if (op < 112) {
            command(input_.pick<int16_t>({1,  2,  3,  5,   7,  8,  9,  10, 11, 12, 13, 14, 15,
                                          16, 17, 18, 19,  20, 21, 22, 23, 24, 25, 26, 27, 28,
                                          29, 30, 32, 100, 4,  6,  31, 0,  33, 99, -1}));
            return;
        }
        switch (op % 16) {
            case 0:
                command(static_cast<int16_t>(input_.u16()));
                break;
            case 1:
                device_->LowerTarskSCANLIB(static_cast<int16_t>(input_.u16()), nullptr);
                KVARN_FUZZ_CHECK(device_->getSequenceState() == state_,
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
                sim_.ClearFaults();
                break;
            case 11:
                sim_.SetOption(KVARN_SIM_OPTION_OPEN_ERROR,
                               static_cast<uint32_t>(input_.choose({0, 2, 5, 31, 1167})));
                break;
            case 12:
                sim_.SelectModel(input_.pick<const char*>(
                    {"scanner", "duplex", "flatbed", "feeder", "legacy", "linegap", "zero"}));
                break;
            case 13:
                switchSettings();
                break;
            default:
                command(input_.pick<int16_t>({kInitializeSCANLIB, kDeviceSearchSCANLIB,
                                              kGetScannerModeSCANLIB, kScannerReserveSCANLIB,
                                              kSetToStartSCANLIB, kShadingWaitSCANLIB,
                                              kTransferReadySCANLIB, kReadDataSCANLIB}));
                break;
        }
    }

    void command(int16_t code) {
        CommandCall call(caller_);
        device_->LowerTarskSCANLIB(code, call.block());
        const SCANLIBParam& block = *call.block();
        const int32_t state = device_->getSequenceState();
        if (!allowed(code, state_)) {
            KVARN_FUZZ_CHECK(block.status == STATUS_INVALIDPARAM && block.senseKey == 0 &&
                                 block.senseCode == 0 && block.senseQualifier == 0,
                             "refused command %d answered status %u", code, block.status);
            KVARN_FUZZ_CHECK(state == state_, "refused command %d moved the state %d to %d", code,
                             state_, state);
        } else {
            const int32_t expected = stateAfter(code, state_, block.status);
            KVARN_FUZZ_CHECK(state == expected,
                             "command %d in state %d, status %u: state %d, not %d", code, state_,
                             block.status, state, expected);
            KVARN_FUZZ_CHECK(
                !isNoOperation(code) || (block.status == STATUS_GOOD && block.senseKey == 0),
                "no-operation command %d answered status %u", code, block.status);
            state_ = state;
        }
        call.finish(caller_);
    }

    // A whole page as a data source scans it: set to start, shading wait, transfer ready
    // polled, then reads of the page's lines into a buffer of exactly the bytes they take, until
    // the page is in or a command fails. The request is the block's, or one of usual values (a
    // small area) in mode, resolution, area, rotation and JPEG transfer; the lines a read are
    // the input's too.
    void page() {
        const uint8_t how = input_.byte();
        if (how & 1)
            usualRequest();
        const auto lines = static_cast<uint32_t>(input_.choose({64, 1, 7, 0, 1000, 3}));
        command(kSetToStartSCANLIB);
        if (caller_.block.status != STATUS_GOOD)
            return;
        command(kShadingWaitSCANLIB);
        if (caller_.block.status != STATUS_GOOD)
            return;
        for (int polls = 0; polls < kMaxPolls; ++polls) {
            command(kTransferReadySCANLIB);
            if (caller_.block.status != STATUS_TRANSFERNOTREADY)
                break;
        }
        for (int reads = 0; reads < kMaxPageReads && caller_.block.status == STATUS_GOOD &&
                            caller_.block.fActualTransferCount < caller_.block.fTotalLines;
             ++reads) {
            const uint32_t left = caller_.block.fTotalLines - caller_.block.fActualTransferCount;
            const uint32_t n = lines == 0 || lines > left ? left : lines;
            const uint64_t bytes = uint64_t{n} * caller_.block.fRowbytes;
            if (bytes == 0 || bytes > kMaxTransfer)
                break;
            caller_.data.emplace(static_cast<size_t>(bytes), 0);
            const uint32_t before = caller_.block.fActualTransferCount;
            command(kReadDataSCANLIB);
            KVARN_FUZZ_CHECK(caller_.block.fActualTransferCount >= before &&
                                 caller_.block.fActualTransferCount - before <= n,
                             "a read of %u lines moved the count from %u to %u", n, before,
                             caller_.block.fActualTransferCount);
        }
    }

    void usualRequest() {
        SCANLIBScanRequest& r = caller_.block.fScannerCmd;
        r.fCMode = static_cast<int16_t>(input_.pick<int32_t>({2, 5, 0, 32, 16, 48, 35, 19, 50}));
        r.fBitsPerPixel = static_cast<int16_t>(r.fCMode == 0 || r.fCMode >= 48   ? 1
                                               : r.fCMode == 2 || r.fCMode >= 32 ? 8
                                                                                 : 24);
        r.fResolution.x = static_cast<int16_t>(input_.pick<int32_t>({100, 75, 150, 200, 300, 600}));
        r.fResolution.y = input_.flag() ? r.fResolution.x : 150;
        r.fArea.x = input_.pick<int32_t>({0, 120, 2400});
        r.fArea.y = input_.pick<int32_t>({0, 240});
        r.fArea.w = input_.pick<int32_t>({1200, 600, 2400, 360, 10200});
        r.fArea.h = input_.pick<int32_t>({1200, 600, 2400, 120, 13200});
        r.fThreshold = 128;
        r.fGamma.num = static_cast<int16_t>(input_.pick<int32_t>({100, 220, 0}));
        r.fRotate = static_cast<int16_t>(input_.pick<int32_t>({0, 90, 180, 270}));
        r.fCompressionXfer = static_cast<uint32_t>(input_.pick<int32_t>({0, 0, 1, 2, 3}));
        r.fReverseImage = static_cast<int16_t>(input_.byte() & 1);
        caller_.workDir = WorkDir::kFolder;
        caller_.block.fWidth = 0;
        caller_.block.fHeight = 0;
    }

    // Bytes anywhere in the block but in its pointers and buffer sizes.
    void poke() {
        const size_t offset = input_.u16() % sizeof(SCANLIBParam);
        const size_t count = 1 + input_.byte() % 16;
        auto* bytes = reinterpret_cast<uint8_t*>(&caller_.block);
        for (size_t i = offset; i < offset + count && i < sizeof(SCANLIBParam); ++i) {
            const uint8_t value = input_.byte();
            if (!callerMask().tied[i])
                bytes[i] = value;
        }
    }

    // A whole scan request, each field from its usual values or any.
    void request() {
        SCANLIBScanRequest& r = caller_.block.fScannerCmd;
        auto s16 = [&](std::initializer_list<int32_t> usual) {
            return static_cast<int16_t>(input_.choose(usual));
        };
        r.fResolution.x = s16({300, 100, 150, 200, 600, 1200, 75, 2400, 0, -1, 32767, 1});
        r.fResolution.y = input_.flag() ? r.fResolution.x : s16({300, 100, 600, 1200, 0, -300});
        r.fArea.x = input_.choose({0, 120, 1200, -1, 14040});
        r.fArea.y = input_.choose({0, 120, 1200, -1, 16800});
        r.fArea.w = input_.choose({10200, 1200, 1, 0, 14040, -1200, 2147483647, 12});
        r.fArea.h = input_.choose({13200, 1200, 1, 0, 16800, -1, 2147483647, 7});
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
        r.fCompressionXfer = static_cast<uint32_t>(input_.choose({0, 1, 2, 3, 4}));
        r.fRotate = s16({0, 90, 180, 270, 45, -90, 360});
        r.fWIA = s16({0, 1});
        caller_.workDir = input_.pick<WorkDir>(
            {WorkDir::kFolder, WorkDir::kNone, WorkDir::kEmpty, WorkDir::kTooLong});
    }

    // The caller's buffers: each present with its size or absent with a size of its own.
    void buffers() {
        const uint8_t which = input_.byte();
        const bool present = (which & 8) == 0;
        switch (which % 5) {
            case 0: {
                const auto size = static_cast<uint32_t>(
                    input_.choose({10000, 0, 1, 2550, 7650, 65536, 256 << 10, 3}));
                caller_.data.reset();
                caller_.transferSize = size;
                if (present)
                    caller_.data.emplace(size % (kMaxTransfer + 1), 0);
                break;
            }
            case 1: {
                const auto size =
                    static_cast<uint32_t>(input_.choose({32, 0, 1, 16, 31, 64, 4096, 65536}));
                caller_.scanSetup.reset();
                caller_.scanSetupSize = size;
                if (present)
                    caller_.scanSetup.emplace(size % (kMaxSetup + 1), 0);
                break;
            }
            case 2: {
                const auto size =
                    static_cast<uint32_t>(input_.choose({16, 0, 1, 8, 32, 256, 4096}));
                caller_.buttonName.reset();
                caller_.buttonNameSize = size;
                if (present)
                    caller_.buttonName = input_.bytes(size % (kMaxSetup + 1));
                break;
            }
            case 3:
                caller_.iccBuffer = present;
                break;
            default:
                caller_.gamma.reset();
                if (present)
                    caller_.gamma = input_.bytes(kGammaTableBytes);
                break;
        }
    }

    // Opens the port unless this caller has it open: a second open leaves the first handle
    // open (as it must), which a run of many inputs would pile up.
    void open() {
        const uint8_t choice = input_.byte() % 5;
        if (handle_ != INVALID_HANDLE_VALUE)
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
                const std::vector<uint8_t> bytes = input_.bytes(input_.byte() % 33);
                path.assign(bytes.begin(), bytes.end());
                path = path.substr(0, path.find('\0'));
                break;
            }
        }
        // A fresh copy, freed when the call returns.
        std::unique_ptr<char[]> copy(new char[path.size() + 1]);
        std::memcpy(copy.get(), path.c_str(), path.size() + 1);
        device_->fOpenDevice(choice == 2 ? nullptr : copy.get(), &handle_);
    }

    void close() {
        device_->fCloseDevice(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }

    // An event wait that ends at once: on an event the simulator (or, in stub mode, the
    // registry) holds, else on an abort event set before.
    void wait() {
        const auto size = static_cast<DWORD>(input_.choose({4, 0, 1, 3, 8, 16, 64}) & 0xFF);
        const bool press = input_.flag();
        std::vector<uint8_t> event = input_.bytes(1 + input_.byte() % 16);
        bool pressed = false;
        if (press && settings_.stub) {
            // The stub's event is pending while its fourth byte is not zero.
            event.resize(std::max<size_t>(event.size(), 4));
            event[3] |= 1;
            settings_.stubEvent = event;
            SimSession::instance().apply(settings_);
            settings_.stubEvent.reset();
            pressed = true;
        } else if (press) {
            pressed = sim_.PushEvent(event.data(), static_cast<uint32_t>(event.size())) != 0;
        }
        HANDLE abort = plat::CreateEventA(nullptr, TRUE, pressed ? FALSE : TRUE, nullptr);
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[size]);
        DWORD transferred = 0xFFFFFFFF;
        const BOOL ok = device_->fWaitOnDevice(abort, buffer.get(), size, &transferred);
        KVARN_FUZZ_CHECK(!ok || transferred <= size, "the wait reported %u bytes into %u",
                         transferred, size);
        plat::SetEvent(abort);
        plat::CloseHandle(abort);
    }

    void fault() {
        if (faults_ >= kMaxFaults)
            return;
        ++faults_;
        KvarnSimFault fault{};
        fault.kind = 1 + input_.byte() % 7u;
        fault.opcode = static_cast<uint32_t>(
            input_.choose({KVARN_SIM_ANY_OPCODE, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47,
                           0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x53, 0x60, 0x66}));
        fault.times = input_.byte() % 5u;
        fault.phase = 1 + input_.byte() % 3u;
        fault.status =
            static_cast<uint32_t>(input_.choose({0x08, 0x09, 0x02, 0x18, 0x19, 0x00, 0x22}));
        fault.flags = input_.byte();
        fault.bytes = static_cast<uint32_t>(input_.choose({0, 1, 2, 3, 10, 17, 36, 77, 65536}));
        fault.error = static_cast<uint32_t>(input_.choose({0, 31, 995, 996, 997, 1460, 6, 21}));
        const std::vector<uint8_t> sense = input_.bytes(sizeof fault.sense);
        std::memcpy(fault.sense, sense.data(), sizeof fault.sense);
        if (fault.kind == KVARN_SIM_FAULT_STALL && fault.times == 0)
            fault.times = 1;  // each costs a capped wait; "always" would cost one per transfer
        if (fault.kind == KVARN_SIM_FAULT_STATUS_LENGTH)
            fault.bytes %= kMaxStatusLength + 1;
        sim_.AddFault(&fault);
    }

    // The port switches change while the library runs: it reads them at every port operation.
    void switchSettings() {
        const uint8_t settings = input_.byte();
        settings_.stub = (settings & 3) == 2;
        settings_.mirovel = (settings & 4) != 0;
        settings_.feederPages =
            settings & 8 ? std::optional<uint32_t>(input_.choose({0, 1, 25, 2})) : std::nullopt;
        // The log levels were read at load and stay.
        SimSession::instance().apply(settings_);
    }

    FuzzInput& input_;
    const KvarnSimApi& sim_;
    kvarn::fuzz::QuickDeviceTime time_;
    PortSettings settings_;
    std::unique_ptr<kvarn::CScanDevice> device_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    Caller caller_;
    int32_t state_ = 0;
    size_t faults_ = 0;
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
