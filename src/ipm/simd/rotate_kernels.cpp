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

// Lines `first` ... `end` - 1 of the turn, pixels of `kBytes` bytes: line k is column `column` +
// k x `columnStep`, row i (from `firstRow` on) at pixel i x `pixelStep` from the line's pointer.
template <size_t kBytes>
inline void turnLines(const uint8_t* rows, size_t fileLine, uint32_t firstRow, uint32_t rowCount,
                      uint32_t column, int columnStep, uint32_t first, uint32_t end, uint8_t* out,
                      size_t outLine, int pixelStep) {
    for (uint32_t k = first; k < end; ++k) {
        const int64_t c = int64_t{column} + int64_t{columnStep} * k;
        const uint8_t* src = rows + size_t(firstRow) * fileLine + kBytes * size_t(c);
        uint8_t* line = out + size_t{k} * outLine + int64_t{kBytes} * pixelStep * firstRow;
        for (uint32_t i = firstRow; i < rowCount;
             ++i, src += fileLine, line += int64_t{kBytes} * pixelStep) {
            for (size_t b = 0; b < kBytes; ++b)
                line[b] = src[b];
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

template <size_t kBytes>
void turnColumns(const BYTE* rows, size_t fileLine, DWORD rowCount, DWORD column, int columnStep,
                 DWORD lines, BYTE* out, size_t outLine, int pixelStep) {
    portable::turnLines<kBytes>(rows, fileLine, 0, rowCount, column, columnStep, 0, lines, out,
                                outLine, pixelStep);
}

#else

using Tile = hn::FixedTag<uint8_t, 16>;
using Row = hn::Vec<Tile>;
// A tile of 16 rows of 16 pixels, one array of rows for each byte of the pixels.
template <size_t kBytes>
using TilePlanes = Row[kBytes][16];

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

// Each plane of the tile turned, one after the other (written out: GCC keeps a loop over the
// planes, which measured slower for colour tiles).
template <size_t kBytes>
inline void transposePlanes(TilePlanes<kBytes>& planes) {
    transpose(planes[0]);
    if constexpr (kBytes == 3) {
        transpose(planes[1]);
        transpose(planes[2]);
    }
}

// Row j of the tile: the 16 pixels at `src`, each byte of them into its own plane.
template <size_t kBytes>
inline void loadTileRow(const BYTE* src, TilePlanes<kBytes>& planes, DWORD j) {
    const Tile d;
    if constexpr (kBytes == 1)
        planes[0][j] = hn::LoadU(d, src);
    else
        hn::LoadInterleaved3(d, src, planes[0][j], planes[1][j], planes[2][j]);
}

// Row c of the turned tile's planes, each through `turn`, put back together as 16 pixels at `to`.
template <size_t kBytes, class Turn>
inline void storeTileLine(const TilePlanes<kBytes>& planes, DWORD c, BYTE* to, const Turn& turn) {
    const Tile d;
    if constexpr (kBytes == 1)
        hn::StoreU(turn(planes[0][c]), d, to);
    else
        hn::StoreInterleaved3(turn(planes[0][c]), turn(planes[1][c]), turn(planes[2][c]), d, to);
}

// Whole tiles of pixels of `kBytes` bytes (a colour tile is three byte tiles, turned as gray
// ones), the rows and lines beyond them by the portable loop.
template <size_t kBytes>
void turnColumns(const BYTE* rows, size_t fileLine, DWORD rowCount, DWORD column, int columnStep,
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
            TilePlanes<kBytes> planes;
            for (DWORD j = 0; j < 16; ++j)
                loadTileRow<kBytes>(rows + (size_t{i0} + j) * fileLine + kBytes * size_t{first},
                                    planes, j);
            transposePlanes<kBytes>(planes);
            for (DWORD c = 0; c < 16; ++c) {
                const DWORD k = columnStep > 0 ? k0 + c : k0 + 15 - c;
                BYTE* line = out + size_t{k} * outLine;
                if (pixelStep > 0) {
                    storeTileLine<kBytes>(planes, c, line + kBytes * size_t{i0},
                                          [](Row v) { return v; });
                } else {
                    storeTileLine<kBytes>(planes, c, line - kBytes * (size_t{i0} + 15), [&](Row v) {
                        return hn::TableLookupBytes(v, backwards);
                    });
                }
            }
        }
        portable::turnLines<kBytes>(rows, fileLine, i0, rowCount, column, columnStep, k0, k0 + 16,
                                    out, outLine, pixelStep);
    }
    portable::turnLines<kBytes>(rows, fileLine, 0, rowCount, column, columnStep, k0, lines, out,
                                outLine, pixelStep);
}

#endif

void TurnGray(const BYTE* rows, size_t fileLine, DWORD rowCount, DWORD column, int columnStep,
              DWORD lines, BYTE* out, size_t outLine, int pixelStep) {
    turnColumns<1>(rows, fileLine, rowCount, column, columnStep, lines, out, outLine, pixelStep);
}

void TurnColour(const BYTE* rows, size_t fileLine, DWORD rowCount, DWORD column, int columnStep,
                DWORD lines, BYTE* out, size_t outLine, int pixelStep) {
    turnColumns<3>(rows, fileLine, rowCount, column, columnStep, lines, out, outLine, pixelStep);
}

KVARN_SIMD_TARGET_END

#if HWY_ONCE
KVARN_SIMD_CHOOSER(kvarn::simd, kvarn::ipm::TurnColumns, kvarn::ipm::chooseTurnGrayColumns,
                   TurnGray)
KVARN_SIMD_CHOOSER(kvarn::simd, kvarn::ipm::TurnColumns, kvarn::ipm::chooseTurnColourColumns,
                   TurnColour)
#endif  // HWY_ONCE
