// Colour line gap: the sensor reads the green samples of a document line ⌊G/2⌋ lines and the blue
// samples G lines after its red ones. CIpmLineGap puts them back together (G fewer lines);
// CIpmLineGapMake spreads an aligned image into that delayed layout (G more lines).
//
// Both work on red-green-blue lines of at least 3 x width bytes; bytes behind a line's pixels
// travel with its red samples.
#pragma once

#include <cstdint>

#include "ipm/filters/line_blocks.h"
#include "ipm/filters/scan_support.h"
#include "ipm/global_buffer.h"
#include "ipm/simd/cpu.h"
#include "ipm/stage.h"
#include "kvarn/ipm.h"

namespace kvarn::ipm {

// Sample c (0 red, 1 green, 2 blue) of every pixel of `pixels` red-green-blue pixels, each from
// its own line: out = red[0] green[1] blue[2] red[3] ...
using DegapLine = void (*)(const BYTE* red, const BYTE* green, const BYTE* blue, BYTE* out,
                           size_t pixels);
void degapLinePortable(const BYTE* red, const BYTE* green, const BYTE* blue, BYTE* out,
                       size_t pixels);
// Sample `sample` (0 red, 1 green, 2 blue) of each of `pixels` red-green-blue pixels of `in`
// into the same place of `out`; the other bytes of `out` are kept.
using MergeSamples = void (*)(const BYTE* in, BYTE* out, size_t pixels, unsigned sample);
void mergeSamplesPortable(const BYTE* in, BYTE* out, size_t pixels, unsigned sample);
// The forms for the active CPU level (src/ipm/simd/line_gap_kernels.cpp); every level gives the
// same bytes.
DegapLine selectDegapLine(simd::CpuLevel level = simd::activeCpuLevel());
MergeSamples selectMergeSamples(simd::CpuLevel level = simd::activeCpuLevel());

// What both directions share: the gap G and the source's sizes.
class LineGapCore : public TransformCore {
  protected:
    using TransformCore::TransformCore;

    // setParameters: G, traced and stored.
    HRESULT storeGap(DWORD gap);
    // The start of initialize (startInitialize, `m_ready` cleared when there is a source), then,
    // unless the source fails, its width, height and line size, asked in that order.
    HRESULT startGapInitialize();

    DWORD m_gap = 0;
    DWORD m_sourceHeight = 0;
    bool m_ready = false;
};

// Output line y: red of source line y, green of y + ⌊G/2⌋, blue of y + G. The source is read in
// blocks of about a tenth of it beyond the G lines carried from one block to the next.
class DegapCore : public LineGapCore {
  protected:
    DegapCore() : LineGapCore("CIpmLineGap") {}

    HRESULT initializeGap();
    // The work buffer released, before the source's uninitialize.
    void releaseGapBuffers();
    HRESULT gapLines(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult);

  private:
    HRESULT refuse(HRESULT hr);
    HRESULT fillBlock(uint32_t& available);
    void degapLines(uint32_t first, uint32_t count, BYTE* out) const;
    void carryTail();

    uint32_t m_bufferLines = 0;
    GlobalBuffer m_work;
    bool m_firstFill = true;
    LineBlocks m_blocks;
    DegapLine m_degapLine = nullptr;
};

// Output line y: red of source line y, green of y - ⌊G/2⌋, blue of y - G; samples from before the
// first line or after the last are 0. Past the last of its H + G lines it repeats the last G.
class SpreadGapCore : public LineGapCore {
  protected:
    SpreadGapCore() : LineGapCore("CIpmLineGapMake") {}

    HRESULT initializeGap();
    // The block buffers released, before the source's uninitialize.
    void releaseGapBuffers();
    HRESULT gapLines(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult);

  private:
    HRESULT refuse(HRESULT hr);
    void spreadBlock(uint32_t lines);
    void clearUnsampledTail();

    uint32_t m_blockLines = 0;
    GlobalBuffer m_input;
    GlobalBuffer m_output;
    GlobalBuffer m_carry;
    MergeSamples m_mergeSamples = nullptr;
    DWORD m_linesRead = 0;
    uint32_t m_readLine = 0;
    uint32_t m_linesAvailable = 0;
};

// One direction: the interface's operations bound to its core.
template <class Interface, class Core>
class CIpmLineGapStage : public CIpmTransformStage<Interface, Core> {
  public:
    HRESULT initialize() override { return this->initializeGap(); }
    HRESULT uninitialize() override {
        this->releaseGapBuffers();
        return this->uninitializeSource();
    }
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override {
        return this->gapLines(nLine, pImageBuffer, lpdwResult);
    }
    HRESULT setParameters(DWORD gap) override { return this->storeGap(gap); }
};

class CIpmLineGap final : public CIpmLineGapStage<IIpmLineGap, DegapCore> {};

class CIpmLineGapMake final : public CIpmLineGapStage<IIpmLineGapMake, SpreadGapCore> {};

}  // namespace kvarn::ipm
