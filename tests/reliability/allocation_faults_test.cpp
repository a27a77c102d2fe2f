// Memory and handles running out in the middle of a page: for each kind of page whose chain
// differs, allocation 0, 1, 2, ... of the page (global memory, the free store's nothrow new, an
// event) fails in turn until a page makes no allocation that fails. Each failed page ends with
// the status of what ran out, says so in the log, leaves no handle, block or descriptor behind,
// and the page after it scans right.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "platform/test_hooks.h"
#include "reliability/scan_rig.h"
#include "scan/image_source.h"

namespace kvarn::reliability {
namespace {

using plat::testing::Allocation;
using plat::testing::FailAllocationAfter;

// More than any page here makes; a sweep that reaches it has not ended.
constexpr unsigned kMaxAllocations = 400;
constexpr uint32_t kLinesPerRead = 16;

struct PageKind {
    const char* name;
    const char* profile;  // the simulator's
    bool duplex;          // the page faulted is a back side
    const char* stage;    // the log line of a stage its chain has
    PageRequest request;
    int16_t dpiY = 0;  // a vertical resolution of its own (0: the request's)
};

// A 1 x 0.5 inch window. The device scans from 100 to 600 dpi: the chain scales other
// resolutions, by two averages below half the size, bilinear below a fifth and above, one
// direction up and the other down, or the bitonal scaler.
const PageKind kKinds[] = {
    {"gray", "duplex", false, " ### m_pGammaG ###", {}},
    // 301 pixels: rows the device pads to its boundary.
    {"colour_line_gap_planes_padded",
     "linegap",
     false,
     " ### m_pLineToDot ###",
     {.widthUnits = 1204, .cMode = 5}},
    {"lineart", "duplex", false, " ### m_pImageSource ###", {.cMode = 0}},
    {"gray_two_averages", "duplex", false, " ### m_pScaling2 - IIpmAverageGray ###", {.dpi = 40}},
    {"gray_bilinear_down", "duplex", false, " ### m_pScaling - IIpmBiLinearGray ###", {.dpi = 20}},
    {"colour_bilinear_up",
     "duplex",
     false,
     " ### m_pScaling - IIpmBiLinearColor ###",
     {.dpi = 900, .cMode = 5}},
    {"gray_ave_linear",
     "duplex",
     false,
     " ### m_pScaling - IIpmAveLinearGray ###",
     {.dpi = 900},
     60},
    {"lineart_linear_mono",
     "duplex",
     false,
     " ### m_pScaling - IIpmLinearMono ###",
     {.dpi = 50, .cMode = 0}},
    {"gray_turned_90", "duplex", false, " ### m_pImageSourceRotate ###", {.rotate = 90}},
    {"colour_turned_270_average",
     "duplex",
     false,
     " ### m_pScaling - IIpmAverageColor ###",
     {.dpi = 75, .cMode = 5, .rotate = 270}},
    {"colour_jpeg", "duplex", false, " ### m_pJpeg ###", {.cMode = 5, .jpeg = 1}},
    {"lineart_from_gray_jpeg", "duplex", false, " ### m_pMonoReverse ###", {.cMode = 0, .jpeg = 1}},
    {"duplex_back_side", "duplex", true, " ### m_pImageSourceRotate ###", {}},
};

const char* kindName(Allocation kind) {
    switch (kind) {
        case plat::testing::kGlobalMemory:
            return "GlobalAlloc";
        case plat::testing::kEvent:
            return "CreateEventA";
        case plat::testing::kFreeStore:
            return "new (std::nothrow)";
    }
    return "?";
}

std::string resultText(const PageResult& r) {
    return "command " + std::to_string(r.command) + " status " + std::to_string(r.status);
}

// A per-transfer event that cannot be made fails the transfer: the port's failed line and
// STATUS_IOERROR, as any transfer that fails at once.
bool transferFailedLine(const std::string& log) {
    return log.find("***** ERROR ***** IOCTL_WRITE_REGISTERS failed. bret = FALSE") !=
               std::string::npos ||
           log.find("***** ERROR ***** ReadFile() failed. bret = FALSE") != std::string::npos ||
           log.find("***** ERROR ***** WriteFile() failed. bret = FALSE") != std::string::npos;
}

// The device source's read-ahead block: a source that cannot have it answers E_FAIL by its
// contract, which the chain reports as STATUS_INVALIDPARAM.
bool isSourceBlock(size_t bytes) {
    return bytes == scan::CImageSource::kBlockBytes ||
           bytes == scan::CImageSource::kBlockBytesOs10 ||
           bytes == scan::CImageSource::kShortBlockBytes;
}

// The log of a page that ran out of memory: the step that failed, and the command's exit line.
bool memoryLines(const std::string& log) {
    const bool cause = log.find("STATUS_MEMORYERROR") != std::string::npos ||
                       log.find("IPMErrorCheck() - E_OUTOFMEMORY") != std::string::npos;
    return cause && log.find("LowerTarskSCANLIB() --> ***** Error ***** STATUS_MEMORYERROR(240)") !=
                        std::string::npos;
}

std::string lastLines(const std::string& text, int count) {
    size_t from = text.size();
    for (int i = 0; i < count && from > 0; ++i) {
        const size_t at = text.rfind('\n', from - 1);
        if (at == std::string::npos)
            return text;
        from = at;
    }
    return text.substr(from);
}

// A page's chain: its stage lines, one after the other.
std::string chainLines(const std::string& log) {
    std::string chain;
    for (size_t at = log.find(" ### m_p"); at != std::string::npos;
         at = log.find(" ### m_p", at + 1)) {
        chain += log.substr(at, log.find('\n', at) - at);
    }
    return chain;
}

// The front sides' picture: 2 x 5.5 inch of a pattern with edges in every direction, at 150 dpi.
constexpr uint32_t kPictureDpi = 150;
constexpr uint32_t kPictureWidth = 300;
constexpr uint32_t kPictureHeight = 825;

void writePicture(const std::string& path) {
    std::string pnm =
        "P6\n" + std::to_string(kPictureWidth) + " " + std::to_string(kPictureHeight) + "\n255\n";
    for (uint32_t y = 0; y < kPictureHeight; ++y) {
        for (uint32_t x = 0; x < kPictureWidth; ++x) {
            pnm += static_cast<char>((x * 7 + y * 3) & 0xFF);
            pnm += static_cast<char>(((x ^ y) * 5) & 0xFF);
            pnm += static_cast<char>((x * y / 16) & 0xFF);
        }
    }
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return;
    std::fwrite(pnm.data(), 1, pnm.size(), f);
    std::fclose(f);
}

class AllocationSession {
  public:
    explicit AllocationSession(const PageKind& kind) : m_kind(kind) {}

    bool start(std::string& why) {
        if (!m_rig.loaded()) {
            why = m_rig.error();
            return false;
        }
        // Every front side the same picture, so that a page equals the page before it.
        const std::string picture = m_pictureDir.file("page.ppm");
        writePicture(picture);
        m_rig.registry().setString(test::kStubKey, "SimImage", picture);
        m_rig.registry().setDword(test::kStubKey, "SimImageDpi", kPictureDpi);
        m_rig.plugIn(m_kind.profile);
        if (!m_rig.start(m_kind.duplex)) {
            why = "the scanner does not start";
            return false;
        }
        return true;
    }

    PageResult scan(Bytes& image) {
        image.clear();
        m_rig.setRequest(m_kind.request);
        if (m_kind.dpiY != 0)
            m_rig.param().fScannerCmd.fResolution.y = m_kind.dpiY;
        for (int16_t command : {kSetToStartSCANLIB, kShadingWaitSCANLIB}) {
            if (m_rig.run(command) != STATUS_GOOD)
                return stopped(command);
        }
        return m_rig.finishPage(kLinesPerRead, image);
    }

    // A page without fault: the device's page where the rig can say what that is, the page before
    // it otherwise; and what a page of its side leaves. The first page of a side sets both.
    bool goodPage(std::string& why) {
        Bytes image;
        const PageResult r = scan(image);
        if (!r.ok()) {
            why = "a page without fault ends with " + resultText(r);
            forget();
            return false;
        }
        const int side = m_kind.duplex ? sideOf(image) : 0;
        // The chain of the side a sweep faults.
        if (m_chain.empty() && side == (m_kind.duplex ? 1 : 0))
            m_chain = chainLines(m_rig.log());
        forget();
        if (side < 0) {
            why = "a page without fault differs from the device's page";
            return false;
        }
        if (m_kind.duplex) {
            if (m_nextBack.has_value() && (side == 1) != *m_nextBack) {
                why = "a page without fault is not the side that comes next";
                return false;
            }
            m_nextBack = side == 0;
        } else if (modelled() &&
                   image != m_rig.expectedImage(m_kind.request, m_kind.request.rotate)) {
            why = "a page without fault differs from the device's page";
            return false;
        } else if (!m_reference.empty() && image != m_reference) {
            why = "a page without fault differs from the page before it";
            return false;
        }
        if (m_reference.empty())
            m_reference = image;
        const ResourceFigures now = resourceFigures();
        std::optional<ResourceFigures>& base = m_afterPage[side];
        if (!base) {
            // The simulator holds the picture open at times: descriptors only must not grow.
            base = now;
        } else if (now.handles != base->handles || now.globalBlocks != base->globalBlocks ||
                   now.descriptors > base->descriptors) {
            why = resourcesLeftText(now, *base);
            return false;
        }
        return true;
    }

    const std::string& chain() const { return m_chain; }

    // A duplex sweep faults back sides: a front side first where one comes next.
    bool toBackSide(std::string& why) {
        if (!m_kind.duplex || (m_nextBack.has_value() && *m_nextBack))
            return true;
        return goodPage(why);
    }

    // The page with allocation `n` failing; false when the page makes no allocation `n` (it
    // must then have scanned right). `why` tells what is wrong.
    bool faultedPage(unsigned n, std::string& why, std::string& cell) {
        if (!toBackSide(why))
            return false;
        Bytes image;
        PageResult r;
        bool hit = false;
        Allocation kind{};
        size_t bytes = 0;
        {
            FailAllocationAfter fail(n);
            r = scan(image);
            hit = fail.hit();
            kind = fail.failedKind();
            bytes = fail.failedBytes();
        }
        const std::string log = m_rig.log();
        m_rig.sim().ClearRecord();
        m_rig.forgetLog();
        if (!hit) {
            if (!r.ok())
                why = "a page without a failed allocation ends with " + resultText(r);
            else if (m_kind.duplex ? sideOf(image) != 1 : image != m_reference)
                why = "a page without a failed allocation differs from the page without fault";
            else if (m_kind.duplex)
                m_nextBack = false;
            return false;
        }
        // A page gives its side back unless it reached its SCAN.
        if (m_kind.duplex)
            m_nextBack = log.find("[48h] ==") == std::string::npos;
        cell = std::string(kindName(kind)) + " " + std::to_string(bytes) + " " +
               std::to_string(r.command) + "/" + std::to_string(r.status);
        if (r.ok()) {
            why = std::string("reports success though its ") + kindName(kind) + " failed";
        } else if (kind == plat::testing::kEvent && r.status == STATUS_IOERROR) {
            if (!transferFailedLine(log))
                why = "a transfer without its event fails without the port's failed line";
        } else if (kind == plat::testing::kGlobalMemory && isSourceBlock(bytes) &&
                   r.status == STATUS_INVALIDPARAM) {
            if (log.find("IPMErrorCheck() - E_FAIL (80004005)") == std::string::npos)
                why = "the device source's block fails without the chain's E_FAIL line";
        } else if (r.status != STATUS_MEMORYERROR) {
            why = std::string("ends with ") + resultText(r) + " when its " + kindName(kind) +
                  " failed";
        } else if (!memoryLines(log)) {
            why = "the log does not say that memory ran out";
        }
        if (!why.empty())
            why += "\nthe page's log ends:\n" + lastLines(log, 30);
        if (why.empty() && m_rig.sim().GetViolationCount() != 0)
            why = "the device saw transfers out of order";
        if (why.empty())
            goodPage(why);
        return true;
    }

  private:
    PageResult stopped(int16_t command) {
        PageResult result;
        result.command = command;
        result.status = m_rig.param().status;
        result.senseKey = m_rig.param().senseKey;
        result.senseCode = m_rig.param().senseCode;
        result.senseQualifier = m_rig.param().senseQualifier;
        return result;
    }

    bool modelled() const {
        const PageRequest& r = m_kind.request;
        return r.dpi == PageRequest{}.dpi && m_kind.dpiY == 0 && r.cMode != 0 && !r.jpeg;
    }

    // The side of a duplex sheet the page is (0 front, 1 back), -1 when it is neither.
    int sideOf(const Bytes& image) const {
        const int16_t turn = m_kind.request.rotate;
        if (image == m_rig.expectedImage(m_kind.request, turn))
            return 0;
        if (image == m_rig.expectedImage(m_kind.request, static_cast<int16_t>((turn + 180) % 360)))
            return 1;
        return -1;
    }

    // The log and the simulator's record grow with every page: they are the test's.
    void forget() {
        m_rig.sim().ClearRecord();
        m_rig.forgetLog();
    }

    const PageKind& m_kind;
    test::TempDir m_pictureDir;
    ScanRig m_rig;
    Bytes m_reference;
    std::optional<ResourceFigures> m_afterPage[2];
    std::optional<bool> m_nextBack;
    std::string m_chain;  // the stage lines of the first page faulted sides are  // duplex: the
                          // side of the next page, once known
};

class AllocationFaultsTest : public ::testing::TestWithParam<PageKind> {};

TEST_P(AllocationFaultsTest, EveryAllocationOfAPageFailsInTurn) {
    AllocationSession session(GetParam());
    std::string why;
    ASSERT_TRUE(session.start(why)) << why;
    // Two pages: the first sets what every page must be, the second that a page is so.
    ASSERT_TRUE(session.goodPage(why)) << why;
    ASSERT_TRUE(session.goodPage(why)) << why;
    ASSERT_NE(session.chain().find(GetParam().stage), std::string::npos) << session.chain();
    std::string outcomes;
    unsigned n = 0;
    for (; n < kMaxAllocations; ++n) {
        why.clear();
        std::string cell;
        const bool hit = session.faultedPage(n, why, cell);
        ASSERT_TRUE(why.empty()) << "allocation " << n << " (" << cell << "): " << why;
        if (!hit)
            break;
        outcomes += " " + cell + ";";
    }
    EXPECT_LT(n, kMaxAllocations) << "the page still makes allocations";
    std::printf("%s:%s\n  %u allocations:%s\n", GetParam().name, session.chain().c_str(), n,
                outcomes.c_str());
}

std::string caseName(const ::testing::TestParamInfo<PageKind>& page) {
    return page.param.name;
}

INSTANTIATE_TEST_SUITE_P(PageKinds, AllocationFaultsTest, ::testing::ValuesIn(kKinds), caseName);

// The device calls outside a page that need a handle of their own: the stub port's open (its
// device handle is an event) and a wait for a device event (the transfer's event). With no room
// for an event the call fails, as the log says, leaves nothing open, and the same call made again
// with room works.
enum class DeviceCall { kStubOpen, kEventWait };

struct DeviceCallRow {
    const char* name;
    DeviceCall call;
    const char* failedLine;
};

const DeviceCallRow kDeviceCalls[] = {
    {"stub open", DeviceCall::kStubOpen, "        ***** ERROR ***** Scanner_Open() failed. Port="},
    {"event wait", DeviceCall::kEventWait,
     "        ***** ERROR ***** IOCTL_WAIT_ON_DEVICE_EVENT failed. bret = FALSE"},
};

constexpr const char* kDevicePath = "\\\\.\\KvarnScanner0";
constexpr uint8_t kButton[4] = {4, 0, 0, 1};

// The call, its result, and what it hands back (the handle opened or the event received).
struct CallOutcome {
    BOOL result = FALSE;
    HANDLE handle = INVALID_HANDLE_VALUE;
    Bytes event;
};

CallOutcome makeCall(ScanRig& rig, DeviceCall call, HANDLE abortEvent) {
    CallOutcome outcome;
    if (call == DeviceCall::kStubOpen) {
        outcome.result = rig.device().fOpenDevice(kDevicePath, &outcome.handle);
        return outcome;
    }
    uint8_t buffer[sizeof kButton] = {};
    DWORD received = 0;
    outcome.result = rig.device().fWaitOnDevice(abortEvent, buffer, sizeof buffer, &received);
    outcome.event.assign(buffer, buffer + received);
    return outcome;
}

TEST(DeviceEventFaultsTest, DeviceCallsWithoutRoomForAnEventFailAndWorkAgain) {
    for (const DeviceCallRow& row : kDeviceCalls) {
        SCOPED_TRACE(row.name);
        ScanRig rig;
        ASSERT_TRUE(rig.loaded()) << rig.error();
        const bool stub = row.call == DeviceCall::kStubOpen;
        rig.registry().setDword(test::kDebugKey, "bUseStub", stub ? 1 : 0);
        rig.registry().setDword(test::kDebugKey, "bUseDFil", stub ? 0 : 1);
        HANDLE device = INVALID_HANDLE_VALUE;
        if (!stub) {
            ASSERT_TRUE(rig.device().fOpenDevice(kDevicePath, &device));
            // Queued before the wait: a wait that reaches the device receives it at once.
            ASSERT_TRUE(rig.sim().PushEvent(kButton, sizeof kButton));
        }
        const HANDLE abortEvent = plat::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        const ResourceFigures before = resourceFigures();
        unsigned n = 0;
        CallOutcome outcome;
        for (;; ++n) {
            ASSERT_LT(n, 8u) << "the call still makes events";
            rig.forgetLog();
            bool hit = false;
            {
                FailAllocationAfter fail(n, plat::testing::kEvent);
                outcome = makeCall(rig, row.call, abortEvent);
                hit = fail.hit();
            }
            if (!hit)
                break;
            const CallOutcome& failed = outcome;
            SCOPED_TRACE(n);
            EXPECT_FALSE(failed.result);
            EXPECT_EQ(failed.handle, INVALID_HANDLE_VALUE);
            EXPECT_TRUE(failed.event.empty());
            EXPECT_NE(rig.log().find(row.failedLine), std::string::npos) << rig.log();
            const ResourceFigures after = resourceFigures();
            EXPECT_EQ(after.handles, before.handles);
            EXPECT_EQ(after.globalBlocks, before.globalBlocks);
        }
        EXPECT_GT(n, 0u) << "the call makes no event";
        // The call whose events all came, made after those that failed: it works.
        EXPECT_TRUE(outcome.result);
        if (stub) {
            EXPECT_NE(outcome.handle, INVALID_HANDLE_VALUE);
            device = outcome.handle;
        } else {
            EXPECT_EQ(outcome.event, Bytes(kButton, kButton + sizeof kButton));
        }
        EXPECT_TRUE(rig.device().fCloseDevice(device));
        plat::CloseHandle(abortEvent);
    }
}

}  // namespace
}  // namespace kvarn::reliability
