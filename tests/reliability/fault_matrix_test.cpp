// Every command a scan sends, under every fault the simulator injects, in every page layout:
// the status and sense words the page ends with, the log lines, the handles and global memory
// the page leaves behind, and a page afterwards that scans right. The table of outcomes is
// printed.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocol/commands.h"
#include "reliability/scan_rig.h"

namespace kvarn::reliability {
namespace {

using namespace protocol;

// What kind of command a row faults: its phases and its retry.
enum class Kind { kNoData, kDataOut, kDataIn, kRead, kSense };

struct Row {
    const char* name;
    uint8_t opcode;
    uint32_t skip;  // earlier commands of the opcode in the page
    Kind kind;
    int16_t command;  // the command that sends it (READ: in an unrotated page)
    bool once;        // sent without busy retry
    bool keepsSide;   // failing before SCAN, it leaves the duplex side to the page started again
    bool perLine = false;  // the page read with bReadDataPerLine: a READ for every request
};

const Row kRows[] = {
    {"SET WINDOW 45h", kOpSetWindow, 0, Kind::kDataOut, kSetToStartSCANLIB, false, true},
    {"STATUS CHECK 4Dh (window)", kOpStatusCheck, 0, Kind::kNoData, kSetToStartSCANLIB, false,
     true},
    {"GET WINDOW 46h", kOpGetWindow, 0, Kind::kDataIn, kSetToStartSCANLIB, false, true},
    {"READ IMAGE SIZE 4Eh (start)", kOpReadImageSize, 0, Kind::kDataIn, kSetToStartSCANLIB, false,
     true},
    {"SEND 47h", kOpSend, 0, Kind::kDataOut, kSetToStartSCANLIB, false, true},
    {"STATUS CHECK 4Dh (gamma)", kOpStatusCheck, 1, Kind::kNoData, kSetToStartSCANLIB, false, true},
    {"SCAN 48h", kOpScan, 0, Kind::kNoData, kSetToStartSCANLIB, false, false},
    {"TEST UNIT READY 42h (shading)", kOpTestUnitReady, 0, Kind::kNoData, kShadingWaitSCANLIB, true,
     false},
    {"READ 49h", kOpRead, 0, Kind::kRead, kReadDataSCANLIB, false, false},
    {"READ 49h (3rd, per line)", kOpRead, 2, Kind::kRead, kReadDataSCANLIB, false, false, true},
    {"READ IMAGE SIZE 4Eh (end)", kOpReadImageSize, 1, Kind::kDataIn, kReadDataSCANLIB, false,
     false},
    {"TEST UNIT READY 42h (end)", kOpTestUnitReady, 1, Kind::kNoData, kReadDataSCANLIB, false,
     false},
    {"REQUEST SENSE 4Bh", kOpRequestSense, 0, Kind::kSense, kReadDataSCANLIB, false, false},
};

// Busy 08h outlasted and not, busy 09h (scanning) not outlasted, CHECK CONDITION, short and long
// data, a status phase of 1 and of 3 bytes, a transfer that fails at once or never completes in
// the command phase and in the last phase, the device gone.
enum class Fault {
    kBusyUnder,
    kBusyOver,
    kScanningBusy,
    kCheck,
    kShort,
    kLong,
    kStatusShort,
    kStatusLong,
    kCommandFails,
    kCommandStalls,
    kFail,
    kStall,
    kGone
};
constexpr std::array<Fault, 13> kFaults = {
    Fault::kBusyUnder,    Fault::kBusyOver,      Fault::kScanningBusy, Fault::kCheck,
    Fault::kShort,        Fault::kLong,          Fault::kStatusShort,  Fault::kStatusLong,
    Fault::kCommandFails, Fault::kCommandStalls, Fault::kFail,         Fault::kStall,
    Fault::kGone};
const char* faultName(Fault fault) {
    switch (fault) {
        case Fault::kBusyUnder:
            return "busy x61";
        case Fault::kBusyOver:
            return "busy x62";
        case Fault::kScanningBusy:
            return "09h x62";
        case Fault::kStatusShort:
            return "status 1";
        case Fault::kStatusLong:
            return "status 3";
        case Fault::kCommandFails:
            return "cmd fails";
        case Fault::kCommandStalls:
            return "cmd stall";
        case Fault::kCheck:
            return "check";
        case Fault::kShort:
            return "short";
        case Fault::kLong:
            return "long";
        case Fault::kFail:
            return "fails";
        case Fault::kStall:
            return "stalls";
        case Fault::kGone:
            return "gone";
    }
    return "?";
}

constexpr Layout kLayouts[] = {Layout::kUnrotated, Layout::kRotated90, Layout::kJpeg,
                               Layout::kDuplex};

// KVARN_FAULT_MATRIX=quick (set for the Windows build's run under Wine, where a faulted page
// costs ten times as much): every command under every fault in the unrotated layout only, and a
// tenth of the stalled and gone rounds, still in every layout.
bool quickMatrix() {
    const char* value = std::getenv("KVARN_FAULT_MATRIX");
    return value && std::string(value) == "quick";
}

std::vector<Layout> matrixLayouts() {
    if (quickMatrix())
        return {Layout::kUnrotated};
    return {std::begin(kLayouts), std::end(kLayouts)};
}

// The busy pauses the retry allows: 61 busy answers are outlasted, 62 are not.
constexpr uint32_t kBusyOutlasted = 61;
// The device's sense data for its CHECK CONDITION: key 5, code 24h, qualifier 1.
constexpr uint8_t kSenseKey = 5, kSenseCode = 0x24, kSenseQualifier = 1;

KvarnSimFault faultFor(const Row& row, Fault fault) {
    KvarnSimFault f{};
    f.opcode = row.opcode;
    f.skip = row.skip;
    f.times = 1;
    // Failures and stalls hit the last phase the command has.
    f.phase = row.kind == Kind::kNoData ? KVARN_SIM_PHASE_STATUS : KVARN_SIM_PHASE_DATA;
    switch (fault) {
        case Fault::kBusyUnder:
        case Fault::kBusyOver:
            f.kind = KVARN_SIM_FAULT_STATUS;
            f.status = STATUS_BUSY;
            f.times = fault == Fault::kBusyUnder ? kBusyOutlasted : kBusyOutlasted + 1;
            break;
        case Fault::kScanningBusy:
            f.kind = KVARN_SIM_FAULT_STATUS;
            f.status = STATUS_BUSY_STILOOP;
            f.times = kBusyOutlasted + 1;
            break;
        case Fault::kStatusShort:
        case Fault::kStatusLong:
            f.kind = KVARN_SIM_FAULT_STATUS_LENGTH;
            f.bytes = fault == Fault::kStatusShort ? 1 : 3;
            break;
        case Fault::kCommandFails:
            f.kind = KVARN_SIM_FAULT_FAIL;
            f.phase = KVARN_SIM_PHASE_COMMAND;
            break;
        case Fault::kCommandStalls:
            f.kind = KVARN_SIM_FAULT_STALL;
            f.phase = KVARN_SIM_PHASE_COMMAND;
            break;
        case Fault::kCheck:
            f.kind = KVARN_SIM_FAULT_CHECK_CONDITION;
            f.sense[0] = 0x70;
            f.sense[2] = kSenseKey;
            f.sense[12] = kSenseCode;
            f.sense[13] = kSenseQualifier;
            break;
        case Fault::kShort:
            f.kind = KVARN_SIM_FAULT_SHORT_DATA;
            f.bytes = 10;
            break;
        case Fault::kLong:
            f.kind = KVARN_SIM_FAULT_LONG_DATA;
            f.bytes = 100;
            break;
        case Fault::kFail:
            f.kind = KVARN_SIM_FAULT_FAIL;
            break;
        case Fault::kStall:
            f.kind = KVARN_SIM_FAULT_STALL;
            break;
        case Fault::kGone:
            f.kind = KVARN_SIM_FAULT_GONE;
            break;
    }
    return f;
}

// How a faulted page should end.
struct Expected {
    bool applies = true;  // false: the fault has no phase to hit, the page scans
    PageResult result;    // command 0: the page completes
    const char* line = nullptr;
};

Expected ends(int16_t command, uint16_t status, uint16_t key, const char* line) {
    Expected e;
    e.result.command = command;
    e.result.status = status;
    e.result.senseKey = key;
    e.line = line;
    return e;
}

bool readsInThread(Layout layout) {
    return layout == Layout::kRotated90 || layout == Layout::kDuplex;
}

Expected expectedFor(const Row& row, Fault fault, Layout layout) {
    int16_t command = row.command;
    if ((row.kind == Kind::kRead || row.kind == Kind::kSense) && readsInThread(layout))
        command = kTransferReadySCANLIB;
    constexpr const char* kNotEnough = "Scanner_Command2() : Acquired data is not enough.";
    const bool jpeg = layout == Layout::kJpeg;
    const char* sourceShort = jpeg ? "CImageSource - GetLinesData() : Acquired data is 0."
                              : row.perLine
                                  ? "CImageSource - GetLinesData() : Acquired data is not enough."
                                  : "ReadDataFixedBytes() : Acquired data is not enough.";
    const bool hasData = row.kind != Kind::kNoData;
    if (row.kind == Kind::kSense)
        return ends(command, STATUS_CHECKCONDITION, 4, "Request Sense failed.");
    switch (fault) {
        case Fault::kBusyUnder:
            if (row.once)
                return ends(command, STATUS_BUSY, 0, "LowerTarskSCANLIB() --> STATUS_BUSY");
            return Expected{};
        case Fault::kBusyOver:
            if (row.once)
                return ends(command, STATUS_BUSY, 0, "LowerTarskSCANLIB() --> STATUS_BUSY");
            return ends(command, STATUS_CHECKCONDITION, 4, "STATUS_BUSY_STILOOP still continues.");
        case Fault::kScanningBusy:
            // The shading wait takes a device busy scanning for a ready one; the busy answers
            // left over are outlasted by the page's last TEST UNIT READY.
            if (row.once)
                return Expected{};
            return ends(command, STATUS_CHECKCONDITION, 4, "STATUS_BUSY_STILOOP still continues.");
        case Fault::kStatusShort:
            return ends(command, STATUS_IOERROR, 0,
                        "        *** CAUTION *** ReadFile() dwBytes=2, dwActualBytes=1");
        case Fault::kStatusLong:
            return ends(command, STATUS_IOERROR, 0,
                        "        *** CAUTION *** ReadFile() dwBytes=2, dwActualBytes=3");
        case Fault::kCommandFails:
            return ends(command, STATUS_IOERROR, 0,
                        "        ***** ERROR ***** IOCTL_WRITE_REGISTERS failed. bret = FALSE");
        case Fault::kCommandStalls:
            return ends(command, STATUS_IOERROR, 0,
                        "        *** IOCTL_WRITE_REGISTERS : Timeout. ");
        case Fault::kCheck: {
            Expected e = ends(command, STATUS_CHECKCONDITION, kSenseKey,
                              "STATUS_CHECKCONDITION(2)(key=05h, code=24h, codeQual=01h)");
            e.result.senseCode = kSenseCode;
            e.result.senseQualifier = kSenseQualifier;
            return e;
        }
        case Fault::kShort:
            if (!hasData) {
                Expected e;
                e.applies = false;
                return e;
            }
            // Read request by request, a compressed stream short of bytes goes on to the
            // decoder, which fails where the stream ends too soon.
            if (row.kind == Kind::kRead && jpeg && row.perLine)
                return ends(command, STATUS_INVALIDPARAM, 0, "IPMErrorCheck() - E_FAIL (80004005)");
            if (row.kind == Kind::kRead)
                return ends(command, STATUS_CHECKCONDITION, 4, sourceShort);
            return ends(command, STATUS_CHECKCONDITION, 4, kNotEnough);
        case Fault::kLong:
            if (!hasData) {
                Expected e;
                e.applies = false;
                return e;
            }
            // A READ takes no more than it asked for.
            if (row.kind == Kind::kRead)
                return Expected{};
            return ends(command, STATUS_CHECKCONDITION, 4, kNotEnough);
        case Fault::kFail:
            return ends(command, STATUS_IOERROR, 0,
                        row.kind == Kind::kDataOut
                            ? "        ***** ERROR ***** WriteFile() failed. bret = FALSE"
                            : "        ***** ERROR ***** ReadFile() failed. bret = FALSE");
        case Fault::kStall:
            if (!hasData)
                return ends(command, STATUS_IOERROR, 0, "        *** ReadFile() : Timeout. ");
            if (row.kind == Kind::kDataOut)
                return ends(command, STATUS_CHECKCONDITION, 4,
                            "        *** WriteFile() : Timeout. ");
            if (row.kind == Kind::kRead)
                return ends(command, STATUS_CHECKCONDITION, 4, sourceShort);
            return ends(command, STATUS_CHECKCONDITION, 4, kNotEnough);
        case Fault::kGone:
            return ends(command, STATUS_IOERROR, 0,
                        "        ***** ERROR ***** IOCTL_WRITE_REGISTERS failed. bret = FALSE");
    }
    return Expected{};
}

std::string resultText(const PageResult& r) {
    if (r.ok())
        return "good";
    char text[48];
    if (r.status == STATUS_CHECKCONDITION) {
        std::snprintf(text, sizeof text, "2/%X/%02X/%02X", r.senseKey, r.senseCode,
                      r.senseQualifier);
    } else {
        std::snprintf(text, sizeof text, "%u", r.status);
    }
    return text;
}

bool sameResult(const PageResult& a, const PageResult& b) {
    return a.command == b.command && a.status == b.status && a.senseKey == b.senseKey &&
           a.senseCode == b.senseCode && a.senseQualifier == b.senseQualifier;
}

// The exit line of the dispatcher for a failed command.
std::string exitLine(const PageResult& r) {
    if (r.status == STATUS_BUSY)
        return "    LowerTarskSCANLIB() --> STATUS_BUSY";
    if (r.status == STATUS_IOERROR)
        return "    LowerTarskSCANLIB() --> ***** Error ***** STATUS_IOERROR(241)";
    if (r.status == STATUS_INVALIDPARAM)
        return "    LowerTarskSCANLIB() --> ***** Error ***** STATUS_INVALIDPARAM(242)";
    char text[160];
    std::snprintf(text, sizeof text,
                  "    LowerTarskSCANLIB() --> ***** Error ***** STATUS_CHECKCONDITION(2)"
                  "(key=%02Xh, code=%02Xh, codeQual=%02Xh)",
                  r.senseKey, r.senseCode, r.senseQualifier);
    return text;
}

// One layout's session: pages, the duplex side of the next page, the resources a page leaves.
class MatrixSession {
  public:
    explicit MatrixSession(Layout layout)
        : m_layout(layout), m_request(ScanRig::requestFor(layout)) {}

    bool start(std::string& why) {
        if (!m_rig.loaded()) {
            why = m_rig.error();
            return false;
        }
        if (!m_rig.start(m_layout == Layout::kDuplex)) {
            why = "the scanner does not start";
            return false;
        }
        return true;
    }

    // A page without faults; false with the reason when it does not scan right.
    bool goodPage(std::string& why) {
        const bool back = takeSide();
        Bytes image;
        const PageResult r = m_rig.scanPage(m_request, 16, image);
        if (!r.ok()) {
            why = "the page after it fails with " + resultText(r);
            return false;
        }
        const int16_t turn = static_cast<int16_t>((m_request.rotate + (back ? 180 : 0)) % 360);
        const Bytes expected = m_rig.expectedImage(m_request, turn);
        const double difference = ScanRig::meanDifference(image, expected);
        const bool right = m_request.jpeg ? difference >= 0 && difference < 6.0 : image == expected;
        if (!right) {
            why = "the page after it differs from the device's page";
            return false;
        }
        // What a finished page holds (its chain; a turned page also its thread's stop event).
        std::optional<ResourceFigures>& base = m_afterPage[back];
        const ResourceFigures now = resourceFigures();
        if (!base) {
            base = now;
        } else if (now.handles != base->handles || now.globalBlocks != base->globalBlocks ||
                   now.descriptors != base->descriptors) {
            why = resourcesLeftText(now, *base);
            return false;
        }
        return true;
    }

    // A duplex page is faulted on a back side, which goes through the acquisition thread.
    bool toBackSide(std::string& why) {
        if (m_layout == Layout::kDuplex && !m_nextBack)
            return goodPage(why);
        return true;
    }

    // The faulted page; the cell's text, and `why` when it is not what the row says.
    std::string faultedPage(const Row& row, Fault fault, std::string& why) {
        ScanRig& rig = m_rig;
        if (!toBackSide(why))
            return "FAIL";
        const Expected expected = expectedFor(row, fault, m_layout);
        if (row.kind == Kind::kSense) {
            KvarnSimFault check{};
            check.kind = KVARN_SIM_FAULT_CHECK_CONDITION;
            check.opcode = kOpRead;
            check.times = 1;
            rig.addFault(check);
        }
        rig.addFault(faultFor(row, fault));
        rig.registry().setDword(test::kDebugKey, "bReadDataPerLine", row.perLine ? 1 : 0);
        const size_t logged = rig.logSize();
        const bool back = m_layout == Layout::kDuplex && m_nextBack;
        // A page that reached SCAN has used its side.
        const bool turned = !(row.keepsSide && expected.applies && !expected.result.ok());
        Bytes image;
        const PageResult got = rig.scanPage(m_request, 16, image);
        rig.sim().ClearFaults();
        rig.registry().setDword(test::kDebugKey, "bReadDataPerLine", 0);
        if (turned)
            takeSide();
        const std::string text = rig.log(logged);

        const PageResult& want = expected.result;
        if (!sameResult(got, want)) {
            why = "ends with command " + std::to_string(got.command) + " " + resultText(got) +
                  ", not command " + std::to_string(want.command) + " " + resultText(want);
        } else if (expected.line && text.find(expected.line) == std::string::npos) {
            why = std::string("no log line \"") + expected.line + "\"";
        } else if (!got.ok() && text.find(exitLine(got)) == std::string::npos) {
            why = "no exit line \"" + exitLine(got) + "\"";
        } else if (rig.sim().GetViolationCount() != 0) {
            why = "the device saw transfers out of order";
        } else if (rig.sim().GetPendingCount() != 0) {
            why = "a transfer is left pending";
        } else if (got.ok() && !image.empty() && !m_request.jpeg && !back &&
                   image != rig.expectedImage(m_request, m_request.rotate)) {
            why = "the page's image differs";
        }
        if (!why.empty() && std::getenv("FM_DUMP"))
            std::printf("%s\n", text.c_str());
        if (!why.empty() && std::getenv("FM_DUMP"))
            std::printf("%s\n", text.c_str());
        if (fault == Fault::kGone && !rig.replug()) {
            why = "the device does not come back";
            m_nextBack = false;
            return "FAIL";
        }
        if (fault == Fault::kGone)
            m_nextBack = false;
        if (why.empty())
            goodPage(why);
        if (!why.empty())
            return "FAIL " + resultText(got);
        return expected.applies ? resultText(got) : "n/a";
    }

  private:
    // The side of the next page, turned for the one after.
    bool takeSide() {
        if (m_layout != Layout::kDuplex)
            return false;
        const bool back = m_nextBack;
        m_nextBack = !m_nextBack;
        return back;
    }

    Layout m_layout;
    PageRequest m_request;
    ScanRig m_rig;
    bool m_nextBack = false;
    std::optional<ResourceFigures> m_afterPage[2];
};

TEST(FaultMatrixTest, EveryScanCommandUnderEveryFaultInEveryLayout) {
    std::string table;
    for (Layout layout : matrixLayouts()) {
        SCOPED_TRACE(layoutName(layout));
        MatrixSession session(layout);
        std::string why;
        ASSERT_TRUE(session.start(why)) << why;
        ASSERT_TRUE(session.goodPage(why)) << why;
        table += std::string("\n") + layoutName(layout) + "\n";
        char cell[64];
        std::snprintf(cell, sizeof cell, "| %-30s |", "command");
        table += cell;
        for (Fault fault : kFaults) {
            std::snprintf(cell, sizeof cell, " %-9s |", faultName(fault));
            table += cell;
        }
        table += "\n|" + std::string(32, '-') + "|";
        for (size_t i = 0; i < kFaults.size(); ++i)
            table += std::string(11, '-') + "|";
        table += "\n";
        for (const Row& row : kRows) {
            std::snprintf(cell, sizeof cell, "| %-30s |", row.name);
            table += cell;
            for (Fault fault : kFaults) {
                why.clear();
                const std::string text = session.faultedPage(row, fault, why);
                EXPECT_TRUE(why.empty()) << layoutName(layout) << ", " << row.name << ", "
                                         << faultName(fault) << ": " << why;
                std::snprintf(cell, sizeof cell, " %-9s |", text.c_str());
                table += cell;
            }
            table += "\n";
        }
    }
    std::printf("%s\n", table.c_str());
}

// The two faults that leave a transfer behind: a READ that never completes (ended by the port's
// time limit) and a device unplugged during the page; 200 pages of each, across the layouts, each
// followed by a right page, with the handles, blocks and descriptors of a page unchanged.
TEST(FaultMatrixTest, StalledReadsAndGoneDevicesLeaveNothingBehind) {
    const int kRoundsPerLayout = quickMatrix() ? 5 : 50;
    const Row& read = kRows[8];
    ASSERT_EQ(read.opcode, kOpRead);
    for (Layout layout : kLayouts) {
        SCOPED_TRACE(layoutName(layout));
        MatrixSession session(layout);
        std::string why;
        ASSERT_TRUE(session.start(why)) << why;
        ASSERT_TRUE(session.goodPage(why)) << why;
        for (int round = 0; round < kRoundsPerLayout; ++round) {
            for (Fault fault : {Fault::kStall, Fault::kGone}) {
                why.clear();
                session.faultedPage(read, fault, why);
                ASSERT_TRUE(why.empty()) << faultName(fault) << " " << round << ": " << why;
            }
        }
    }
}

// A duplex page that fails before the device is told to scan has not used up its side: the page
// started again is that side, and the sides of the batch stay in step with the sheets.
TEST(FaultMatrixTest, ADuplexPageThatFailsBeforeTheScanKeepsItsSide) {
    ScanRig rig;
    ASSERT_TRUE(rig.loaded()) << rig.error();
    ASSERT_TRUE(rig.start(true));
    const PageRequest request = ScanRig::requestFor(Layout::kDuplex);
    Bytes image;
    ASSERT_TRUE(rig.scanPage(request, 16, image).ok());
    ASSERT_FALSE(rig.expectedImage(request, 0) == rig.expectedImage(request, 180));
    ASSERT_TRUE(rig.scanPage(request, 16, image).ok());
    // front, back refused at SEND, back, front refused at the gamma STATUS CHECK, front, back
    struct Step {
        uint8_t failingOpcode;  // 0: none
        uint32_t skip;
        bool back;
    };
    const Step steps[] = {{0, 0, false}, {kOpSend, 0, true},
                          {0, 0, true},  {kOpStatusCheck, 1, false},
                          {0, 0, false}, {0, 0, true}};
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        const Step& step = steps[i];
        if (step.failingOpcode != 0) {
            KvarnSimFault check{};
            check.kind = KVARN_SIM_FAULT_CHECK_CONDITION;
            check.opcode = step.failingOpcode;
            check.skip = step.skip;
            check.times = 1;
            check.sense[2] = kSenseKey;
            rig.addFault(check);
        }
        const PageResult r = rig.scanPage(request, 16, image);
        rig.sim().ClearFaults();
        if (step.failingOpcode != 0) {
            EXPECT_EQ(r.command, kSetToStartSCANLIB);
            EXPECT_EQ(r.status, STATUS_CHECKCONDITION);
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.command << " " << r.status;
        EXPECT_TRUE(image == rig.expectedImage(request, step.back ? 180 : 0));
    }
}

}  // namespace
}  // namespace kvarn::reliability
