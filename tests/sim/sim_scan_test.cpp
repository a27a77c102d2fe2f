// The simulator's scan side through its entry points, as the library meets it: faults during a
// scan, a slow device, and pages from an image file named in the registry.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#ifdef KVARN_TEST_PNG
#include <png.h>
#endif

#include "kit/test_env.h"
#include "kvarn/sim_model.h"
#include "protocol/byte_order.h"
#include "protocol/entry_points.h"
#include "sim/sim_module.h"

namespace kvarn::test {

using namespace protocol;
namespace {

// Plays a driver client against the simulator's DFil entry points: a register write announces a
// command, a two-byte read fetches its status, and at most one data transfer follows. The
// fixture's announce covers the first two steps, send adds the third, and startScan uses send to
// have a window accepted and a scan begun before a test issues READs. Tests write registry values
// or picture files first, then call powerOn, which resets the simulator and opens the one handle
// the helpers share. Returned bytes are compared with a table, with the picture, or with the
// simulator's own page lines.
constexpr const char* kStub = "Software\\Tarsk\\ScannerDriver\\Kvar\\Stub";
constexpr uint8_t kRead = 0x49;
constexpr DWORD kDeviceNotConnected = 1167;

// Keeps a failed transfer apart from a refused command. With a nonzero error the status is still
// -1 if the command or status phase failed, but 0 if the data phase did, so callers test error
// first.
struct Reply {
    DWORD error = 0;  // a failed transfer's
    int status = -1;
    std::vector<uint8_t> data;
};

class SimScanTest : public ::testing::Test {
  protected:
    // Resolves the entry points but opens no device, which leaves each test free to set registry
    // values before its own powerOn.
    void SetUp() override {
        ASSERT_TRUE(m_sim.loaded());
        m_createFile = m_sim.entry<PFN_CreateFileA>("DFilCreateFile");
        m_closeHandle = m_sim.entry<PFN_CloseHandle>("DFilCloseHandle");
        m_ioControl = m_sim.entry<PFN_DeviceIoControl>("DFilDeviceIoControl");
        m_readFile = m_sim.entry<PFN_ReadFile>("DFilReadFile");
        m_writeFile = m_sim.entry<PFN_WriteFile>("DFilWriteFile");
        m_overlapped = m_sim.entry<PFN_GetOverlappedResult>("DFilGetOverlappedResult");
        m_cancelIo = m_sim.entry<PFN_CancelIo>("DFilCancelIo");
        m_scanInfo = m_sim.entry<PFN_KvarnSim_GetScanInfo>("KvarnSim_GetScanInfo");
        m_pageLine = m_sim.entry<PFN_KvarnSim_GetPageLine>("KvarnSim_GetPageLine");
        ASSERT_TRUE(m_createFile && m_closeHandle && m_ioControl && m_readFile && m_writeFile &&
                    m_overlapped && m_cancelIo && m_scanInfo && m_pageLine);
        // The module was already reset when m_sim was constructed, so this value is in place for
        // the Reset that powerOn makes.
        m_registry.setString(kStub, "SimProfile", "flatbed");
    }
    // Runs before the members are destroyed, so the module behind m_closeHandle is still loaded.
    void TearDown() override {
        if (m_device != INVALID_HANDLE_VALUE)
            m_closeHandle(m_device);
    }
    // Overwrites m_device, so an earlier handle must be closed first or it is lost.
    void powerOn() {
        m_sim->Reset();
        m_device = m_createFile("\\\\.\\KvarnScanner", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(m_device, INVALID_HANDLE_VALUE);
    }
    // Returns true only when the status is good and a data phase is due. False with a zero error
    // therefore means either a status other than good or a command without data.
    bool announce(uint8_t opcode, uint32_t length, Reply& reply) {
        // Status length first, then the data length in little-endian order: 2000 (0x7D0) gives 2,
        // 0xD0, 0x07, 0, 0.
        BYTE lengths[5] = {2, BYTE(length), BYTE(length >> 8), BYTE(length >> 16),
                           BYTE(length >> 24)};
        // The opcode sits in the second byte of the index, so 0x49 goes out as 0x4900.
        IO_BLOCK block{0, sizeof lengths, lengths, uint32_t(opcode) << 8, 0};
        DWORD count = 0;
        if (!m_ioControl(m_device, IOCTL_WRITE_REGISTERS, &block, sizeof block, nullptr, 0, &count,
                         nullptr)) {
            reply.error = plat::GetLastError();
            return false;
        }
        BYTE status[2] = {};
        if (!m_readFile(m_device, status, 2, &count, nullptr) || count != 2) {
            reply.error = plat::GetLastError();
            return false;
        }
        reply.status = status[0];
        return reply.status == 0 && length > 0;
    }
    // One command: data out when `out` is given, else `length` bytes in.
    Reply send(uint8_t opcode, uint32_t length = 0, const std::vector<uint8_t>& out = {}) {
        Reply reply;
        // When `out` is given its size is announced and `length` is ignored: startScan's window
        // passes 0 but announces 58.
        if (!announce(opcode, out.empty() ? length : static_cast<uint32_t>(out.size()), reply))
            return reply;
        DWORD count = 0;
        if (!out.empty()) {
            if (!m_writeFile(m_device, out.data(), static_cast<DWORD>(out.size()), &count,
                             nullptr)) {
                reply.error = plat::GetLastError();
            }
            return reply;
        }
        reply.data.resize(length);
        if (!m_readFile(m_device, reply.data.data(), length, &count, nullptr))
            reply.error = plat::GetLastError();
        // Trims the buffer to what arrived. A READ of 2000 that moves 500 leaves 500 bytes, a good
        // READ past the page's end leaves none, and so does a failed one.
        reply.data.resize(reply.error ? 0 : count);
        return reply;
    }
    // A gray or colour window of the bed's top left corner, accepted; then SCAN.
    void startScan(uint16_t dpi, uint32_t width, uint32_t height, uint8_t code) {
        // Resolution and size are big-endian, and sizes count 1/1200 inch: 1200 units at 100 dpi
        // make 100 pixels. Code 2 gives one byte per pixel, code 5 three.
        std::vector<uint8_t> d(58, 0);
        storeBe16(&d[2], dpi);
        storeBe16(&d[4], dpi);
        storeBe32(&d[14], width);
        storeBe32(&d[18], height);
        d[25] = code;
        // The three commands depend on this order. A failed ASSERT leaves only this helper, and
        // the calling test goes on.
        ASSERT_EQ(send(0x45, 0, d).status, 0);
        ASSERT_EQ(send(0x4D).status, 0);
        ASSERT_EQ(send(0x48).status, 0);
    }
    KvarnSimScanInfo scanInfo() {
        KvarnSimScanInfo info{};
        EXPECT_TRUE(m_scanInfo(&info));
        return info;
    }
    // Rebuilds the current page from the simulator's own line access, without any READ, so it must
    // be called before the next scan replaces that page.
    std::vector<uint8_t> pageLines() {
        std::vector<uint8_t> all;
        const KvarnSimScanInfo info = scanInfo();
        std::vector<uint8_t> line(info.rowBytes);
        for (uint32_t y = 0; y < info.height; ++y) {
            EXPECT_EQ(m_pageLine(y, line.data(), info.rowBytes), info.rowBytes);
            all.insert(all.end(), line.begin(), line.end());
        }
        return all;
    }

    // Declared before m_sim, so it is constructed before the module is loaded and destroyed after
    // the module is released.
    ScopedRegistry m_registry;
    SimModule m_sim;
    PFN_CreateFileA m_createFile = nullptr;
    PFN_CloseHandle m_closeHandle = nullptr;
    PFN_DeviceIoControl m_ioControl = nullptr;
    PFN_ReadFile m_readFile = nullptr;
    PFN_WriteFile m_writeFile = nullptr;
    PFN_GetOverlappedResult m_overlapped = nullptr;
    PFN_CancelIo m_cancelIo = nullptr;
    PFN_KvarnSim_GetScanInfo m_scanInfo = nullptr;
    PFN_KvarnSim_GetPageLine m_pageLine = nullptr;
    // INVALID_HANDLE_VALUE marks that no device is open; a test that closes the handle itself puts
    // this value back so that TearDown does not close it twice.
    HANDLE m_device = INVALID_HANDLE_VALUE;
};

// Works on a copy, so a builder's result can be wrapped inside the table. A skip of 2 lets two
// matching commands pass and hits the third.
KvarnSimFault skipping(KvarnSimFault fault, uint32_t skip) {
    fault.skip = skip;
    return fault;
}

// Faults of the table hit the READ they name. A READ that fails moves no page data, so the
// reads that follow carry on where the page was; an unplugged device fails everything after.
TEST_F(SimScanTest, FaultsHitTheReadTheyName) {
    struct Case {
        const char* name;
        KvarnSimFault fault;
        std::vector<int> statuses;  // of the READs, -1 for a failed transfer
        std::vector<size_t> sizes;  // bytes each READ moved
    };
    // The fields left at zero include the repeat count, and 0 there means every matching command
    // from the skip onwards.
    KvarnSimFault gone{};
    gone.kind = KVARN_SIM_FAULT_GONE;
    gone.opcode = kRead;
    // The 10,000-byte page takes five READs of 2000, and the closing 0 shows its end. A refused
    // READ costs nothing, so the first row still moves five full blocks. A short READ uses up its
    // whole block: 2000 + 500 + 3 x 2000 is 8500, and the missing 1500 bytes are not sent again.
    const Case cases[] = {
        {"check condition on the third",
         skipping(checkCondition(kRead, {{2, 0x03}, {12, 0x44}}), 2),
         {0, 0, 2, 0, 0, 0, 0},
         {2000, 2000, 0, 2000, 2000, 2000, 0}},
        {"busy twice from the second",
         skipping(statusFault(kRead, 0x08, 2), 1),
         {0, 8, 8, 0, 0, 0, 0, 0},
         {2000, 0, 0, 2000, 2000, 2000, 2000, 0}},
        {"short second",
         skipping(dataFault(KVARN_SIM_FAULT_SHORT_DATA, kRead, 500), 1),
         {0, 0, 0, 0, 0, 0},
         {2000, 500, 2000, 2000, 2000, 0}},
        {"unplugged at the third", skipping(gone, 2), {0, 0, -1, -1}, {2000, 2000, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        powerOn();
        startScan(100, 1200, 1200, 2);  // 100 x 100 gray: 10,000 bytes
        m_sim.addFault(c.fault);
        std::vector<int> statuses;
        std::vector<size_t> sizes;
        // The length of the statuses list decides how many READs are made, so both lists of a row
        // need the same length.
        for (size_t i = 0; i < c.statuses.size(); ++i) {
            const Reply r = send(kRead, 2000);
            statuses.push_back(r.error != 0 ? -1 : r.status);
            sizes.push_back(r.data.size());
            // Sense data is fetched before the next READ; bytes 2 and 12 are the ones the fault's
            // pairs filled in.
            if (r.status == 2) {
                const Reply sense = send(0x4B, 18);
                ASSERT_EQ(sense.data.size(), 18u);
                EXPECT_EQ(sense.data[2], 0x03);
                EXPECT_EQ(sense.data[12], 0x44);
            }
            if (r.error != 0) {
                EXPECT_EQ(r.error, kDeviceNotConnected);
            }
        }
        EXPECT_EQ(statuses, c.statuses);
        EXPECT_EQ(sizes, c.sizes);
        // The unplugged state covers commands other than READ too, and lasts until the Reset
        // inside powerOn. The old handle is closed first because powerOn replaces it.
        if (c.fault.kind == KVARN_SIM_FAULT_GONE) {
            EXPECT_EQ(send(0x42).error, kDeviceNotConnected);
            m_closeHandle(m_device);
            m_device = INVALID_HANDLE_VALUE;
            powerOn();
            EXPECT_EQ(send(0x42).status, 0);
        } else {
            EXPECT_EQ(send(0x42).status, 0);
        }
        m_closeHandle(m_device);
        m_device = INVALID_HANDLE_VALUE;
    }
}

// A READ's data phase that pends: stalled until cancelled, or late by the registry's
// SimReadDelay.
TEST_F(SimScanTest, StalledAndSlowReadsPend) {
    for (const bool stall : {true, false}) {
        SCOPED_TRACE(stall ? "stalled" : "slow");
        // The registry value stays once written, so the stalled pass runs first and is not
        // affected by the delay.
        if (!stall)
            m_registry.setDword(kStub, "SimReadDelay", 200);
        powerOn();
        startScan(100, 1200, 1200, 2);
        if (stall)
            m_sim.addFault(transferFault(KVARN_SIM_FAULT_STALL, kRead, KVARN_SIM_PHASE_DATA));
        Reply reply;
        // The command and status phases go without an OVERLAPPED record and match neither the
        // fault's phase nor the delay, so only the data read below pends.
        ASSERT_TRUE(announce(kRead, 4000, reply));
        std::vector<uint8_t> data(4000);
        // The record, its event and the buffer belong to the transfer while it pends; both
        // branches below end it before the event is closed.
        OVERLAPPED overlapped{};
        overlapped.hEvent = plat::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        DWORD count = 0;
        EXPECT_FALSE(m_readFile(m_device, data.data(), 4000, &count, &overlapped));
        EXPECT_EQ(plat::GetLastError(), DWORD{ERROR_IO_PENDING});
        // Asks without waiting, so in the slow pass the delay has to outlast these two checks.
        EXPECT_FALSE(m_overlapped(m_device, &overlapped, &count, FALSE));
        EXPECT_EQ(plat::GetLastError(), DWORD{ERROR_IO_INCOMPLETE});
        if (stall) {
            EXPECT_TRUE(m_cancelIo(m_device));
            EXPECT_FALSE(m_overlapped(m_device, &overlapped, &count, TRUE));
            EXPECT_EQ(plat::GetLastError(), DWORD{ERROR_OPERATION_ABORTED});
        } else {
            EXPECT_TRUE(m_overlapped(m_device, &overlapped, &count, TRUE));
            EXPECT_EQ(count, 4000u);
        }
        plat::CloseHandle(overlapped.hEvent);
        m_closeHandle(m_device);
        m_device = INVALID_HANDLE_VALUE;
    }
}

// Binary mode keeps the pixel bytes from being altered as line ends. The comment line in the
// header makes the reader skip one, and `rgb` must hold 3 x width x height bytes.
void writePnm(const std::string& path, uint32_t width, uint32_t height,
              const std::vector<uint8_t>& rgb) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "P6\n# test page\n%u %u\n255\n", width, height);
    std::fwrite(rgb.data(), 1, rgb.size(), f);
    std::fclose(f);
}

// SimImage names the front sides' picture, SimImageDpi its resolution: sampled at the accepted
// resolution from the bed's top left corner, white beyond its edges.
TEST_F(SimScanTest, PagesComeFromTheImageFileTheRegistryNames) {
    TempDir dir;
    const uint32_t w = 40, h = 30;
    // Values stay below 251, so no picture byte can pass for the white 255. A row of 120 bytes
    // shifts the pattern by 87 (840 modulo 251), so a slip of one line would show.
    std::vector<uint8_t> rgb(3 * w * h);
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = static_cast<uint8_t>(i * 7 % 251);
    const std::string path = dir.file("page.ppm");
    writePnm(path, w, h, rgb);
    m_registry.setString(kStub, "SimImage", path);
    m_registry.setDword(kStub, "SimImageDpi", 100);

    // At the file's resolution the page is the file, and one more column of white.
    powerOn();
    // 41 columns are 492 units and 30 lines are 360, both exact, so rounding plays no part.
    startScan(100, 1200 * (w + 1) / 100, 1200 * h / 100, 5);
    const Reply r = send(kRead, 3 * (w + 1) * h);
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.data.size(), size_t{3} * (w + 1) * h);
    for (uint32_t y = 0; y < h; ++y) {
        // A scanned line is 123 bytes against the file's 120; the last three are the white column.
        const uint8_t* line = &r.data[size_t{3} * (w + 1) * y];
        EXPECT_TRUE(std::equal(line, line + 3 * w, &rgb[size_t{3} * w * y])) << "line " << y;
        EXPECT_EQ(std::vector<uint8_t>(line + 3 * w, line + 3 * w + 3),
                  std::vector<uint8_t>(3, 255));
    }
    EXPECT_EQ(r.data, pageLines());

    // At twice the resolution each pixel is taken twice each way.
    startScan(200, 1200 * w / 100, 1200 * h / 100, 5);
    // The same 480 by 360 units now make 80 by 60 pixels, four times the file's 3600 bytes.
    const Reply twice = send(kRead, 3 * 4 * w * h);
    ASSERT_EQ(twice.data.size(), size_t{3} * 4 * w * h);
    for (uint32_t y = 0; y < 2 * h; y += 7) {
        for (uint32_t x = 0; x < 2 * w; ++x) {
            for (uint32_t k = 0; k < 3; ++k)
                ASSERT_EQ(twice.data[3 * (size_t{y} * 2 * w + x) + k],
                          rgb[3 * (size_t{y / 2} * w + x / 2) + k]);
        }
    }
    // A file that cannot be read leaves the synthetic document.
    m_registry.setString(kStub, "SimImage", dir.file("missing.ppm"));
    // There is no powerOn in between, so the changed file name must take effect with a new scan on
    // the open device.
    startScan(100, 1200 * w / 100, 1200 * h / 100, 5);
    EXPECT_NE(send(kRead, 3 * w * h).data, std::vector<uint8_t>(rgb.begin(), rgb.end()));
}

#ifdef KVARN_TEST_PNG
// A PNG page (read where the simulator is built with libpng): gray with alpha, widened to RGB.
TEST_F(SimScanTest, PngPagesAreReadToo) {
    TempDir dir;
    const uint32_t w = 24, h = 16;
    // Even bytes are gray and odd ones a constant alpha of 128. The page is expected to hold the
    // gray values unchanged, so a reader that blended the alpha in would fail.
    std::vector<uint8_t> grayAlpha(2 * w * h);
    for (size_t i = 0; i < grayAlpha.size(); ++i)
        grayAlpha[i] = static_cast<uint8_t>(i % 2 ? 128 : i * 5 % 256);
    const std::string path = dir.file("page.png");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (uint32_t y = 0; y < h; ++y)
        png_write_row(png, &grayAlpha[size_t{2} * w * y]);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Closing flushes the buffered file, which has to be complete before the simulator opens it by
    // name.
    std::fclose(f);
    m_registry.setString(kStub, "SimImage", path);
    m_registry.setDword(kStub, "SimImageDpi", 150);

    powerOn();
    // 192 by 128 units at 150 dpi give exactly the file's 24 by 16 pixels.
    startScan(150, 1200 * w / 150, 1200 * h / 150, 5);
    const Reply r = send(kRead, 3 * w * h);
    ASSERT_EQ(r.data.size(), size_t{3} * w * h);
    for (size_t i = 0; i < size_t{w} * h; ++i) {
        for (size_t k = 0; k < 3; ++k)
            ASSERT_EQ(r.data[3 * i + k], grayAlpha[2 * i]) << i;
    }
}
#endif

}  // namespace
}  // namespace kvarn::test
