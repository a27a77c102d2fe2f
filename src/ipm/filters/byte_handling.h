// Byte handling: every line copied into a line of a new size, cutting the device's row padding
// away or leaving room for it. Plane-by-plane colour lines (three planes of width bytes, each
// padded alone) have their second and third planes moved to where the new layout puts them.
#pragma once

#include <cstdint>

#include "ipm/filters/line_blocks.h"
#include "ipm/filters/scan_support.h"
#include "ipm/stage.h"
#include "kvarn/ipm.h"

namespace kvarn::ipm {

class CIpmByteHandling final : public CIpmTransformStage<IIpmByteHandling> {
  public:
    static constexpr WORD kPlaneMode = 1;

    CIpmByteHandling() : CIpmTransformStage("CIpmByteHandling") {}

    HRESULT initialize() override;
    HRESULT uninitialize() override;
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override;
    // byte: the output line size; mode kPlaneMode for plane-by-plane colour lines; Compression
    // non-zero for a JPEG-compressed scan (larger images count as small).
    HRESULT setParameters(LONG byte, WORD mode, LONG Compression) override;

    // Source lines taken per block.
    static uint32_t blockLines(uint64_t height, uint64_t sourceLineSize, uint64_t byte,
                               bool compressed);

  private:
    bool sizesUsable() const;
    void copyLines(const BYTE* from, uint32_t count, BYTE* to) const;

    LONG m_byte = 0;
    WORD m_mode = 0;
    LONG m_compression = 0;
    DWORD m_sourceLineSize = 0;
    uint32_t m_blockLines = 0;
    WorkArray<BYTE> m_block;
    bool m_ready = false;
    LineBlocks m_blocks;
};

}  // namespace kvarn::ipm
