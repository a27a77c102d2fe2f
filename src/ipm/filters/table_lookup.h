// Table lookup: every byte of a line mapped through a 256-entry table per byte of the pixel, in
// place, as lines pass from the source to the caller (the gamma stage of the scan chain).
#pragma once

#include "ipm/stage.h"
#include "kvarn/ipm.h"

namespace kvarn::ipm {

// What the two forms share: the table, the sizes and the mapping. They trace as "CIpmTableLookup".
// A filter takes one source between two uninitialize calls: a second one is refused.
template <int kBytesPerPixel>
class TableLookupCore : public TransformCore {
  public:
    static constexpr size_t kTableSize = 256 * kBytesPerPixel;

  protected:
    TableLookupCore() : TransformCore("CIpmTableLookup", SourceRule::kOnlyOne) {}

    HRESULT initializeLookup();
    HRESULT lookupLines(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult);
    // Copies kTableSize bytes: table c maps byte c of each pixel.
    HRESULT setTable(const BYTE* pTransTable);

  private:
    void mapLines(BYTE* lines, DWORD nLine) const;

    BYTE m_transTable[kTableSize] = {};
};

// One form: the interface's operations bound to the shared core.
template <class Interface, int kBytesPerPixel>
class CIpmTableLookup : public CIpmTransformStage<Interface, TableLookupCore<kBytesPerPixel>> {
  public:
    HRESULT initialize() override { return this->initializeLookup(); }
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override {
        return this->lookupLines(nLine, pImageBuffer, lpdwResult);
    }
    HRESULT setParameters(const BYTE* pTransTable) override { return this->setTable(pTransTable); }
};

// Colour: 768-byte table, red, green and blue in turn.
class CIpmTableLookupC final : public CIpmTableLookup<IIpmTableLookupC, 3> {};

// Gray: 256-byte table.
class CIpmTableLookupG final : public CIpmTableLookup<IIpmTableLookupG, 1> {};

}  // namespace kvarn::ipm
