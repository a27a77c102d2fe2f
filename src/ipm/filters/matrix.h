// Matrix filters: a 3 x 3 convolution of gray or colour lines with integer coefficients in
// 256ths, reading each source line once through a cache of the lines a request needs.
#pragma once

#include <cstdint>
#include <type_traits>

#include "ipm/global_buffer.h"
#include "ipm/simd/cpu.h"
#include "ipm/stage.h"
#include "kvarn/ipm.h"

namespace kvarn::ipm {

// The interior of one gray line: out[x] for 0 < x < width - 1 from the three rows, with 32-bit
// sums that the coefficients cannot overflow. Chosen by CPU level
// (src/ipm/simd/matrix_kernels.cpp); every one gives the same bytes.
using MatrixGrayRowKernel = void (*)(const BYTE* above, const BYTE* centre, const BYTE* below,
                                     BYTE* out, DWORD width, const int32_t coefficients[9]);
MatrixGrayRowKernel chooseMatrixGrayRowKernel(simd::CpuLevel level = simd::activeCpuLevel());
void matrixGrayRowPortable(const BYTE* above, const BYTE* centre, const BYTE* below, BYTE* out,
                           DWORD width, const int32_t coefficients[9]);

// Output pixel x of line y takes the 3 x 3 neighbourhood of source pixel (x, y), the edge line
// or pixel standing in for its missing neighbours; per channel the sum of coefficient x value
// gives 0 below 0, 255 from 65,536 on, else sum / 256. Coefficients: kernel position m (row
// order, above-left first) for gray, 3m + channel for colour. Sums are exact whatever the
// coefficients (64-bit where 32 bits could overflow). Lines come strictly from the top; a
// request past the last line gives E_INVALIDARG. Any source pointer is stored.
template <int MSIZE, int BPP>
class CIpmMatrix final
    : public CIpmTransformStage<std::conditional_t<BPP == 3, IIpmMatrix3C, IIpmMatrix3G>> {
    static_assert(MSIZE == 3 && (BPP == 1 || BPP == 3), "3 x 3 gray or colour only");
    using Interface = std::conditional_t<BPP == 3, IIpmMatrix3C, IIpmMatrix3G>;
    using Stage = CIpmTransformStage<Interface>;

  public:
    static constexpr size_t kCoefficients = MSIZE * MSIZE * BPP;

    CIpmMatrix() : Stage("CIpmMatrix<MSIZE,BPP>", SourceRule::kAnyPointer) {}

    HRESULT initialize() override;
    HRESULT uninitialize() override;
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override;
    // kCoefficients values, copied.
    HRESULT setParameters(const LONG* pCoefficients) override;
    // The cache row holding source line nSourceLine while a request runs; null outside it.
    BYTE* lookupLine(LONG nSourceLine) override;
    // Output line nLine (of the running request) into pOutputLine, BPP x width bytes.
    void filterLine(LONG nLine, BYTE* pOutputLine) override;

  private:
    bool reserveRows(int64_t rows);
    BYTE* row(int64_t r) const {
        return m_cache.data() + static_cast<size_t>(r) * m_sourceLineSize;
    }
    void filterPixels(const BYTE* rows[3], BYTE* out, DWORD from, DWORD to) const;

    LONG m_coefficients[kCoefficients] = {};
    int32_t m_grayCoefficients[9] = {};
    bool m_wideSums = false;  // 32-bit sums could overflow
    MatrixGrayRowKernel m_grayKernel = matrixGrayRowPortable;

    DWORD m_sourceLineSize = 0;
    int64_t m_nextLine = 0;  // y0: the first line of the next request
    // Row r holds source line y0 - 1 + r.
    GlobalBuffer m_cache;
    int64_t m_cacheRows = 0;
};

using CIpmMatrix3G = CIpmMatrix<3, 1>;
using CIpmMatrix3C = CIpmMatrix<3, 3>;

}  // namespace kvarn::ipm
