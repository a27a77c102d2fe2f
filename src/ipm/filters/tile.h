// Tiling: the whole source image, read at initialize, repeated across and down to fill an
// output of a chosen size.
#pragma once

#include "ipm/global_buffer.h"
#include "ipm/stage.h"
#include "kvarn/ipm.h"

namespace kvarn::ipm {

// Output line y is source line y mod Hs, its bytes (padding included) repeated across the
// output line and cut at its end. Unlike other filters it keeps its source after uninitialize,
// and its destructor does not call the source: only the stored image is released. Any source
// pointer is stored; a source stage deleted first is forgotten, as every stage forgets it.
template <class Interface, DWORD kBytesPerPixel>
class CIpmTile : public CIpmStage<Interface, TransformCore> {
  public:
    HRESULT initialize() override;
    HRESULT uninitialize() override;
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override;
    HRESULT setImageSource(IIpmImageSource* pIIpmImageSource) override;
    // The output size in pixels.
    HRESULT setParameters(DWORD width, DWORD height) override;

  protected:
    CIpmTile() : CIpmStage<Interface, TransformCore>("CIpmTile", SourceRule::kAnyPointer) {}
    ~CIpmTile() override;

  private:
    using Stage = CIpmStage<Interface, TransformCore>;
    using Stage::m_height;
    using Stage::m_lineSize;
    using Stage::m_pSource;
    using Stage::m_width;
    using Stage::traceCall;

    HRESULT readSourceImage();
    void copyLine(const BYTE* source, BYTE* out) const;

    DWORD m_sourceLineSize = 0;
    DWORD m_sourceHeight = 0;
    GlobalBuffer m_image;
    DWORD m_lineCounter = 0;
    bool m_ready = false;
};

class CIpmTileG final : public CIpmTile<IIpmTileG, 1> {};
class CIpmTileC final : public CIpmTile<IIpmTileC, 3> {};

}  // namespace kvarn::ipm
