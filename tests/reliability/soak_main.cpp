// kvarn-soak [SCANS] [SEED]: scans SCANS pages (default 1,000) in one process with random
// configurations (colour mode, resolution, area, rotation, JPEG transfer, duplex back sides, read
// sizes, the device's completion mode; the simulator's profile changes every report interval) and,
// on about a third of them, a random fault of the simulator on a random scan command. Every page
// without a fault must scan, and scan right where its image can be predicted. Resident memory, open
// descriptors, platform handles, global memory blocks and threads are printed every report
// interval; after the first interval none may grow beyond noise. Exit status 0 when all holds, 1
// otherwise.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "protocol/commands.h"
#include "reliability/scan_rig.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer keeps freed memory aside to catch late uses, 256 MB of it by default; a small
// store keeps resident memory a figure of the library's own use.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "quarantine_size_mb=4";
}
#endif

namespace kvarn::reliability {
namespace {

using namespace protocol;

// Growth allowed after the first interval: threads the simulator starts for late completions
// come and go; resident memory moves with the allocator's caches.
constexpr size_t kThreadNoise = 2;
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator and its store of freed memory move resident memory by more.
constexpr size_t kResidentNoiseKiB = 16 * 1024;
constexpr double kResidentNoiseShare = 0.25;
#else
constexpr size_t kResidentNoiseKiB = 8 * 1024;
constexpr double kResidentNoiseShare = 0.10;
#endif

const uint8_t kScanOpcodes[] = {kOpSetWindow,     kOpStatusCheck, kOpGetWindow,
                                kOpReadImageSize, kOpSend,        kOpScan,
                                kOpTestUnitReady, kOpRead,        kOpRequestSense};
const uint32_t kFaultKinds[] = {KVARN_SIM_FAULT_STATUS,     KVARN_SIM_FAULT_CHECK_CONDITION,
                                KVARN_SIM_FAULT_SHORT_DATA, KVARN_SIM_FAULT_LONG_DATA,
                                KVARN_SIM_FAULT_FAIL,       KVARN_SIM_FAULT_STALL,
                                KVARN_SIM_FAULT_GONE};

template <class T, size_t kCount>
const T& pick(std::mt19937& random, const T (&items)[kCount]) {
    return items[random() % kCount];
}

struct Page {
    PageRequest request;
    bool duplex = false;
    uint32_t linesPerRead = 0;
    uint32_t completion = KVARN_SIM_COMPLETE_AT_ONCE;
    bool faulted = false;
    KvarnSimFault fault{};
};

// The profiles a run moves through, one per report interval: a flatbed with a duplex feeder, one
// that applies its gamma tables itself, one that sends colour plane by plane with a line gap
// and row padding.
const char* const kProfiles[] = {"duplex", "flatbed", "linegap"};

Page randomPage(std::mt19937& random, bool jpegTransfer) {
    static const int16_t kModes[] = {0, 2, 5};
    static const int16_t kDpi[] = {100, 150, 200, 300};
    static const int16_t kTurns[] = {0, 0, 90, 180, 270};
    static const uint32_t kLines[] = {0, 1, 3, 7, 16, 64};
    static const uint32_t kCompletions[] = {KVARN_SIM_COMPLETE_AT_ONCE, KVARN_SIM_COMPLETE_LATER,
                                            KVARN_SIM_COMPLETE_ALTERNATE};
    Page page;
    PageRequest& r = page.request;
    r.cMode = pick(random, kModes);
    r.dpi = pick(random, kDpi);
    r.widthUnits = 600 + static_cast<int32_t>(random() % 1200);
    r.heightUnits = 300 + static_cast<int32_t>(random() % 900);
    r.rotate = pick(random, kTurns);
    r.jpeg = jpegTransfer && r.cMode != 0 && random() % 4 == 0 ? 1 : 0;
    page.duplex = random() % 5 == 0;
    page.linesPerRead = pick(random, kLines);
    page.completion = pick(random, kCompletions);
    if (random() % 3 == 0) {
        page.faulted = true;
        KvarnSimFault& f = page.fault;
        f.kind = pick(random, kFaultKinds);
        f.opcode = pick(random, kScanOpcodes);
        f.skip = static_cast<uint32_t>(random() % 2);
        f.times = f.kind == KVARN_SIM_FAULT_STATUS ? static_cast<uint32_t>(1 + random() % 70) : 1;
        f.status = random() % 2 ? STATUS_BUSY : STATUS_BUSY_STILOOP;
        f.phase = static_cast<uint32_t>(1 + random() % 3);
        f.bytes = static_cast<uint32_t>(random() % 200);
        f.sense[2] = static_cast<uint8_t>(random() % 16);
        f.sense[12] = static_cast<uint8_t>(random());
        f.sense[13] = static_cast<uint8_t>(random());
        // A stall needs the port's time limit, so the device completes at once around it.
        if (f.kind == KVARN_SIM_FAULT_STALL)
            page.completion = KVARN_SIM_COMPLETE_AT_ONCE;
    }
    return page;
}

void printHeader() {
    std::printf("%8s %12s %12s %9s %14s %8s %8s\n", "scans", "resident-KiB", "descriptors",
                "handles", "global-blocks", "threads", "faulted");
}

void printFigures(int scans, const ResourceFigures& f, int faulted) {
    std::printf("%8d %12zu %12zu %9zu %14zu %8zu %8d\n", scans, f.residentKiB, f.descriptors,
                f.handles, f.globalBlocks, f.threads, faulted);
    std::fflush(stdout);
}

// What grew beyond noise since `base`; empty when nothing did.
std::string growth(const ResourceFigures& base, const ResourceFigures& now) {
    std::string what;
    auto grew = [&](const char* name, size_t from, size_t to, size_t noise) {
        if (to > from + noise)
            what +=
                std::string(" ") + name + " " + std::to_string(from) + " -> " + std::to_string(to);
    };
    grew("descriptors", base.descriptors, now.descriptors, 0);
    grew("handles", base.handles, now.handles, 0);
    grew("global-blocks", base.globalBlocks, now.globalBlocks, 0);
    grew("threads", base.threads, now.threads, kThreadNoise);
    const auto residentNoise =
        std::max(kResidentNoiseKiB,
                 static_cast<size_t>(static_cast<double>(base.residentKiB) * kResidentNoiseShare));
    grew("resident-KiB", base.residentKiB, now.residentKiB, residentNoise);
    return what;
}

// A page without fault scans, and where its image can be predicted (gray or colour, raw data,
// a front side) it is the device's page through the chain.
bool checkPage(ScanRig& rig, const Page& page, const PageResult& result, const Bytes& image,
               int scan) {
    if (!result.ok()) {
        std::printf("scan %d: a page without fault ends at command %d with status %u\n", scan,
                    result.command, result.status);
        return false;
    }
    if (page.request.cMode == 0 || page.request.jpeg || page.duplex)
        return true;
    if (image != rig.expectedImage(page.request, page.request.rotate)) {
        std::printf("scan %d: the page differs from the device's page\n", scan);
        return false;
    }
    return true;
}

int soak(int scans, unsigned seed) {
    std::mt19937 random(seed);
    ScanRig rig(1);
    if (!rig.loaded()) {
        std::printf("%s\n", rig.error().c_str());
        return 1;
    }
    if (!rig.start(false)) {
        std::printf("the scanner does not start\n");
        return 1;
    }
    const int interval = scans >= 250 ? 50 : std::max(1, scans / 5);
    std::printf("kvarn-soak: %d scans, seed %u, figures every %d scans\n", scans, seed, interval);
    printHeader();
    bool healthy = true;
    int faulted = 0;
    ResourceFigures base;
    std::string grown;
    size_t profile = 0;
    for (int scan = 1; scan <= scans; ++scan) {
        const Page page = randomPage(random, std::string(kProfiles[profile]) == "duplex");
        SCANLIBParam& param = rig.param();
        param.both = page.duplex ? 1 : 0;
        param.reverse = page.duplex ? 1 : 0;
        rig.sim().SetOption(KVARN_SIM_OPTION_COMPLETION, page.completion);
        rig.time().setCapped(page.faulted && page.fault.kind == KVARN_SIM_FAULT_STALL);
        if (page.faulted) {
            rig.addFault(page.fault);
            ++faulted;
        }
        Bytes image;
        const PageResult result = rig.scanPage(page.request, page.linesPerRead, image);
        rig.sim().ClearFaults();
        if (!page.faulted && !checkPage(rig, page, result, image, scan))
            healthy = false;
        if (page.faulted && page.fault.kind == KVARN_SIM_FAULT_GONE && !rig.replug()) {
            std::printf("scan %d: the device does not come back\n", scan);
            return 1;
        }
        // The simulator's record of commands and the log grow with every page: they are the
        // test's, not the library's.
        rig.sim().ClearRecord();
        rig.forgetLog();
        if (scan % interval == 0 || scan == scans) {
            // Measured between sessions, so the last page's kind (its chain, a rotated page's
            // work file and stop event) does not count.
            rig.run(kScannerReleaseSCANLIB);
            rig.run(kDisposeSCANLIB);
            const ResourceFigures now = resourceFigures();
            profile = (profile + 1) % std::size(kProfiles);
            rig.plugIn(kProfiles[profile]);
            if (!rig.start(false)) {
                std::printf("scan %d: the scanner does not start again\n", scan);
                return 1;
            }
            printFigures(scan, now, faulted);
            if (scan == interval) {
                base = now;
            } else if (grown.empty()) {
                grown = growth(base, now);
            }
        }
    }
    if (rig.sim().GetViolationCount() != 0) {
        std::printf("the device saw %u transfers out of order\n", rig.sim().GetViolationCount());
        healthy = false;
    }
    if (!grown.empty()) {
        std::printf("GROWTH after scan %d:%s\n", interval, grown.c_str());
        healthy = false;
    }
    std::printf(healthy ? "flat: nothing grew after scan %d; every page without fault scanned\n"
                        : "FAILED (figures after scan %d)\n",
                interval);
    return healthy ? 0 : 1;
}

}  // namespace
}  // namespace kvarn::reliability

int main(int argc, char** argv) {
    const int scans = argc > 1 ? std::atoi(argv[1]) : 1000;
    const unsigned seed =
        argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 2026u;
    if (scans <= 0) {
        std::fprintf(stderr, "usage: kvarn-soak [SCANS] [SEED]\n");
        return 2;
    }
    return kvarn::reliability::soak(scans, seed);
}
