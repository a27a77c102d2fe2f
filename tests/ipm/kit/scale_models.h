// Reference models of the scalers, written straight from the scaling rules: the walk over target
// positions, the average weights, and per-pixel transcriptions of Average, BiLinear, AveLinear
// and Linear. Pure test code: unit tests of the filters and whole-scan tests both use them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "ipm/kit/filter_kit.h"

namespace kvarn::test {

// floor(a / b x 100), quotient first.
inline int percent(double a, double b) {
    return static_cast<int>(a / b * 100.0);
}

// Position i of m over n: base and fraction (accumulator kept in 1 ... m once moved).
struct WalkPosition {
    uint64_t base;
    int fraction;
};

inline std::vector<WalkPosition> walkPositions(uint64_t n, uint64_t m) {
    std::vector<WalkPosition> positions;
    uint64_t a = 0, b = 0;
    for (uint64_t i = 0; i < m; ++i) {
        positions.push_back(
            {b, i == 0 ? 0 : percent(static_cast<double>(a), static_cast<double>(m))});
        a += n;
        while (a > m) {
            a -= m;
            ++b;
        }
    }
    return positions;
}

struct Weights {
    int w[3];
};

// The average rule: blend of two neighbours when n <= m, footprint shares otherwise.
inline Weights averageRule(uint64_t n, uint64_t m, int fraction) {
    if (n <= m)
        return {{100 - fraction, fraction, 0}};
    const int r = percent(static_cast<double>(n), static_cast<double>(m));
    int w0 = 100 - fraction;
    int w1 = r - w0;
    if (w1 <= 100) {
        const int a = percent(w0, w0 + w1);
        return {{a, 100 - a, 0}};
    }
    const int w2 = w1 - 100;
    w1 = 100;
    const int t = w0 + w1 + w2;
    const int a = percent(w0, t), b = percent(w1, t);
    return {{a, b, 100 - b - a}};
}

inline BYTE clampedQuotient(int64_t value) {
    if (value < 0)
        return 0;
    if (value > 2550000)
        return 255;
    return static_cast<BYTE>(value / 10000);
}

// Each output byte: the weighted sum over the 3 x 3 neighbourhood, neighbours past the last row
// or column repeating it, divided by 10,000.
inline Image referenceAverage(const Image& in, DWORD bpp, DWORD d, DWORD e, DWORD stride) {
    const auto columns = walkPositions(in.width, d);
    const auto rows = walkPositions(in.height, e);
    std::vector<Weights> columnWeights;
    for (const auto& position : columns)
        columnWeights.push_back(averageRule(in.width, d, position.fraction));
    Image out = Image::blank(d, e, d * bpp, stride);
    for (DWORD y = 0; y < e; ++y) {
        const auto rw = averageRule(in.height, e, rows[y].fraction);
        const BYTE* row[3];
        for (uint64_t r = 0; r < 3; ++r)
            row[r] =
                in.line(static_cast<DWORD>(std::min<uint64_t>(rows[y].base + r, in.height - 1)));
        BYTE* target = out.line(y);
        for (DWORD x = 0; x < d; ++x) {
            const auto& cw = columnWeights[x];
            DWORD column[3];
            for (uint64_t k = 0; k < 3; ++k)
                column[k] =
                    static_cast<DWORD>(std::min<uint64_t>(columns[x].base + k, in.width - 1));
            for (DWORD c = 0; c < bpp; ++c) {
                int64_t value = 0;
                for (int r = 0; r < 3; ++r) {
                    for (int k = 0; k < 3; ++k)
                        value += int64_t{rw.w[r]} * cw.w[k] * row[r][column[k] * bpp + c];
                }
                target[x * bpp + c] = clampedQuotient(value);
            }
        }
    }
    return out;
}

inline DWORD clampIndex(uint64_t i, DWORD n) {
    return static_cast<DWORD>(std::min<uint64_t>(i, n - 1));
}

// The four source pixels around each output position, weighted by the column and row
// fractions (a position on a source pixel takes the one before it at 100).
inline Image referenceBiLinear(const Image& in, DWORD bpp, DWORD d, DWORD e, DWORD stride) {
    const auto columns = walkPositions(in.width, d);
    const auto rows = walkPositions(in.height, e);
    Image out = Image::blank(d, e, d * bpp, stride);
    for (DWORD y = 0; y < e; ++y) {
        const int64_t fy = rows[y].fraction;
        const BYTE* upper = in.line(clampIndex(rows[y].base, in.height));
        const BYTE* lower = in.line(clampIndex(rows[y].base + 1, in.height));
        for (DWORD x = 0; x < d; ++x) {
            const int64_t fx = columns[x].fraction;
            const DWORD j0 = clampIndex(columns[x].base, in.width);
            const DWORD j1 = clampIndex(columns[x].base + 1, in.width);
            for (DWORD c = 0; c < bpp; ++c) {
                const int64_t value = upper[j0 * bpp + c] * (100 - fx) * (100 - fy) +
                                      upper[j1 * bpp + c] * fx * (100 - fy) +
                                      lower[j0 * bpp + c] * (100 - fx) * fy +
                                      lower[j1 * bpp + c] * fx * fy;
                out.line(y)[x * bpp + c] = clampedQuotient(value);
            }
        }
    }
    return out;
}

// Down the image the average weights over three rows, along the line a blend of two columns.
inline Image referenceAveLinear(const Image& in, DWORD bpp, DWORD d, DWORD e, DWORD stride) {
    const auto columns = walkPositions(in.width, d);
    const auto rows = walkPositions(in.height, e);
    Image out = Image::blank(d, e, d * bpp, stride);
    for (DWORD y = 0; y < e; ++y) {
        const auto rw = averageRule(in.height, e, rows[y].fraction);
        const BYTE* row[3];
        for (uint64_t r = 0; r < 3; ++r)
            row[r] = in.line(clampIndex(rows[y].base + r, in.height));
        for (DWORD x = 0; x < d; ++x) {
            const int64_t f = columns[x].fraction;
            const DWORD j[2] = {clampIndex(columns[x].base, in.width),
                                clampIndex(columns[x].base + 1, in.width)};
            for (DWORD c = 0; c < bpp; ++c) {
                int64_t v[2] = {0, 0};
                for (int k = 0; k < 2; ++k) {
                    for (int r = 0; r < 3; ++r)
                        v[k] += rw.w[r] * row[r][j[k] * bpp + c];
                }
                out.line(y)[x * bpp + c] = clampedQuotient((100 - f) * v[0] + f * v[1]);
            }
        }
    }
    return out;
}

// One source line at the target width: a linear blend of the two source pixels around each
// output pixel (gray, colour); for bitonal lines a cut (reduction), the line itself (same width)
// or run replication with 16-bit counters and a step of s - 2 (enlargement, the rest of the last
// byte 0).
inline std::vector<BYTE> referenceScaledLine(const BYTE* src, PixelFormat format, DWORD s,
                                             DWORD d) {
    const DWORD rowBytes = pixelBytes(format, d);
    std::vector<BYTE> out(rowBytes, 0);
    if (format != PixelFormat::kBitonal) {
        const DWORD bpp = format == PixelFormat::kColor ? 3 : 1;
        for (DWORD j = 0; j < d; ++j) {
            const uint64_t k = uint64_t{j} * s / d, f = uint64_t{j} * s % d;
            const uint64_t next = std::min<uint64_t>(k + 1, s - 1);
            for (DWORD c = 0; c < bpp; ++c) {
                out[j * bpp + c] =
                    static_cast<BYTE>(((d - f) * src[k * bpp + c] + f * src[next * bpp + c]) / d);
            }
        }
        return out;
    }
    if (s >= d) {
        std::copy_n(src, rowBytes, out.begin());
        return out;
    }
    auto pixel = [&](int64_t j) {
        const int64_t x = std::clamp<int64_t>(j, 0, s - 1);
        return src[x / 8] >> (7 - x % 8) & 1;
    };
    const uint16_t q = static_cast<uint16_t>(s > 2 ? s - 2 : s);
    uint16_t t = 0;
    DWORD written = 0;
    for (int64_t j = 0; written < d; ++j) {
        uint16_t a = 0;
        while (written < d) {
            if (a == t ? pixel(j) : pixel(j - 1))
                out[written / 8] |= static_cast<BYTE>(0x80 >> written % 8);
            ++written;
            a = static_cast<uint16_t>(a + q);
            if (a > t)
                break;
        }
        t = static_cast<uint16_t>(t + d - a);
    }
    return out;
}

// Source line L lies at floor(L e 100 / h) (double), output line y at 100 y. An output line on a
// source position is that line; between two it is their blend (gray, colour) or the nearer one
// (bitonal, a tie taking the lower).
inline Image referenceLinear(const Image& in, PixelFormat format, DWORD d, DWORD e, DWORD stride) {
    const DWORD s = in.width, h = in.height;
    std::vector<std::vector<BYTE>> scaled;
    for (DWORD y = 0; y < h; ++y)
        scaled.push_back(referenceScaledLine(in.line(y), format, s, d));
    auto position = [&](uint64_t line) {
        return static_cast<DWORD>(static_cast<uint64_t>(static_cast<double>(line) * e * 100.0 / h));
    };
    Image out = Image::blank(d, e, pixelBytes(format, d), stride);
    uint64_t current = 0;
    for (DWORD y = 0; y < e; ++y) {
        const DWORD o = 100 * y;
        while (position(current) < o)
            ++current;
        const auto& cur = scaled[std::min<uint64_t>(current, h - 1)];
        BYTE* line = out.line(y);
        if (position(current) == o) {
            std::copy(cur.begin(), cur.end(), line);
            continue;
        }
        const auto& prev = scaled[std::min<uint64_t>(current - 1, h - 1)];
        const uint64_t a = position(current - 1), b = position(current);
        for (size_t i = 0; i < cur.size(); ++i) {
            if (format == PixelFormat::kBitonal) {
                line[i] = o - a < b - o ? prev[i] : cur[i];
            } else {
                line[i] = static_cast<BYTE>(((o - a) * cur[i] + (b - o) * prev[i]) / (b - a));
            }
        }
    }
    return out;
}

}  // namespace kvarn::test
