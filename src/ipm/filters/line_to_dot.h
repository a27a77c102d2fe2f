// Colour lines between the plane-by-plane layout some scanners deliver (the W first samples of
// every pixel, then the W second ones, then the W third ones) and red-green-blue pixels.
// CIpmLineToDot makes pixels of planes, CIpmDotToLine planes of pixels; sample order is kept.
//
// Lines hold at least 3 x width bytes; bytes behind a line's samples are carried unchanged.
#pragma once

#include <cstdint>

#include "ipm/filters/line_blocks.h"
#include "ipm/filters/scan_support.h"
#include "ipm/simd/cpu.h"
#include "ipm/stage.h"
#include "kvarn/ipm.h"

namespace kvarn::ipm {

// One line of `width` pixels, from one layout to the other.
using ConvertLine = void (*)(const BYTE* from, BYTE* to, size_t width);
void planesToPixelsPortable(const BYTE* planes, BYTE* pixels, size_t width);
void pixelsToPlanesPortable(const BYTE* pixels, BYTE* planes, size_t width);
// The forms for the active CPU level; every level gives the same bytes.
ConvertLine selectPlanesToPixels(simd::CpuLevel level = simd::activeCpuLevel());
ConvertLine selectPixelsToPlanes(simd::CpuLevel level = simd::activeCpuLevel());

enum class PlaneOrder { kToPixels, kToPlanes };

template <class Interface, PlaneOrder kOrder>
class CIpmPlaneConversion : public CIpmTransformStage<Interface> {
  public:
    HRESULT initialize() override;
    HRESULT uninitialize() override;
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override;
    HRESULT setParameters() override;

    // Source lines taken per block for an image of `height` lines of `lineSize` bytes.
    static uint32_t blockLines(uint64_t height, uint64_t lineSize);

  protected:
    using CIpmTransformStage<Interface>::CIpmTransformStage;

  private:
    using Stage = CIpmTransformStage<Interface>;

    void convertLines(const BYTE* from, uint32_t count, BYTE* to) const;

    uint32_t m_blockLines = 0;
    WorkArray<BYTE> m_block;
    bool m_ready = false;
    LineBlocks m_blocks;
    ConvertLine m_convertLine = nullptr;
};

// Planes to pixels: blocks of 3,072,000 bytes for images above 6,144,000 bytes, otherwise
// 512,000 bytes.
class CIpmLineToDot final : public CIpmPlaneConversion<IIpmLineToDot, PlaneOrder::kToPixels> {
  public:
    CIpmLineToDot() : CIpmPlaneConversion("CIpmLineToDot") {}
};

// Pixels to planes: the whole image when it fits 3,072,000 bytes, otherwise blocks of that.
class CIpmDotToLine final : public CIpmPlaneConversion<IIpmDotToLine, PlaneOrder::kToPlanes> {
  public:
    CIpmDotToLine() : CIpmPlaneConversion("CIpmDotToLine") {}
};

}  // namespace kvarn::ipm
