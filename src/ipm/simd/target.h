// What the x86 kernels share: function attributes that let one function use an instruction set
// the rest of the build does not assume, and a few helpers. The DLL runs on every x64 processor,
// so such a function is only ever called after cpuLevelActive (cpu.h) has said its level may run;
// nothing is compiled with global -m flags.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#define KVARN_SIMD_X86 1
#else
#define KVARN_SIMD_X86 0
#endif

#if KVARN_SIMD_X86
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#define KVARN_TARGET_SSE41 __attribute__((target("sse4.1")))
#define KVARN_TARGET_AVX2 __attribute__((target("avx2")))
#define KVARN_TARGET_AVX512BW __attribute__((target("avx512f,avx512bw,avx512vl")))
#define KVARN_TARGET_AVX512VBMI __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi")))

namespace kvarn::simd {

// The first `n` (< 64) lanes of a register of 64 bytes.
inline __mmask64 firstLanes(size_t n) {
    return (uint64_t{1} << n) - 1;
}

// 16 bytes in each quarter of a register of 64 (the plain broadcast leaves its unused operand
// undefined, which GCC 12 reports as uninitialized).
KVARN_TARGET_AVX512BW inline __m512i broadcast16(__m128i bytes) {
    return _mm512_maskz_broadcast_i32x4(0xFFFF, bytes);
}

}  // namespace kvarn::simd
#endif
