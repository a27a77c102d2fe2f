// Error diffusion: 8-bit gray lines halftoned in place to 0 and 255, keeping the average
// brightness by handing each pixel's rounding error on to pixels not yet decided.
#pragma once

#include <cstdint>

#include "ipm/global_buffer.h"
#include "ipm/stage.h"
#include "kvarn/ipm.h"

namespace kvarn::ipm {

// The whole error goes to the next pixel, along one stream that runs through every line and
// every call (so any split of nLine gives the same image). A pixel becomes 255 when its value
// and the error reach 255; the first error is 127. Any source pointer is stored.
class CIpmErrorDiffusion1G final : public CIpmTransformStage<IIpmErrorDiffusion1G> {
  public:
    static constexpr int32_t kFirstError = 127;

    CIpmErrorDiffusion1G() : CIpmTransformStage("CIpmErrorDiffusion1G", SourceRule::kAnyPointer) {}

    HRESULT initialize() override;
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override;
    HRESULT setParameters() override;

  private:
    int32_t m_carried = kFirstError;
};

// The error goes to four neighbours in 256ths: k0 to the next pixel in the scan direction, k1
// below and behind, k2 below, k3 below and ahead. Lines run right to left and left to right in
// turn, the first one right to left. Errors are 32-bit words that wrap, as coefficients summing
// far above 256 make them grow. Any source pointer is stored.
class CIpmErrorDiffusion2G final : public CIpmTransformStage<IIpmErrorDiffusion2G> {
  public:
    static constexpr LONG kDefaultCoefficients[4] = {75, 52, 75, 52};

    CIpmErrorDiffusion2G() : CIpmTransformStage("CIpmErrorDiffusion2G", SourceRule::kAnyPointer) {}

    HRESULT initialize() override;
    HRESULT uninitialize() override;
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override;
    // k0 ... k3, copied.
    HRESULT setParameters(const LONG* pCoefficient) override;
    HRESULT setParameters() override;

  private:
    bool allocateErrorRows(DWORD lineSize);
    void diffuseLine(BYTE* line);

    uint32_t m_k[4] = {};
    // Each line hands its errors to the next in one row while it reads its own from the other.
    // A row holds positions -1 ... line size; the outer two take what falls off the ends.
    GlobalBuffer m_errorRows[2];
    DWORD m_rowLineSize = 0;  // the line buffer size the rows were made for
    DWORD m_lineCounter = 0;
};

}  // namespace kvarn::ipm
