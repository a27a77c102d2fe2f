// The data a READ sends: the page rendered one line at a time at the accepted resolution, then
// laid out as the device sends it (row padding, colour plane by plane, the colour line gap, or a
// JPEG stream encoded a line at a time). Only a few lines are ever held, never the page.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "model/scan_window.h"
#include "model/test_page.h"

namespace kvarn::sim {

class JpegLineEncoder;

// Lines of the window as the device's sensor and converter make them, before the layout of the
// transfer: RGB for colour, one byte per pixel for gray, packed bits for bitonal (a set bit is
// dark unless the window asks for reverse). The device's gamma tables, when it applies them, are
// applied here.
class PageRenderer {
  public:
    // `gamma`: three tables of 256 or 1024 entries, or empty for none. With `repeatLines` the
    // page is its first `repeatLines` lines over and over, each rendered once (a fast source
    // for benchmarks). `turned`: the window comes turned by 180 degrees, its last pixel first
    // (the back side of a sheet fed for reverse reading), so a turn by the host sets it upright.
    PageRenderer(const ScanGeometry& geometry, std::shared_ptr<TestPage> page,
                 std::vector<uint8_t> gamma, uint32_t repeatLines = 0, bool turned = false);
    // Line `y` of the window: `geometry.rowBytes` bytes.
    void renderLine(uint32_t y, uint8_t* out);
    const ScanGeometry& geometry() const { return m_geometry; }
    uint32_t repeatLines() const { return m_repeat; }

  private:
    uint8_t corrected(uint8_t value, uint32_t table) const;
    void renderNew(uint32_t y, uint8_t* out);

    ScanGeometry m_geometry;
    std::shared_ptr<TestPage> m_page;
    std::vector<uint8_t> m_gamma;
    uint32_t m_tableSize = 0;
    std::vector<uint8_t> m_rgb;
    uint32_t m_repeat = 0;
    bool m_turned = false;
    uint32_t m_cached = 0;  // repeated lines rendered so far
    std::vector<uint8_t> m_cache;
};

class DeviceStream {
  public:
    explicit DeviceStream(PageRenderer renderer);
    ~DeviceStream();
    DeviceStream(const DeviceStream&) = delete;
    DeviceStream& operator=(const DeviceStream&) = delete;

    // The next `count` bytes of the transfer, fewer at its end.
    std::vector<uint8_t> read(uint32_t count);
    bool finished() const;
    uint64_t bytesSent() const { return m_sent; }

  private:
    // Device line `t` (acquire row bytes) into `out`.
    void makeDeviceLine(uint32_t t, uint8_t* out);
    void layOutLine(uint32_t t, uint8_t* out);
    // Window line `y` from the ring of recent lines, or null outside the window.
    const uint8_t* windowLine(int64_t y);
    void fillJpeg(size_t wanted);

    PageRenderer m_renderer;
    const ScanGeometry m_geometry;
    std::vector<uint8_t> m_ring;  // the last gap + 1 window lines
    uint32_t m_ringLines = 1;
    uint32_t m_rendered = 0;      // window lines rendered so far
    std::vector<uint8_t> m_line;  // the device line being sent
    uint32_t m_nextLine = 0;      // device lines made so far
    size_t m_lineOffset = 0;
    std::vector<uint8_t> m_white;
    std::vector<uint8_t> m_repeated;  // device lines of one period of a repeating page
    uint32_t m_repeatedLines = 0;
    std::unique_ptr<JpegLineEncoder> m_jpeg;
    std::vector<uint8_t> m_encoded;
    size_t m_encodedOffset = 0;
    uint64_t m_sent = 0;
};

}  // namespace kvarn::sim
