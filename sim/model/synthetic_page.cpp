// The built-in synthetic document. Every sample is a function of its position alone, so any row
// can be made again at any time without keeping the page. Most rows repeat (paper, each text
// line's few stroke patterns, the digits' segments, the patches, the fine lines): a row is
// known by a key of what it depends on, and a row drawn once is copied for every row of its key.
// Only the photo's rows are drawn each time.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

#include "model/test_page.h"

namespace kvarn::sim {

namespace {

struct Rgb {
    uint8_t r, g, b;
};

// Bands of the page, top to bottom, in 1/1200 inch.
constexpr uint32_t kMargin = 600;
constexpr uint32_t kRight = 9600;
constexpr uint32_t kNumberTop = 600, kNumberBottom = 1800;
constexpr uint32_t kTextTop = 2000, kTextBottom = 6000;
constexpr uint32_t kPhotoTop = 6200, kPhotoBottom = 9000;
constexpr uint32_t kPatchTop = 9200, kPatchBottom = 10400;
constexpr uint32_t kLinesTop = 10600, kLinesBottom = 11800;

constexpr uint32_t kTextPitch = 360, kTextHeight = 240, kCellWidth = 120;
constexpr uint32_t kDigitWidth = 600, kDigitHeight = 1000, kStroke = 120;

uint32_t mix(uint32_t a, uint32_t b) {
    uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u + (a << 6) + (a >> 2));
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return h;
}

class SyntheticPage final : public TestPage {
  public:
    SyntheticPage(uint32_t pageNumber, bool backSide)
        : m_page(pageNumber),
          m_back(backSide),
          m_paper(backSide ? Rgb{246, 244, 238} : Rgb{255, 255, 255}),
          m_ink(backSide ? Rgb{60, 30, 10} : Rgb{16, 16, 16}) {}

    void sampleRow(uint32_t y, uint32_t x, uint32_t resolution, uint32_t count,
                   uint8_t* rgb) override {
        const std::optional<uint64_t> key = rowKey(y);
        if (!key) {
            drawRow(y, x, resolution, count, rgb);
            return;
        }
        if (x != m_rowsX || resolution != m_rowsResolution || count != m_rowsCount ||
            m_rows.size() >= kMaxRows) {
            m_rows.clear();
            m_rowsX = x;
            m_rowsResolution = resolution;
            m_rowsCount = count;
        }
        const size_t bytes = 3 * size_t{count};
        auto [row, drawn] = m_rows.try_emplace(*key);
        if (drawn) {
            row->second.resize(bytes);
            drawRow(y, x, resolution, count, row->second.data());
        }
        std::memcpy(rgb, row->second.data(), bytes);
    }

  private:
    // Rows kept at a time; a page has about 110 keys.
    static constexpr size_t kMaxRows = 512;

    // The samples at sampleAt(x, resolution, i), its quotient stepped from pixel to pixel
    // rather than divided anew.
    void drawRow(uint32_t y, uint32_t x, uint32_t resolution, uint32_t count, uint8_t* rgb) const {
        const uint64_t divisor = 2 * uint64_t{resolution};
        const uint64_t stepQuotient = 2400 / divisor, stepRemainder = 2400 % divisor;
        uint64_t quotient = 1200 / divisor, remainder = 1200 % divisor;
        for (uint32_t i = 0; i < count; ++i) {
            const Rgb c = at(x + static_cast<uint32_t>(quotient), y);
            rgb[3 * i] = c.r;
            rgb[3 * i + 1] = c.g;
            rgb[3 * i + 2] = c.b;
            quotient += stepQuotient;
            remainder += stepRemainder;
            if (remainder >= divisor) {
                remainder -= divisor;
                ++quotient;
            }
        }
    }

    // What row `y` depends on, in a key equal only for rows of the same pixels: the band and the
    // tests of `y` its drawing makes. None for the photo, whose every row differs.
    static std::optional<uint64_t> rowKey(uint32_t y) {
        constexpr auto key = [](uint64_t band, uint64_t value) { return band << 32 | value; };
        if (y >= kNumberTop && y < kNumberBottom) {
            const uint32_t ly = y - kNumberTop, mid = kDigitHeight / 2;
            if (ly >= kDigitHeight)
                return key(1, 1u << 4);
            return key(1, (ly < kStroke ? 1u : 0u) |
                              (ly >= mid - kStroke / 2 && ly < mid + kStroke / 2 ? 2u : 0u) |
                              (ly >= kDigitHeight - kStroke ? 4u : 0u) | (ly < mid ? 8u : 0u));
        }
        if (y >= kTextTop && y < kTextBottom) {
            const uint32_t line = (y - kTextTop) / kTextPitch, ly = (y - kTextTop) % kTextPitch;
            // The bounds of text(): stems from 40 or 120, bars 120-140 and from 220, to 240.
            const uint32_t part = ly < 40            ? 0
                                  : ly < 120         ? 1
                                  : ly < 140         ? 2
                                  : ly < 220         ? 3
                                  : ly < kTextHeight ? 4
                                                     : 5;
            return key(2, part == 5 ? 0xFFFF : line << 3 | part);
        }
        if (y >= kPhotoTop && y < kPhotoBottom)
            return std::nullopt;
        if (y >= kPatchTop && y < kPatchBottom)
            return key(3, 0);
        if (y >= kLinesTop && y < kLinesBottom) {
            const uint32_t ly = y - kLinesTop;
            uint32_t bits = 0;
            for (uint32_t k = 0; k < 4; ++k) {
                const uint32_t width = 2u << k;
                bits |= (ly % (4 * width) < width ? 1u : 0u) << k;
            }
            return key(4, bits);
        }
        return key(0, 0);
    }

    Rgb at(uint32_t x, uint32_t y) const {
        if (x < kMargin || x >= kRight)
            return m_paper;
        if (y >= kNumberTop && y < kNumberBottom)
            return number(x - kMargin, y - kNumberTop);
        if (y >= kTextTop && y < kTextBottom)
            return text(x - kMargin, y - kTextTop);
        if (y >= kPhotoTop && y < kPhotoBottom)
            return photo(x - kMargin, y - kPhotoTop);
        if (y >= kPatchTop && y < kPatchBottom)
            return patch(x - kMargin);
        if (y >= kLinesTop && y < kLinesBottom)
            return fineLines(x - kMargin, y - kLinesTop);
        return m_paper;
    }

    // The page number in seven-segment digits; the back side also has a gray block at the right.
    Rgb number(uint32_t x, uint32_t y) const {
        if (m_back && x >= kRight - kMargin - 1200)
            return Rgb{96, 96, 96};
        if (y >= kDigitHeight)
            return m_paper;
        uint32_t digits[10];
        uint32_t n = 0;
        for (uint32_t v = m_page; n == 0 || v > 0; v /= 10)
            digits[n++] = v % 10;
        const uint32_t cell = x / (kDigitWidth + kStroke);
        if (cell >= n)
            return m_paper;
        const uint32_t lx = x % (kDigitWidth + kStroke);
        return segmentLit(digits[n - 1 - cell], lx, y)
                   ? Rgb{0, 0, m_back ? uint8_t{120} : uint8_t{0}}
                   : m_paper;
    }

    static bool segmentLit(uint32_t digit, uint32_t x, uint32_t y) {
        // Segments a..g as bits 0..6.
        static constexpr std::array<uint8_t, 10> kSegments = {0x3F, 0x06, 0x5B, 0x4F, 0x66,
                                                              0x6D, 0x7D, 0x07, 0x7F, 0x6F};
        const uint8_t s = kSegments[digit];
        const uint32_t mid = kDigitHeight / 2;
        const bool left = x < kStroke, right = x >= kDigitWidth - kStroke && x < kDigitWidth;
        const bool upper = y < mid, lower = y >= mid;
        if (x >= kDigitWidth)
            return false;
        if (y < kStroke && (s & 0x01))
            return true;
        if (y >= mid - kStroke / 2 && y < mid + kStroke / 2 && (s & 0x40))
            return true;
        if (y >= kDigitHeight - kStroke && (s & 0x08))
            return true;
        if (right && upper && (s & 0x02))
            return true;
        if (right && lower && (s & 0x04))
            return true;
        if (left && lower && (s & 0x10))
            return true;
        return left && upper && (s & 0x20);
    }

    // Lines of "characters": stems and bars chosen per cell, spaces between words.
    Rgb text(uint32_t x, uint32_t y) const {
        const uint32_t line = y / kTextPitch, ly = y % kTextPitch;
        if (ly >= kTextHeight)
            return m_paper;
        const uint32_t cell = x / kCellWidth, lx = x % kCellWidth;
        const uint32_t h = mix(mix(m_page * 2 + (m_back ? 1 : 0), line), cell);
        if (h % 7 == 0 || lx < 16 || lx >= 104)
            return m_paper;
        const bool stem = lx >= 24 && lx < 44 && ly >= ((h & 0x10) ? 40u : 120u);
        const bool stem2 = (h & 0x20) && lx >= 80 && lx < 100 && ly >= 120;
        const bool bar = ((h & 0x40) && ly >= 120 && ly < 140) || ((h & 0x80) && ly >= 220);
        return stem || stem2 || bar ? m_ink : m_paper;
    }

    // A smooth two-way gradient; the back side swaps red and blue.
    Rgb photo(uint32_t x, uint32_t y) const {
        const uint32_t w = kRight - kMargin, hgt = kPhotoBottom - kPhotoTop;
        const auto r = static_cast<uint8_t>(255 * x / w);
        const auto g = static_cast<uint8_t>(255 * y / hgt);
        const auto b = static_cast<uint8_t>(64 + 191 * (w - x) / w * (hgt + y) / (2 * hgt));
        return m_back ? Rgb{b, g, r} : Rgb{r, g, b};
    }

    Rgb patch(uint32_t x) const {
        static constexpr std::array<Rgb, 8> kPatches = {
            Rgb{220, 30, 30},  Rgb{30, 180, 40},  Rgb{30, 50, 210}, Rgb{20, 200, 220},
            Rgb{210, 40, 190}, Rgb{240, 220, 30}, Rgb{0, 0, 0},     Rgb{128, 128, 128}};
        const uint32_t index = std::min<uint32_t>(x / 1125, 7);
        return kPatches[m_back ? 7 - index : index];
    }

    // Four groups of vertical lines of widths 2, 4, 8 and 16, then horizontal lines.
    Rgb fineLines(uint32_t x, uint32_t y) const {
        const uint32_t half = (kRight - kMargin) / 2;
        if (x < half) {
            const uint32_t width = 2u << std::min<uint32_t>(x / (half / 4), 3);
            return x % (4 * width) < width ? m_ink : m_paper;
        }
        const uint32_t width = 2u << std::min<uint32_t>((x - half) / (half / 4), 3);
        return y % (4 * width) < width ? m_ink : m_paper;
    }

    uint32_t m_page;
    bool m_back;
    Rgb m_paper;
    Rgb m_ink;
    // Drawn rows by key, for one x, resolution and count.
    std::unordered_map<uint64_t, std::vector<uint8_t>> m_rows;
    uint32_t m_rowsX = 0, m_rowsResolution = 0, m_rowsCount = 0;
};

}  // namespace

std::unique_ptr<TestPage> makeSyntheticPage(uint32_t pageNumber, bool backSide) {
    return std::make_unique<SyntheticPage>(pageNumber, backSide);
}

}  // namespace kvarn::sim
