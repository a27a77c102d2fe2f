// The rotation's strip transpose on Highway, one source for every target: tiles of 16 x 16
// pixels (16 file rows of 16 columns) turned by four rounds of byte interleaving, each row j with
// row j + 8 (a perfect shuffle, which transposes a 16 x 16 matrix in four rounds), and stored as
// 16 pixels of 16 output lines, reversed for a clockwise turn; colour pixels as three such tiles,
// one a byte. Rows and lines beyond the last whole tile, the scalar target and scalable vectors
// take the portable loops.
#ifndef KVARN_ROTATE_PORTABLE
#define KVARN_ROTATE_PORTABLE

#include <cstddef>
#include <cstdint>

namespace kvarn::simd::portable {

// Lines `first` ... `end` - 1 of the turn: line k is column `column` + k x `columnStep`, row i
// (from `firstRow` on) at byte i x `pixelStep` from the line's pointer.
inline void turnGray(const uint8_t* rows, size_t fileLine, uint32_t firstRow, uint32_t rowCount,
                     uint32_t column, int columnStep, uint32_t first, uint32_t end, uint8_t* out,
                     size_t outLine, int pixelStep) {
    for (uint32_t k = first; k < end; ++k) {
        const int64_t c = int64_t{column} + int64_t{columnStep} * k;
        const uint8_t* src = rows + size_t(firstRow) * fileLine + size_t(c);
        uint8_t* line = out + size_t{k} * outLine + int64_t{pixelStep} * firstRow;
        for (uint32_t i = firstRow; i < rowCount; ++i, src += fileLine, line += pixelStep)
            *line = *src;
    }
}

// The same for pixels of three bytes.
inline void turnColour(const uint8_t* rows, size_t fileLine, uint32_t firstRow, uint32_t rowCount,
                       uint32_t column, int columnStep, uint32_t first, uint32_t end, uint8_t* out,
                       size_t outLine, int pixelStep) {
    for (uint32_t k = first; k < end; ++k) {
        const int64_t c = int64_t{column} + int64_t{columnStep} * k;
        const uint8_t* src = rows + size_t(firstRow) * fileLine + 3 * size_t(c);
        uint8_t* line = out + size_t{k} * outLine + 3 * int64_t{pixelStep} * firstRow;
        for (uint32_t i = firstRow; i < rowCount; ++i, src += fileLine, line += 3 * pixelStep) {
            line[0] = src[0];
            line[1] = src[1];
            line[2] = src[2];
        }
    }
}

}  // namespace kvarn::simd::portable
#endif  // KVARN_ROTATE_PORTABLE

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "ipm/simd/rotate_kernels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "ipm/simd/dispatch.h"

#include "ipm/filters/rotate.h"

KVARN_SIMD_TARGET_BEGIN

#if HWY_TARGET == HWY_EMU128 || HWY_TARGET == HWY_SCALAR || HWY_HAVE_SCALABLE

void TurnGray(const BYTE* rows, size_t fileLine, DWORD rowCount, DWORD column, int columnStep,
              DWORD lines, BYTE* out, size_t outLine, int pixelStep) {
    portable::turnGray(rows, fileLine, 0, rowCount, column, columnStep, 0, lines, out, outLine,
                       pixelStep);
}

void TurnColour(const BYTE* rows, size_t fileLine, DWORD rowCount, DWORD column, int columnStep,
                DWORD lines, BYTE* out, size_t outLine, int pixelStep) {
    portable::turnColour(rows, fileLine, 0, rowCount, column, columnStep, 0, lines, out, outLine,
                         pixelStep);
}

#else

using Tile = hn::FixedTag<uint8_t, 16>;
using Row = hn::Vec<Tile>;

// v[c] becomes column c of the 16 rows v held.
inline void transpose(Row (&v)[16]) {
    const Tile d;
    for (int round = 0; round < 4; ++round) {
        Row t[16];
        for (int j = 0; j < 8; ++j) {
            t[2 * j] = hn::InterleaveLower(v[j], v[j + 8]);
            t[2 * j + 1] = hn::InterleaveUpper(d, v[j], v[j + 8]);
        }
        for (int j = 0; j < 16; ++j)
            v[j] = t[j];
    }
}

void TurnGray(const BYTE* rows, size_t fileLine, DWORD rowCount, DWORD column, int columnStep,
              DWORD lines, BYTE* out, size_t outLine, int pixelStep) {
    const Tile d;
    HWY_ALIGN static constexpr uint8_t kBackwards[16] = {15, 14, 13, 12, 11, 10, 9, 8,
                                                         7,  6,  5,  4,  3,  2,  1, 0};
    const Row backwards = hn::Load(d, kBackwards);
    DWORD k0 = 0;
    for (; k0 + 16 <= lines; k0 += 16) {
        // The tile's columns from the lowest: line k0 + c takes column first + c (or + 15 - c).
        const DWORD first = columnStep > 0 ? column + k0 : column - k0 - 15;
        DWORD i0 = 0;
        for (; i0 + 16 <= rowCount; i0 += 16) {
            Row v[16];
            for (DWORD r = 0; r < 16; ++r)
                v[r] = hn::LoadU(d, rows + (size_t{i0} + r) * fileLine + first);
            transpose(v);
            for (DWORD c = 0; c < 16; ++c) {
                const DWORD k = columnStep > 0 ? k0 + c : k0 + 15 - c;
                BYTE* line = out + size_t{k} * outLine;
                if (pixelStep > 0)
                    hn::StoreU(v[c], d, line + i0);
                else
                    hn::StoreU(hn::TableLookupBytes(v[c], backwards), d, line - i0 - 15);
            }
        }
        portable::turnGray(rows, fileLine, i0, rowCount, column, columnStep, k0, k0 + 16, out,
                           outLine, pixelStep);
    }
    portable::turnGray(rows, fileLine, 0, rowCount, column, columnStep, k0, lines, out, outLine,
                       pixelStep);
}

// Colour tiles: each row's 16 pixels split into their three bytes, each byte's tile turned as a
// gray one, the three put back together in each output line.
void TurnColour(const BYTE* rows, size_t fileLine, DWORD rowCount, DWORD column, int columnStep,
                DWORD lines, BYTE* out, size_t outLine, int pixelStep) {
    const Tile d;
    HWY_ALIGN static constexpr uint8_t kBackwards[16] = {15, 14, 13, 12, 11, 10, 9, 8,
                                                         7,  6,  5,  4,  3,  2,  1, 0};
    const Row backwards = hn::Load(d, kBackwards);
    DWORD k0 = 0;
    for (; k0 + 16 <= lines; k0 += 16) {
        const DWORD first = columnStep > 0 ? column + k0 : column - k0 - 15;
        DWORD i0 = 0;
        for (; i0 + 16 <= rowCount; i0 += 16) {
            Row r[16], g[16], b[16];
            for (DWORD j = 0; j < 16; ++j) {
                hn::LoadInterleaved3(d, rows + (size_t{i0} + j) * fileLine + 3 * size_t{first},
                                     r[j], g[j], b[j]);
            }
            transpose(r);
            transpose(g);
            transpose(b);
            for (DWORD c = 0; c < 16; ++c) {
                const DWORD k = columnStep > 0 ? k0 + c : k0 + 15 - c;
                BYTE* line = out + size_t{k} * outLine;
                if (pixelStep > 0) {
                    hn::StoreInterleaved3(r[c], g[c], b[c], d, line + 3 * size_t{i0});
                } else {
                    hn::StoreInterleaved3(hn::TableLookupBytes(r[c], backwards),
                                          hn::TableLookupBytes(g[c], backwards),
                                          hn::TableLookupBytes(b[c], backwards), d,
                                          line - 3 * (size_t{i0} + 15));
                }
            }
        }
        portable::turnColour(rows, fileLine, i0, rowCount, column, columnStep, k0, k0 + 16, out,
                             outLine, pixelStep);
    }
    portable::turnColour(rows, fileLine, 0, rowCount, column, columnStep, k0, lines, out, outLine,
                         pixelStep);
}

#endif

KVARN_SIMD_TARGET_END

#if HWY_ONCE
KVARN_SIMD_CHOOSER(kvarn::simd, kvarn::ipm::TurnColumns, kvarn::ipm::chooseTurnGrayColumns,
                   TurnGray)
KVARN_SIMD_CHOOSER(kvarn::simd, kvarn::ipm::TurnColumns, kvarn::ipm::chooseTurnColourColumns,
                   TurnColour)
#endif  // HWY_ONCE
