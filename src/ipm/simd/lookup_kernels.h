// Byte lookups through 256-entry tables, in place: the kernels of the table lookup filters, one
// per CPU level, all giving the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ipm/simd/cpu.h"

namespace kvarn::simd {

// Maps `count` bytes at `bytes` in place through `table`. Gray: one 256-entry table, bytes[i] =
// table[bytes[i]]. Colour: three 256-entry tables one after the other, byte i of the run through
// table i % 3 (the run starts at the first byte of a pixel; it may end inside one). Touches no
// byte outside the run; `bytes` needs no alignment.
using LookupKernel = void (*)(uint8_t* bytes, size_t count, const uint8_t* table);

// The fastest kernel that runs at `level` (filters pass activeCpuLevel()).
LookupKernel grayLookupKernel(CpuLevel level);
LookupKernel colorLookupKernel(CpuLevel level);

}  // namespace kvarn::simd
