// The rotation's strip transpose for gray images on Highway, one source for every target: tiles
// of 16 x 16 bytes (16 file rows of 16 columns) turned by four rounds of byte interleaving, each
// row j with row j + 8 (a perfect shuffle, which transposes a 16 x 16 matrix in four rounds), and
// stored as 16 bytes of 16 output lines, reversed for a clockwise turn. Rows and lines beyond the
// last whole tile, the scalar target and scalable vectors take the portable loop.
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

}  // namespace kvarn::simd::portable
#endif  // KVARN_ROTATE_PORTABLE

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "ipm/simd/rotate_kernels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "ipm/filters/rotate.h"

HWY_BEFORE_NAMESPACE();
namespace kvarn::simd::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET == HWY_EMU128 || HWY_TARGET == HWY_SCALAR || HWY_HAVE_SCALABLE

void TurnGray(const BYTE* rows, size_t fileLine, DWORD rowCount, DWORD column, int columnStep,
              DWORD lines, BYTE* out, size_t outLine, int pixelStep) {
    portable::turnGray(rows, fileLine, 0, rowCount, column, columnStep, 0, lines, out, outLine,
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

#endif

}  // namespace kvarn::simd::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "ipm/simd/dispatch.h"

namespace kvarn::simd {
HWY_EXPORT(TurnGray);
}  // namespace kvarn::simd

namespace kvarn::ipm {

TurnGrayColumns chooseTurnGrayColumns() {
    return simd::chooseKernel(simd::HWY_DISPATCH_TABLE(TurnGray), simd::activeCpuLevel());
}

}  // namespace kvarn::ipm
#endif  // HWY_ONCE
