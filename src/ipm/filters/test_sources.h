// Stages for building and checking chains without a scanner: a pass-through filter, a source of
// a repeated byte pattern and a source that reads a 24-bit BMP file. None of them dumps.
#pragma once

#include <cstdio>

#include "ipm/file_source.h"
#include "ipm/global_buffer.h"
#include "ipm/stage.h"
#include "kvarn/ipm.h"

namespace kvarn::ipm {

// Lines pass through unchanged; any source pointer is stored, null included.
class CIpmNull final : public CIpmTransformStage<IIpmNullImageFilter> {
  public:
    CIpmNull() : CIpmTransformStage("CIpmNull", SourceRule::kAnyPointer) {}

    HRESULT initialize() override;
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override;
};

// width x height pixels of bpp bytes. The pattern is one stream that runs on across lines and
// calls; initialize restarts it. An empty pattern gives zero bytes. setParameters refuses
// (E_INVALIDARG) a line of width x bpp bytes that does not fit 32 bits.
class CIpmFillSource final : public CIpmSourceStage<IIpmFillSource> {
  public:
    CIpmFillSource() : CIpmSourceStage("CIpmFillSource") {}

    HRESULT initialize() override;
    HRESULT uninitialize() override;
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override;
    HRESULT setParameters(DWORD width, DWORD height, DWORD bpp, DWORD nImageData,
                          const BYTE* pImageData) override;

  private:
    void fill(BYTE* p, size_t bytes);

    DWORD m_bpp = 0;
    LONG m_position = 0;
    GlobalBuffer m_pattern;
};

// A 24-bit uncompressed bottom-up BMP file, delivered top-down as red-green-blue lines of
// 3 x width bytes. initialize checks the file: HFILE_ERROR when it cannot be opened, E_FAIL when
// it is short or not of that kind.
class CIpmBmpSourceC final : public CIpmFileSourceStage<IIpmBmpSourceC> {
  public:
    static constexpr size_t kFileHeaderSize = 14;
    static constexpr size_t kInfoHeaderSize = 40;

    CIpmBmpSourceC() : CIpmFileSourceStage("CIpmBmpSourceC", "*filename") {}

    HRESULT initialize() override;
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override;

  private:
    HRESULT openAndCheck();
    void readLine(BYTE* line);
    BYTE m_fileHeader[kFileHeaderSize] = {};
    BYTE m_infoHeader[kInfoHeaderSize] = {};
    long m_pixelDataStart = 0;
    DWORD m_fileRowStride = 0;
    DWORD m_lineCounter = 0;
};

}  // namespace kvarn::ipm
