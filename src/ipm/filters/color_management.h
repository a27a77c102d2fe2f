// Colour management for 24-bit colour lines: a stage that records the names of a source and a
// destination colour profile and passes the lines on unchanged, and a colour matching stage that
// corrects every pixel through a correction table read from a colour-matching file.
#pragma once

#include <string>

#include "ipm/global_buffer.h"
#include "ipm/simd/cpu.h"
#include "ipm/stage.h"
#include "kvarn/ipm.h"

namespace kvarn::ipm {

// Colour matching of the first pixels of a line in place, from the cells (8 bytes each: three
// offsets, three slopes); answers how many it did, the rest being left to the portable loop.
// Chosen by CPU level (src/ipm/simd/color_match_kernels.cpp); each gives the same bytes.
using ColorMatchRowKernel = DWORD (*)(BYTE* pixels, DWORD count, const BYTE* cells);
ColorMatchRowKernel chooseColorMatchRowKernel(simd::CpuLevel level = simd::activeCpuLevel());

// No colour transformation is done and no system colour service is used: the texts are kept
// for whoever asks. Any source pointer is stored.
class CIpmIcm final : public CIpmTransformStage<IIpmIcm> {
  public:
    CIpmIcm() : CIpmTransformStage("CIpmIcm", SourceRule::kAnyPointer) {}

    HRESULT initialize() override;
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override;
    // Each text turned into 8-bit characters by the current locale's wide-to-multibyte
    // conversion; one that cannot be converted ends the call with E_FAIL, the texts before it
    // stored. A null text gives E_POINTER the same way.
    HRESULT setParameters(const wchar_t* destIcmProfileName, const wchar_t* sourceIcmProfileName,
                          const wchar_t* other) override;
    HRESULT setParameters(const char* destIcmProfileName, const char* sourceIcmProfileName,
                          const char* other) override;

    const std::string& destinationProfile() const { return m_destination; }
    const std::string& sourceProfile() const { return m_source; }
    const std::string& otherText() const { return m_other; }

  private:
    // Both forms of setParameters: each text stored in turn, the first two traced.
    template <class Char>
    HRESULT storeTexts(const Char* destIcmProfileName, const Char* sourceIcmProfileName,
                       const Char* other);

    std::string m_destination;
    std::string m_source;
    std::string m_other;
};

// The correction table has a cell for each combination of the top 5 bits of red, green and
// blue (cell = R / 8 x 1024 + G / 8 x 32 + B / 8); each cell holds a signed offset and a signed
// slope a channel, in two arrays one after the other. A channel X becomes
// X + offset + (X mod 8) x slope / 8 (rounded down), cut to 0 ... 255.
//
// The file: four 16-bit gamma values at byte 46 (R, B, G, W), the table's length in bytes at 56,
// the table from 60, all little-endian. A file whose header or table is cut short, or whose
// table is longer than the correction table, is refused (E_FAIL) and leaves a table of zeros,
// which changes nothing. A null source is refused.
class CIpmColorMatching final : public CIpmTransformStage<IIpmColorMatching> {
  public:
    static constexpr size_t kCells = 32 * 32 * 32;
    static constexpr size_t kTableBytes = 2 * 3 * kCells;  // offsets, then slopes
    static constexpr size_t kHeaderBytes = 60;
    static constexpr size_t kGammaOffset = 46;
    static constexpr size_t kLengthOffset = 56;

    CIpmColorMatching() : CIpmTransformStage("CIpmColorMatching") {}

    HRESULT initialize() override;
    HRESULT uninitialize() override;
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override;
    // Loads the table of the file szClmPath (a path in Windows form) and gives its four gamma
    // values in pClmGamma (when not null). HFILE_ERROR when the file cannot be opened.
    // Needed again after every uninitialize, which releases the table.
    HRESULT setParameters(const char* szClmPath, WORD* pClmGamma) override;

  private:
    HRESULT readFile(const char* path, WORD gamma[4], BYTE* table);
    void interleave(const BYTE* table);
    void correctLines(BYTE* lines, DWORD nLine) const;

    // The table as the pixels use it: per cell the three offsets, the three slopes and two
    // unused bytes, so that one pixel reads one 8-byte word.
    GlobalBuffer m_cells;
    ColorMatchRowKernel m_kernel = nullptr;
};

}  // namespace kvarn::ipm
