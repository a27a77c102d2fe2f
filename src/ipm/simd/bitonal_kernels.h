// Kernels of the bitonal filters, one per CPU level, all giving the same bytes: gray lines
// thresholded and packed into bits, and bitonal bytes inverted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ipm/simd/cpu.h"

namespace kvarn::simd {

// Packs `width` gray bytes into (width + 7) / 8 bytes at `bits`, eight pixels a byte with the
// first in the top bit; a bit is set when its gray value >= threshold (compared as signed
// integers, so a threshold <= 0 sets every bit and one above 255 none). The low bits of a short
// last byte are 0. Writes exactly (width + 7) / 8 bytes; reads exactly `width`.
using ThresholdKernel = void (*)(const uint8_t* gray, uint8_t* bits, size_t width,
                                 int32_t threshold);

// Inverts every bit of `count` bytes in place.
using InvertKernel = void (*)(uint8_t* bytes, size_t count);

// The fastest kernel that runs at `level` (filters pass activeCpuLevel()).
ThresholdKernel thresholdKernel(CpuLevel level);
InvertKernel invertKernel(CpuLevel level);

}  // namespace kvarn::simd
