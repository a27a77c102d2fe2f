#include "model/device_stream.h"

#include <algorithm>
#include <cstring>

#include "model/jpeg_line_encoder.h"

namespace kvarn::sim {

namespace {

constexpr uint8_t kWhite = 255;

uint8_t grayOf(const uint8_t* rgb) {
    return static_cast<uint8_t>((299u * rgb[0] + 587u * rgb[1] + 114u * rgb[2] + 500u) / 1000u);
}

// Quality of the JPEG levels H, M, L.
int jpegQuality(uint8_t level) {
    return level == 1 ? 90 : level == 2 ? 75 : 50;
}

}  // namespace

PageRenderer::PageRenderer(const ScanGeometry& geometry, std::shared_ptr<TestPage> page,
                           std::vector<uint8_t> gamma, uint32_t repeatLines, bool turned)
    : m_geometry(geometry),
      m_page(std::move(page)),
      m_gamma(std::move(gamma)),
      m_rgb(3 * size_t{geometry.width}),
      m_repeat(std::min(repeatLines, geometry.height)),
      m_turned(turned) {
    m_cache.resize(size_t{m_repeat} * geometry.rowBytes);
    if (m_gamma.size() == 3 * 256 || m_gamma.size() == 3 * 1024)
        m_tableSize = static_cast<uint32_t>(m_gamma.size() / 3);
    else
        m_gamma.clear();
}

// Tables of 1024 entries take the sample widened to ten bits.
uint8_t PageRenderer::corrected(uint8_t value, uint32_t table) const {
    if (m_tableSize == 0)
        return value;
    const uint32_t index = m_tableSize == 256 ? value : (uint32_t{value} << 2 | value >> 6);
    return m_gamma[table * m_tableSize + index];
}

void PageRenderer::renderLine(uint32_t y, uint8_t* out) {
    if (m_repeat == 0) {
        renderNew(y, out);
        return;
    }
    const uint32_t line = y % m_repeat;
    uint8_t* cached = &m_cache[size_t{line} * m_geometry.rowBytes];
    while (m_cached <= line) {
        renderNew(m_cached, &m_cache[size_t{m_cached} * m_geometry.rowBytes]);
        ++m_cached;
    }
    std::memcpy(out, cached, m_geometry.rowBytes);
}

void PageRenderer::renderNew(uint32_t y, uint8_t* out) {
    const WindowRequest& w = m_geometry.window;
    const uint32_t width = m_geometry.width;
    const uint32_t row = m_turned ? m_geometry.height - 1 - y : y;
    m_page->sampleRow(sampleAt(w.y, w.resolutionY, row), w.x, w.resolutionX, width, m_rgb.data());
    if (m_turned) {
        for (uint32_t i = 0, j = width - 1; i < j; ++i, --j)
            std::swap_ranges(&m_rgb[3 * size_t{i}], &m_rgb[3 * size_t{i} + 3],
                             &m_rgb[3 * size_t{j}]);
    }
    switch (m_geometry.colour) {
        case ColourClass::kColour:
            for (size_t i = 0; i < 3 * size_t{width}; ++i)
                out[i] = corrected(m_rgb[i], static_cast<uint32_t>(i % 3));
            break;
        case ColourClass::kGray:
            for (uint32_t i = 0; i < width; ++i)
                out[i] = corrected(grayOf(&m_rgb[3 * size_t{i}]), 0);
            break;
        case ColourClass::kBitonal: {
            const uint32_t threshold = w.threshold == 0 ? 128 : w.threshold;
            std::memset(out, 0, m_geometry.rowBytes);
            for (uint32_t i = 0; i < width; ++i) {
                const bool bright = corrected(grayOf(&m_rgb[3 * size_t{i}]), 0) >= threshold;
                if (bright == w.reverse)
                    out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
            }
            break;
        }
    }
}

DeviceStream::DeviceStream(PageRenderer renderer)
    : m_renderer(std::move(renderer)),
      m_geometry(m_renderer.geometry()),
      m_ringLines(m_geometry.gapLines + 1),
      m_line(m_geometry.acquireRowBytes()),
      m_lineOffset(m_line.size()),
      m_white(m_geometry.rowBytes, kWhite) {
    m_ring.resize(size_t{m_ringLines} * m_geometry.rowBytes);
    if (m_geometry.jpegLevel != 0) {
        const uint32_t components = m_geometry.colour == ColourClass::kColour ? 3 : 1;
        m_jpeg = std::make_unique<JpegLineEncoder>(m_geometry.acquireRowBytes() / components,
                                                   m_geometry.acquireHeight(), components,
                                                   jpegQuality(m_geometry.jpegLevel));
    }
}

DeviceStream::~DeviceStream() = default;

bool DeviceStream::finished() const {
    if (m_jpeg)
        return m_jpeg->finished() && m_encodedOffset == m_encoded.size();
    return m_nextLine == m_geometry.acquireHeight() && m_lineOffset == m_line.size();
}

const uint8_t* DeviceStream::windowLine(int64_t y) {
    if (y < 0 || y >= m_geometry.height)
        return m_white.data();
    const auto line = static_cast<uint32_t>(y);
    while (m_rendered <= line) {
        m_renderer.renderLine(m_rendered,
                              &m_ring[size_t{m_rendered % m_ringLines} * m_geometry.rowBytes]);
        ++m_rendered;
    }
    return &m_ring[size_t{line % m_ringLines} * m_geometry.rowBytes];
}

// Green samples trail red by half the gap and blue by the whole gap. Plane by plane, the byte
// at position p of a line's planes is delayed as the component p % 3 of a pixel would be: the
// library removes the gap before it turns planes into pixels, and this layout is what that
// order restores.
// A page of N repeated lines repeats its device lines too, from the gap on to the last line
// with red samples: those are laid out once.
void DeviceStream::makeDeviceLine(uint32_t t, uint8_t* out) {
    const ScanGeometry& g = m_geometry;
    const uint32_t period = m_renderer.repeatLines();
    if (period == 0 || t < g.gapLines || t >= g.height) {
        layOutLine(t, out);
        return;
    }
    const uint32_t slot = (t - g.gapLines) % period;
    const size_t bytes = g.acquireRowBytes();
    if (m_repeated.empty())
        m_repeated.resize(size_t{period} * bytes);
    uint8_t* cached = &m_repeated[slot * bytes];
    if (slot >= m_repeatedLines) {
        layOutLine(t, cached);
        m_repeatedLines = slot + 1;
    }
    std::memcpy(out, cached, bytes);
}

void DeviceStream::layOutLine(uint32_t t, uint8_t* out) {
    const ScanGeometry& g = m_geometry;
    const uint32_t w = g.width;
    const uint8_t fill = m_jpeg ? kWhite : 0;
    std::memset(out, fill, g.acquireRowBytes());
    if (g.colour != ColourClass::kColour) {
        std::memcpy(out, windowLine(t), g.rowBytes);
        if (m_jpeg && g.padding > 0)
            std::memset(out + g.rowBytes, out[g.rowBytes - 1], g.padding);
        return;
    }
    const uint32_t gap = g.gapLines;
    const int64_t line = t;
    const uint8_t* rows[3] = {windowLine(line), windowLine(line - gap / 2), windowLine(line - gap)};
    if (g.planes) {
        const uint32_t planeStride = w + g.padding / 3;
        for (uint32_t p = 0; p < 3 * w; ++p) {
            const uint32_t plane = p / w, pixel = p % w;
            out[plane * planeStride + pixel] = rows[p % 3][3 * size_t{pixel} + plane];
        }
        return;
    }
    for (size_t i = 0; i < 3 * size_t{w}; ++i)
        out[i] = rows[i % 3][i];
    if (m_jpeg) {
        for (uint32_t i = g.rowBytes; i < g.acquireRowBytes(); ++i)
            out[i] = out[i - 3];
    }
}

void DeviceStream::fillJpeg(size_t wanted) {
    // Only what the last READ left is kept, so the stream is never held whole.
    if (m_encodedOffset > 0) {
        m_encoded.erase(m_encoded.begin(),
                        m_encoded.begin() + static_cast<std::ptrdiff_t>(m_encodedOffset));
        m_encodedOffset = 0;
    }
    while (m_encoded.size() - m_encodedOffset < wanted && !m_jpeg->finished()) {
        if (m_nextLine < m_geometry.acquireHeight()) {
            makeDeviceLine(m_nextLine++, m_line.data());
            m_jpeg->writeLine(m_line.data(), m_encoded);
        } else {
            m_jpeg->finish(m_encoded);
        }
    }
}

std::vector<uint8_t> DeviceStream::read(uint32_t count) {
    std::vector<uint8_t> out;
    if (m_jpeg) {
        fillJpeg(count);
        const size_t n = std::min<size_t>(count, m_encoded.size() - m_encodedOffset);
        out.assign(m_encoded.begin() + static_cast<std::ptrdiff_t>(m_encodedOffset),
                   m_encoded.begin() + static_cast<std::ptrdiff_t>(m_encodedOffset + n));
        m_encodedOffset += n;
        m_sent += n;
        return out;
    }
    out.reserve(std::min<uint64_t>(count, m_geometry.rawBytes() - m_sent));
    while (out.size() < count) {
        if (m_lineOffset == m_line.size()) {
            if (m_nextLine == m_geometry.acquireHeight())
                break;
            makeDeviceLine(m_nextLine++, m_line.data());
            m_lineOffset = 0;
        }
        const size_t n = std::min(m_line.size() - m_lineOffset, count - out.size());
        out.insert(out.end(), m_line.begin() + static_cast<std::ptrdiff_t>(m_lineOffset),
                   m_line.begin() + static_cast<std::ptrdiff_t>(m_lineOffset + n));
        m_lineOffset += n;
    }
    m_sent += out.size();
    return out;
}

}  // namespace kvarn::sim
