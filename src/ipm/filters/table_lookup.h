// Table lookup: every byte of a line mapped through a 256-entry table per byte of the pixel, in
// place, as lines pass from the source to the caller (the gamma stage of the scan chain).
#pragma once

#include "ipm/simd/lookup_kernels.h"
#include "ipm/stage.h"
#include "kvarn/ipm.h"

namespace kvarn::ipm {

// The two forms share this shape and trace as "CIpmTableLookup". A filter takes one source
// between two uninitialize calls: a second one is refused.
template <class Interface, int kBytesPerPixel>
class CIpmTableLookup : public CIpmTransformStage<Interface> {
  public:
    static constexpr size_t kTableSize = 256 * kBytesPerPixel;

    CIpmTableLookup() : CIpmTransformStage<Interface>("CIpmTableLookup", SourceRule::kOnlyOne) {}

    HRESULT initialize() override;
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override;
    // Copies kTableSize bytes: table c maps byte c of each pixel.
    HRESULT setParameters(const BYTE* pTransTable) override;

  private:
    // The stage's members, named as in a filter that is not a template.
    using Stage = CIpmTransformStage<Interface>;
    using Stage::appendDump;
    using Stage::m_lineSize;
    using Stage::m_pSource;
    using Stage::m_width;
    using Stage::registerDump;
    using Stage::takeSourceSizes;
    using Stage::traceCall;

    // The kernel for this form at `level`.
    static simd::LookupKernel lookupKernel(simd::CpuLevel level) {
        return kBytesPerPixel == 1 ? simd::grayLookupKernel(level) : simd::colorLookupKernel(level);
    }

    void mapLines(BYTE* lines, DWORD nLine) const;

    BYTE m_transTable[kTableSize] = {};
    // Chosen by initialize for the processor.
    simd::LookupKernel m_lookup = lookupKernel(simd::CpuLevel::kPortable);
};

// Colour: 768-byte table, red, green and blue in turn.
class CIpmTableLookupC final : public CIpmTableLookup<IIpmTableLookupC, 3> {};

// Gray: 256-byte table.
class CIpmTableLookupG final : public CIpmTableLookup<IIpmTableLookupG, 1> {};

}  // namespace kvarn::ipm
