// Margin blanking: lines at the top and bottom and pixels at the left and right of every line
// overwritten with a fill value as the lines pass. Sizes and pixel format pass through.
#pragma once

#include <cstdint>

#include "ipm/stage.h"
#include "kvarn/ipm.h"

namespace kvarn::ipm {

// The right margin is counted from the end of the line buffer, so it also covers the padding
// behind the last pixel (and, bitonal, the unused bits of its byte). Any source pointer is
// stored, null included. Margins that reach past the line are refused at initialize.
class CIpmVoid final : public CIpmTransformStage<IIpmVoid> {
  public:
    static constexpr LONG kBitonal = 0;
    static constexpr LONG kGray = 2;
    static constexpr LONG kColor = 5;

    CIpmVoid() : CIpmTransformStage("CIpmVoid", SourceRule::kAnyPointer) {}

    HRESULT initialize() override;
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override;
    // Negative margins count as 0.
    HRESULT setParameters(LONG ColorMode, LONG dwTopVoidPixel, LONG dwBottomVoidPixel,
                          LONG dwLeftVoidPixel, LONG dwRightVoidPixel, BYTE reverse) override;

  private:
    // Bytes, then bits of the next byte, blanked at one end of each line.
    struct Margin {
        int64_t bytes = 0;
        int bits = 0;
    };

    void workOutMargins();
    bool marginsFitTheLine() const;
    void blankLine(BYTE* line);

    LONG m_colorMode = kGray;
    LONG m_top = 0;
    LONG m_bottom = 0;
    LONG m_left = 0;
    LONG m_right = 0;
    BYTE m_reverse = 0;

    Margin m_leftMargin;
    Margin m_rightMargin;
    BYTE m_fill = 0xFF;
    DWORD m_lineCounter = 0;
};

}  // namespace kvarn::ipm
