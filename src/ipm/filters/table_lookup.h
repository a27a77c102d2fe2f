// Table lookup: every byte of a line mapped through a 256-entry table per byte of the pixel, in
// place, as lines pass from the source to the caller (the gamma stage of the scan chain).
#pragma once

#include "ipm/trace.h"
#include "kvarn/ipm.h"

namespace kvarn::ipm {

// The two forms share this shape and trace as "CIpmTableLookup".
template <class Interface, int kBytesPerPixel>
class CIpmTableLookup : public Interface {
  public:
    static constexpr size_t kTableSize = 256 * kBytesPerPixel;

    CIpmTableLookup();
    ~CIpmTableLookup() override;

    HRESULT initialize() override;
    HRESULT uninitialize() override;
    DWORD getImageHeight() override;
    DWORD getImageWidth() override;
    DWORD getLineBufferSize() override;
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override;
    // A filter takes one source between two uninitialize calls: a second one is refused.
    HRESULT setImageSource(IIpmImageSource* pIIpmImageSource) override;
    // Copies kTableSize bytes: table c maps byte c of each pixel.
    HRESULT setParameters(const BYTE* pTransTable) override;

  private:
    void mapLines(BYTE* lines, DWORD nLine) const;

    IIpmImageSource* m_pSource = nullptr;
    BYTE m_transTable[kTableSize] = {};
    DWORD m_height = 0;
    DWORD m_width = 0;
    DWORD m_lineSize = 0;
    RawDumpName m_dumpName;
};

// Colour: 768-byte table, red, green and blue in turn.
class CIpmTableLookupC final : public CIpmTableLookup<IIpmTableLookupC, 3> {
  public:
    ~CIpmTableLookupC() override = default;
};

// Gray: 256-byte table.
class CIpmTableLookupG final : public CIpmTableLookup<IIpmTableLookupG, 1> {
  public:
    ~CIpmTableLookupG() override = default;
};

}  // namespace kvarn::ipm
