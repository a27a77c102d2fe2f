// The simulated scanner's scan side, driven command by command: the window it accepts, the sizes
// it reports and the data its READs carry, compared with the page it rendered.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "model/scanner_model.h"
#include "protocol/byte_order.h"

namespace kvarn::test {
namespace {

using kvarn::protocol::loadBe16;
using kvarn::protocol::loadBe32;
using kvarn::protocol::storeBe16;
using kvarn::protocol::storeBe32;
using kvarn::sim::Command;
using kvarn::sim::findProfile;
using kvarn::sim::ScannerModel;
using Bytes = std::vector<uint8_t>;

struct Window {
    uint16_t resX = 300, resY = 300;
    uint32_t x = 0, y = 0, w = 1200, h = 1200;
    uint8_t code = 2;
    uint8_t threshold = 0;
    bool reverse = false;
};

Bytes descriptor(const Window& w) {
    Bytes d(58, 0);
    storeBe16(&d[2], w.resX);
    storeBe16(&d[4], w.resY);
    storeBe32(&d[6], w.x);
    storeBe32(&d[10], w.y);
    storeBe32(&d[14], w.w);
    storeBe32(&d[18], w.h);
    d[23] = w.threshold;
    d[25] = w.code;
    d[29] = w.reverse ? 0x80 : 0;
    d[40] = 1;
    for (size_t i = 0; i < 4; ++i)
        storeBe32(&d[42 + 4 * i], loadBe32(&d[6 + 4 * i]));
    return d;
}

class ScanModelTest : public ::testing::Test {
  protected:
    void plugIn(const char* name, const sim::CapabilityOverrides& overrides = {}) {
        const sim::Profile* profile = findProfile(name);
        ASSERT_NE(profile, nullptr) << name;
        m_model.plugIn(*profile, std::nullopt, overrides);
        m_model.useScanSettings({});
    }
    // One command with its phases; data in when nothing is given to send. The status byte.
    uint8_t send(uint8_t opcode, uint32_t length = 0, const Bytes& out = {}, Bytes* in = nullptr) {
        const Command command{opcode, 2, length, 1};
        const auto reply = m_model.command(command);
        if (reply.status == 0 && length > 0) {
            if (out.empty()) {
                Bytes data = m_model.dataIn(command);
                if (in)
                    *in = std::move(data);
            } else {
                m_model.dataOut(command, out.data(), out.size());
            }
        }
        return reply.status;
    }
    std::vector<int> sense() {
        Bytes in;
        EXPECT_EQ(send(0x4B, 18, {}, &in), 0);
        return in.size() == 18 ? std::vector<int>{in[2] & 0x0F, in[12], in[13]}
                               : std::vector<int>{};
    }
    // SET WINDOW and its STATUS CHECK: the status of the check.
    uint8_t setWindow(const Window& w) {
        EXPECT_EQ(send(0x45, 58, descriptor(w)), 0);
        return send(0x4D);
    }
    Bytes readAll(uint32_t block) {
        Bytes all, in;
        for (;;) {
            EXPECT_EQ(send(0x49, block, {}, &in), 0);
            all.insert(all.end(), in.begin(), in.end());
            if (in.size() < block)
                return all;
        }
    }
    // The page's lines as the control interface gives them, one after the other.
    Bytes pageLines() {
        Bytes all;
        for (uint32_t y = 0;; ++y) {
            const uint32_t size = m_model.pageLine(y, nullptr, 0);
            if (size == 0)
                return all;
            Bytes line(size);
            EXPECT_EQ(m_model.pageLine(y, line.data(), size), size);
            all.insert(all.end(), line.begin(), line.end());
        }
    }

    ScannerModel& m_model = ScannerModel::instance();
};

// A flatbed scan of each kind: what GET WINDOW and READ IMAGE SIZE say, and READ data that is the
// page line after line, to the last byte, whatever the READ size.
TEST_F(ScanModelTest, FlatbedScanDeliversThePageItRendered) {
    struct Case {
        Window window;
        uint32_t width, height, rowBytes;
        uint32_t block;
    };
    const Case cases[] = {
        {{300, 300, 600, 1200, 2550, 1800, 2}, 637, 450, 637, 65534},
        {{150, 200, 0, 6000, 10200, 3000, 5}, 1275, 500, 3825, 655340},
        {{200, 200, 120, 0, 2000, 2400, 0, 100}, 333, 400, 42, 1000},
        {{75, 75, 0, 0, 10200, 14040, 2}, 637, 877, 637, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("code " + std::to_string(c.window.code) + " at " +
                     std::to_string(c.window.resX));
        plugIn("flatbed");
        ASSERT_EQ(setWindow(c.window), 0);
        Bytes in;
        ASSERT_EQ(send(0x46, 58, {}, &in), 0);
        ASSERT_EQ(in.size(), 58u);
        Bytes expected = descriptor(c.window);
        EXPECT_EQ(in, expected);
        ASSERT_EQ(send(0x4E, 20, {}, &in), 0);
        ASSERT_EQ(in.size(), 20u);
        const uint32_t pixelsPerRow = c.window.code == 0 ? c.rowBytes * 8 : c.width;
        EXPECT_EQ(loadBe16(&in[2]), pixelsPerRow);
        EXPECT_EQ(loadBe16(&in[4]), c.height);
        EXPECT_EQ(loadBe16(&in[6]), c.width);
        EXPECT_EQ(loadBe16(&in[8]), c.height);
        EXPECT_EQ(loadBe32(&in[10]), 0u);
        EXPECT_EQ(loadBe32(&in[14]), c.rowBytes * c.height);
        Bytes inverse(768);
        for (size_t i = 0; i < inverse.size(); ++i)
            inverse[i] = static_cast<uint8_t>(255 - i % 256);
        ASSERT_EQ(send(0x47, 768, inverse), 0);
        ASSERT_EQ(send(0x4D), 0);
        ASSERT_EQ(send(0x48), 0);
        EXPECT_TRUE(m_model.scanSnapshot().scanning);

        const Bytes data = readAll(c.block);
        ASSERT_EQ(data.size(), size_t{c.rowBytes} * c.height);
        EXPECT_TRUE(data == pageLines());
        // Paper is white: through the inverting tables many bytes are 0 (bitonal: dark bits).
        const size_t dark = static_cast<size_t>(std::count(data.begin(), data.end(), 0));
        if (c.window.code != 0) {
            EXPECT_GT(dark, data.size() / 8);
        }
        EXPECT_GT(std::set<uint8_t>(data.begin(), data.end()).size(), 2u);
        EXPECT_FALSE(m_model.scanSnapshot().scanning);
        EXPECT_EQ(send(0x49, 100, {}, &in), 0);
        EXPECT_TRUE(in.empty());
        EXPECT_EQ(send(0x42), 0);
        // The SEND block is recorded as it came; this device applies gamma itself.
        EXPECT_EQ(m_model.scanSnapshot().gamma, inverse);
    }
}

// What the library's chain does to device data, in its order: padding removed (each plane's for
// colour plane by plane), the line gap removed (green from half the gap later, blue from the
// whole gap later, taking the line's bytes as pixels of three), planes turned into pixels.
Bytes undoLayout(const Bytes& device, const sim::ScanSnapshot& scan) {
    const sim::ScanGeometry& g = *scan.geometry;
    const uint32_t w = g.width, rowBytes = g.rowBytes, gap = g.gapLines;
    std::vector<Bytes> rows;
    for (uint32_t t = 0; t < g.acquireHeight(); ++t) {
        const uint8_t* in = &device[size_t{t} * g.acquireRowBytes()];
        Bytes row(in, in + rowBytes);
        if (g.planes) {
            const uint32_t c = g.padding / 3;
            for (uint32_t k = 0; k < 3; ++k)
                std::copy_n(in + k * (w + c), w, row.begin() + k * w);
        }
        rows.push_back(std::move(row));
    }
    Bytes out;
    for (uint32_t y = 0; y < g.height; ++y) {
        Bytes line(rowBytes);
        for (uint32_t p = 0; p < rowBytes; ++p) {
            const uint32_t delay = gap == 0 ? 0 : p % 3 == 0 ? 0 : p % 3 == 1 ? gap / 2 : gap;
            line[p] = rows[y + delay][p];
        }
        if (g.planes) {
            const Bytes planes = line;
            for (uint32_t j = 0; j < w; ++j)
                for (uint32_t k = 0; k < 3; ++k)
                    line[3 * j + k] = planes[k * w + j];
        }
        out.insert(out.end(), line.begin(), line.end());
    }
    return out;
}

// Row padding, plane-by-plane colour and the line gap: READ IMAGE SIZE counts them in, and the
// chain's order of undoing them gives back the page.
TEST_F(ScanModelTest, DeviceLayoutsUndoneInTheChainsOrderGiveThePage) {
    struct Case {
        const char* name;
        sim::CapabilityOverrides overrides;
        Window window;
        uint32_t acquireRowBytes, acquireHeight;
    };
    sim::CapabilityOverrides pixels;
    pixels.windowOption = 1;
    sim::CapabilityOverrides plain;
    plain.lineGap = 0;
    plain.boundaryType = 0;
    sim::CapabilityOverrides gapOnly;
    gapOnly.boundaryType = 0;
    const Case cases[] = {
        {"planes, gap 4, padding 9", {}, {300, 300, 600, 8800, 4004, 240, 5}, 3012, 64},
        {"planes, gap 8", {}, {600, 600, 600, 8800, 2002, 120, 5}, 3012, 68},
        {"planes, gap 16", {}, {1200, 1200, 600, 8800, 1001, 60, 5}, 3012, 76},
        {"1600 dpi taken as the profile's 1200",
         {},
         {1600, 1600, 600, 9000, 1200, 30, 5},
         3600,
         46},
        {"pixels, gap 4, padding 9", pixels, {300, 300, 600, 8800, 4004, 240, 5}, 3012, 64},
        {"pixels, gap 4 at 150 x 300", gapOnly, {150, 300, 0, 8800, 8000, 240, 5}, 3000, 64},
        {"planes, nothing else", plain, {200, 200, 0, 9000, 6000, 300, 5}, 3000, 50},
        {"gray, padding 3", {}, {300, 300, 600, 2000, 4004, 240, 2}, 1004, 60},
        {"bitonal, padding 2", {}, {300, 300, 600, 2000, 4004, 240, 0}, 128, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plugIn("linegap", c.overrides);
        ASSERT_EQ(setWindow(c.window), 0);
        Bytes in;
        ASSERT_EQ(send(0x4E, 20, {}, &in), 0);
        const sim::ScanSnapshot scan = m_model.scanSnapshot();
        ASSERT_TRUE(scan.geometry);
        EXPECT_EQ(scan.geometry->acquireRowBytes(), c.acquireRowBytes);
        EXPECT_EQ(scan.geometry->acquireHeight(), c.acquireHeight);
        const uint32_t perPixel = c.window.code == 5 ? 3 : 1;
        EXPECT_EQ(loadBe16(&in[2]),
                  c.window.code == 0 ? c.acquireRowBytes * 8 : c.acquireRowBytes / perPixel);
        EXPECT_EQ(loadBe16(&in[4]), c.acquireHeight);
        EXPECT_EQ(loadBe16(&in[8]), scan.geometry->height);
        EXPECT_EQ(loadBe32(&in[14]), c.acquireRowBytes * c.acquireHeight);

        ASSERT_EQ(send(0x48), 0);
        const Bytes data = readAll(100000);
        ASSERT_EQ(data.size(), size_t{c.acquireRowBytes} * c.acquireHeight);
        EXPECT_TRUE(undoLayout(data, m_model.scanSnapshot()) == pageLines());
    }
}

struct Decoded {
    uint32_t width = 0, height = 0, components = 0;
    Bytes pixels;
};

Decoded decodeJpeg(const Bytes& stream) {
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr error{};
    cinfo.err = jpeg_std_error(&error);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, stream.data(), static_cast<unsigned long>(stream.size()));
    Decoded d;
    if (jpeg_read_header(&cinfo, TRUE) == JPEG_HEADER_OK && jpeg_start_decompress(&cinfo)) {
        d.width = cinfo.output_width;
        d.height = cinfo.output_height;
        d.components = static_cast<uint32_t>(cinfo.output_components);
        d.pixels.resize(size_t{d.width} * d.height * d.components);
        while (cinfo.output_scanline < cinfo.output_height) {
            JSAMPROW row = &d.pixels[size_t{cinfo.output_scanline} * d.width * d.components];
            jpeg_read_scanlines(&cinfo, &row, 1);
        }
        jpeg_finish_decompress(&cinfo);
    }
    jpeg_destroy_decompress(&cinfo);
    return d;
}

// JPEG transfer: a stream of the device's rows (padding and gap lines included) that decodes to
// the page within what the level loses; a level the profile lacks is sent raw.
TEST_F(ScanModelTest, JpegTransferDecodesToThePage) {
    struct Case {
        const char* profile;
        Window window;
        uint8_t acceptedCode;
        double meanError;  // at most, per sample
    };
    const Case cases[] = {
        {"flatbed", {300, 300, 600, 6400, 6000, 2400, 16}, 16, 1.5},
        {"flatbed", {200, 200, 600, 6400, 6000, 2400, 33}, 33, 1.5},
        {"flatbed", {150, 150, 600, 6400, 6000, 2400, 18}, 18, 3.0},
        {"linegap", {300, 300, 5400, 10400, 4004, 1200, 16}, 16, 3.0},
        {"feeder", {150, 150, 600, 6400, 6000, 2400, 18}, 5, 0.0},
        {"feeder", {150, 150, 600, 6400, 6000, 2400, 34}, 2, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.profile) + " code " + std::to_string(c.window.code));
        plugIn(c.profile);
        ASSERT_EQ(setWindow(c.window), 0);
        Bytes in;
        ASSERT_EQ(send(0x46, 58, {}, &in), 0);
        EXPECT_EQ(in[25], c.acceptedCode);
        ASSERT_EQ(send(0x48), 0);
        const Bytes data = readAll(65534);
        const Bytes page = pageLines();
        const sim::ScanSnapshot scan = m_model.scanSnapshot();
        if (c.meanError == 0.0) {
            EXPECT_TRUE(data == undoLayout(data, scan) && data == page);
            continue;
        }
        const Decoded d = decodeJpeg(data);
        const sim::ScanGeometry& g = *scan.geometry;
        ASSERT_EQ(d.width * d.components, g.acquireRowBytes());
        ASSERT_EQ(d.height, g.acquireHeight());
        sim::ScanSnapshot pixels = scan;
        pixels.geometry->planes = false;
        const Bytes restored = undoLayout(d.pixels, pixels);
        ASSERT_EQ(restored.size(), page.size());
        double total = 0;
        for (size_t i = 0; i < page.size(); ++i)
            total += std::abs(int{restored[i]} - int{page[i]});
        EXPECT_LE(total / static_cast<double>(page.size()), c.meanError);
    }
}

size_t setBits(const Bytes& bytes) {
    size_t n = 0;
    for (const uint8_t b : bytes)
        n += static_cast<size_t>(std::popcount(b));
    return n;
}

// Bitonal data follows the threshold (byte 23) and the reverse bit (byte 29 bit 7); with
// SimRepeatLines the page is its first lines over and over.
TEST_F(ScanModelTest, ThresholdReverseAndRepeatedLines) {
    // Each a first page: the page number is part of the text.
    sim::ScanSettings settings;
    auto scan = [&](const Window& w) {
        plugIn("flatbed");
        m_model.useScanSettings(settings);
        EXPECT_EQ(setWindow(w), 0);
        EXPECT_EQ(send(0x48), 0);
        return readAll(65534);
    };
    const Window text = {200, 200, 600, 2000, 1200, 1200, 0, 128};
    Window reversed = text;
    reversed.reverse = true;
    Window low = text, high = text;
    low.threshold = 8;
    high.threshold = 250;
    const Bytes dark = scan(text);
    const Bytes bright = scan(reversed);
    ASSERT_EQ(dark.size(), bright.size());
    for (size_t i = 0; i < dark.size(); ++i)
        ASSERT_EQ(dark[i] ^ bright[i], 0xFF) << i;
    const size_t atLow = setBits(scan(low)), atMiddle = setBits(dark), atHigh = setBits(scan(high));
    EXPECT_LT(atLow, atMiddle);
    EXPECT_LE(atMiddle, atHigh);
    EXPECT_GT(atMiddle, 0u);

    settings.repeatLines = 3;
    const Bytes lines = scan({300, 300, 600, 6400, 1200, 1200, 5});
    const size_t row = 3 * 300;
    ASSERT_EQ(lines.size(), 300 * row);
    EXPECT_NE(std::memcmp(&lines[0], &lines[row], row), 0);
    for (size_t y = 3; y < 300; ++y) {
        ASSERT_EQ(std::memcmp(&lines[y * row], &lines[(y % 3) * row], row), 0) << y;
    }
    EXPECT_TRUE(lines == pageLines());
}

Bytes feederPage(bool duplex) {
    Bytes page(65, 0);
    page[0] = 0x20, page[1] = 0x3F, page[2] = 0x40;
    page[21] = duplex ? 1 : 0;
    page[22] = duplex ? 0x80 : 0;
    return page;
}

// Sheets leave the tray as their (front) page starts; with duplex the next SCAN is the back of
// the same sheet, a different page; after the last sheet SCAN reports no paper. Every page has
// its own number, so no two pages of a batch are alike.
TEST_F(ScanModelTest, FeederSheetsDuplexBacksAndNoPaperAfterTheLast) {
    const Window numbers = {150, 150, 0, 0, 10200, 2400, 2};
    for (const bool duplex : {false, true}) {
        SCOPED_TRACE(duplex ? "duplex" : "one side");
        plugIn("duplex");
        m_model.setFeederPages(2);
        ASSERT_EQ(send(0x44, 65, feederPage(duplex)), 0);
        ASSERT_EQ(send(0x4D), 0);
        ASSERT_EQ(setWindow(numbers), 0);
        std::vector<Bytes> pages;
        std::vector<bool> backs;
        std::vector<uint8_t> paperAfter;
        for (;;) {
            const auto reply = m_model.command({0x48, 2, 0, 1});
            if (reply.status != 0) {
                EXPECT_EQ(reply.status, 2);
                EXPECT_EQ(reply.flags & 0x40, 0);
                EXPECT_EQ(sense(), (std::vector<int>{3, 0x3A, 0}));
                break;
            }
            pages.push_back(readAll(65534));
            EXPECT_TRUE(pages.back() == pageLines());
            backs.push_back(m_model.scanSnapshot().backSide);
            paperAfter.push_back(m_model.command({0x42, 2, 0, 1}).flags & 0x40);
            ASSERT_LE(pages.size(), 4u);
        }
        const std::vector<bool> sides =
            duplex ? std::vector<bool>{false, true, false, true} : std::vector<bool>{false, false};
        const std::vector<uint8_t> paper =
            duplex ? std::vector<uint8_t>{0x40, 0x40, 0, 0} : std::vector<uint8_t>{0x40, 0};
        EXPECT_EQ(backs, sides);
        EXPECT_EQ(paperAfter, paper);
        EXPECT_EQ(m_model.scanSnapshot().pageNumber, pages.size());
        for (size_t i = 0; i < pages.size(); ++i) {
            for (size_t j = i + 1; j < pages.size(); ++j)
                EXPECT_FALSE(pages[i] == pages[j]) << "pages " << i << " and " << j;
        }
    }
}

// Scan commands out of order are refused with a sequence error, a bad descriptor or block at the
// STATUS CHECK after it.
TEST_F(ScanModelTest, OutOfOrderCommandsAndRefusedWindows) {
    plugIn("flatbed");
    for (const uint8_t opcode : {uint8_t{0x48}, uint8_t{0x49}}) {
        EXPECT_EQ(send(opcode, opcode == 0x49 ? 100u : 0u), 2);
        EXPECT_EQ(sense(), (std::vector<int>{5, 0x2C, 0}));
    }
    EXPECT_EQ(send(0x46, 58), 2);
    EXPECT_EQ(sense(), (std::vector<int>{5, 0x2C, 0}));
    Window w;
    for (const Window& bad :
         {Window{0, 300, 0, 0, 1200, 1200, 2}, Window{300, 300, 0, 0, 0, 1200, 2},
          Window{300, 300, 0, 0, 1200, 1200, 7}, Window{300, 300, 9600, 0, 1200, 1200, 2}}) {
        EXPECT_EQ(setWindow(bad), 2);
        EXPECT_EQ(sense(), (std::vector<int>{5, 0x26, 0}));
        EXPECT_FALSE(m_model.scanSnapshot().geometry);
    }
    EXPECT_EQ(send(0x45, 57), 2);
    EXPECT_EQ(sense(), (std::vector<int>{5, 0x1A, 0}));
    ASSERT_EQ(setWindow(w), 0);
    EXPECT_EQ(send(0x47, 700), 2);
    EXPECT_EQ(sense(), (std::vector<int>{5, 0x1A, 0}));
    // A new window ends the page being read.
    ASSERT_EQ(send(0x48), 0);
    ASSERT_EQ(setWindow(w), 0);
    EXPECT_EQ(send(0x49, 100), 2);
}

}  // namespace
}  // namespace kvarn::test
