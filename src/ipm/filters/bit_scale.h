// Bit scale: an 8-bit gray image resized to pixelX x pixelY by linear interpolation (integer
// arithmetic, across and down) and thresholded at 128 into bitonal lines, in one pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ipm/global_buffer.h"
#include "ipm/simd/bitonal_kernels.h"
#include "ipm/simd/cpu.h"
#include "ipm/stage.h"
#include "kvarn/ipm.h"

namespace kvarn::ipm {

// out[i] = (previous[i] x toPrevious + current[i] x toCurrent) / 100 for i < count, where
// toPrevious + toCurrent = 100. Chosen by CPU level (src/ipm/simd/bit_scale_kernels.cpp); every
// one gives the same bytes.
using BlendLines = void (*)(const BYTE* previous, const BYTE* current, BYTE* out, size_t count,
                            uint32_t toPrevious, uint32_t toCurrent);
void blendLinesPortable(const BYTE* previous, const BYTE* current, BYTE* out, size_t count,
                        uint32_t toPrevious, uint32_t toCurrent);
BlendLines chooseBlendLines(simd::CpuLevel level = simd::activeCpuLevel());

// Output line y lies at source line y x Hs / pixelY (in hundredths of a line); output pixel k at
// source pixel k x (Ws - 2) / pixelX. Source lines are read one at a time, strictly from the
// top; below the last one the last line is used again. A failing read ends the call with the
// source's code and the bytes of the lines made before it; the next call goes on from there. Bits
// behind the last pixel of a line, and bytes up to rowBytes, keep what the caller's buffer held.
// Any source pointer is stored.
class CIpmBitScale final : public CIpmTransformStage<IIpmBitScale> {
  public:
    static constexpr BYTE kThreshold = 128;

    CIpmBitScale() : CIpmTransformStage("CIpmBitScale", SourceRule::kAnyPointer) {}

    HRESULT initialize() override;
    HRESULT uninitialize() override;
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override;
    // pixelX, pixelY: the output size; rowBytes: the output line buffer size, at least
    // (pixelX + 7) / 8 (checked at initialize).
    HRESULT setParameters(LONG pixelX, LONG pixelY, LONG rowBytes) override;

  private:
    bool parametersFit(DWORD sourceWidth, DWORD sourceHeight) const;
    bool allocateLines(DWORD sourceLineSize);
    void planHorizontalScaling();
    HRESULT produceLine(BYTE* out);
    HRESULT advanceSourceLine();
    void scaleSourceLine(BYTE* target) const;
    void threshold(const BYTE* values, BYTE* out) const;

    LONG m_pixelX = 0;
    LONG m_pixelY = 0;
    LONG m_rowBytes = 0;

    // The scaler.
    BYTE m_threshold = 0;
    DWORD m_sourceWidth = 0;
    DWORD m_sourceHeight = 0;
    int64_t m_lastRead = -1;    // n: the source line the current line holds
    int64_t m_outputLine = 0;   // y
    GlobalBuffer m_sourceLine;  // the line as read, at least the source's line buffer size
    GlobalBuffer m_current;     // source line n scaled across
    GlobalBuffer m_previous;    // source line n - 1 scaled across
    GlobalBuffer m_blend;       // the two mixed for an output line between them
    // Per output pixel: the left source pixel, the right one and the right one's weight in
    // 1 / pixelX.
    std::vector<uint32_t> m_left;
    std::vector<uint32_t> m_right;
    std::vector<uint32_t> m_weight;
    BlendLines m_blendLines = nullptr;
    simd::ThresholdKernel m_pack = nullptr;
    bool m_ready = false;
};

}  // namespace kvarn::ipm
