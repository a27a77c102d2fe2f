// Average scaling: gray or colour lines to a target size, each output pixel a weighted average
// of a 3 x 3 neighbourhood of source pixels (an area average when shrinking, a linear blend when
// growing), at most a factor of 2 of reduction in each direction.
//
// The walk, the weight rules and the source window below are also the pieces of the
// average-linear and bilinear scalers.
#pragma once

#include <cstdint>

#include "ipm/filters/area_kernels.h"
#include "ipm/filters/scan_support.h"
#include "ipm/global_buffer.h"
#include "ipm/stage.h"
#include "kvarn/ipm.h"

namespace kvarn::ipm {

// ---- The walk ----

// floor(numerator / denominator x 100), the double-precision quotient first, then the product,
// then truncation toward zero: 29 / 100 gives 28, 87 / 150 gives 57.
int percentOf(double numerator, double denominator);

// A ratio of two lengths in percent, as above; false (and no ratio) when it exceeds `limit`.
bool ratioWithin(uint64_t source, uint64_t target, int limit, int& ratio);

// Target positions 0, 1, ... of a length m over a source of length n. Position i is fed by source
// positions base(), base() + 1, ... and lies fraction() percent past base(). The accumulator
// stays in 1 ... m once it has moved, so a position that lands exactly on a source position takes
// the one before it as base, with fraction 100.
class ScaleWalk {
  public:
    ScaleWalk(uint64_t n, uint64_t m) : m_n(n), m_m(m) {}
    uint64_t base() const { return m_base; }
    int fraction() const {
        return percentOf(static_cast<double>(m_accumulator), static_cast<double>(m_m));
    }
    void advance() {
        m_accumulator += m_n;
        if (m_accumulator > m_m) {
            const uint64_t steps = (m_accumulator - 1) / m_m;
            m_accumulator -= steps * m_m;
            m_base += steps;
        }
    }

  private:
    uint64_t m_n;
    uint64_t m_m;
    uint64_t m_accumulator = 0;
    uint64_t m_base = 0;
};

// ---- Weights ----

// Three percentages on source positions base, base + 1, base + 2; they sum to 100.
struct TapWeights {
    int32_t w[3];
};

// The weights of one position: a blend of two neighbours when growing or keeping the length
// (n <= m), otherwise the share of each source position in the position's footprint.
TapWeights averageWeights(uint64_t n, uint64_t m, int ratio, int fraction);

// The weights and base of each of m target positions over n source positions.
void buildAverageWeights(uint64_t n, uint64_t m, int ratio, TapWeights* weights, uint32_t* bases);

// ---- The source window ----

// A block of consecutive source rows, read in order and never twice. A refill keeps the rows
// still needed, moved to the front, and reads behind them; rows that a steep reduction jumps
// over are read and dropped. Rows past the last source row stand for the last one.
class SourceWindow {
  public:
    // `blockLines` rows of `lineSize` bytes over a source of `height` rows.
    bool allocate(uint32_t blockLines, uint32_t lineSize, uint32_t height);
    void release();
    // The next ensure() makes the first read.
    void reset();
    // Makes source rows base ... base + need - 1 (those that exist) present, reading from
    // `source`; answers the source's failure, S_OK otherwise. `need` is at most blockLines().
    HRESULT ensure(IIpmImageSource& source, uint64_t base, uint32_t need);
    // Source row `row` (the last row for any row past it); present after ensure().
    const BYTE* row(uint64_t row) const;
    uint32_t blockLines() const { return m_blockLines; }

  private:
    HRESULT readRows(IIpmImageSource& source, uint32_t count, uint32_t at);
    HRESULT skipRows(IIpmImageSource& source, uint64_t count);

    GlobalBuffer m_block;
    uint32_t m_blockLines = 0;
    uint32_t m_lineSize = 0;
    uint32_t m_height = 0;
    bool m_firstRead = true;
    uint64_t m_first = 0;  // source row in block row 0
    uint64_t m_end = 0;    // one past the last row held
};

// Block lines of the area scalers: a tenth of the image plus one, at least 10, within the byte
// budget, and never fewer than the `window` rows one output line needs.
uint32_t areaBlockLines(uint32_t height, uint32_t lineSize, uint32_t window);

// Rows of horizontally filtered samples of the source rows an output line needs, kept for the
// next lines that need them again.
class FilteredRows {
  public:
    static constexpr int kSlots = 3;
    bool allocate(size_t samples);
    void release();
    // Forgets every row (a new image).
    void reset();
    // Starts an output line: rows fetched for it stay held until the next beginLine().
    void beginLine() { m_pinned = 0; }
    // The filtered samples of source row `row`; `filter` computes them into its argument when
    // they are not held.
    template <class Filter>
    const uint16_t* get(uint64_t row, Filter&& filter);

  private:
    int slotFor(uint64_t row) const;

    WorkArray<uint16_t> m_samples[kSlots];
    uint64_t m_rows[kSlots] = {};
    bool m_held[kSlots] = {};
    uint64_t m_used[kSlots] = {};
    uint64_t m_clock = 0;
    unsigned m_pinned = 0;
};

// What every scaler checks in initialize: sizes it can work with. Traces the reason and answers
// false for a zero size or lines shorter than their pixels (`sourcePixelBytes` and
// `targetPixelBytes` of pixel data a line).
bool scaleSizesUsable(uint64_t sourceWidth, uint64_t sourceHeight, uint64_t sourceLineSize,
                      uint64_t sourcePixelBytes, uint64_t targetWidth, uint64_t targetHeight,
                      uint64_t targetLineSize, uint64_t targetPixelBytes);

// setParameters of every scaler: stores and traces the target width, height and line size.
void traceScaleParameters(DWORD TwainPixelX, DWORD TwainPixelY, DWORD TwainRowBytes);

// The data and work of the scalers that read their source through a SourceWindow and build one
// output line at a time (average, average-linear, bilinear).
class WindowScalerCore : public TransformCore {
  protected:
    // `linesName` is the concrete class's name, a literal, under which getLinesData traces.
    WindowScalerCore(const char* className, const char* linesName)
        : TransformCore(className), m_linesName(linesName) {}

    // setParameters: the target width, height and line size, traced and stored.
    HRESULT storeTargetSizes(DWORD TwainPixelX, DWORD TwainPixelY, DWORD TwainRowBytes);
    // The source's width, height and line size, asked in that order.
    void takeSourceScaleSizes();
    // getLinesData: each asked line, while the image has one, from `buildLine(y, out)`, which
    // reads the rows of output line y into the window and, unless that fails, builds the line;
    // it answers the window's result. Refused with E_FAIL before a successful initialize.
    template <class BuildLine>
    HRESULT deliverLines(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult, BuildLine buildLine);

    const char* m_linesName;
    uint32_t m_sourceWidth = 0;
    uint32_t m_sourceHeight = 0;
    uint32_t m_sourceLineSize = 0;
    bool m_ready = false;
    DWORD m_outputLine = 0;
    SourceWindow m_window;
};

template <class BuildLine>
HRESULT WindowScalerCore::deliverLines(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult,
                                       BuildLine buildLine) {
    traceOperation(m_linesName, "getLinesData");
    traceLinesArguments(nLine, pImageBuffer);
    HRESULT hr = S_OK;
    if (nLine > 0 && (!m_ready || !m_pSource)) {
        KVARN_TRACE_REFUSAL("getLinesData before initialize");
        hr = E_FAIL;
    }
    for (DWORD i = 0; hr == S_OK && i < nLine; ++i) {
        if (m_outputLine >= m_height) {
            KVARN_TRACE_REFUSAL("line %u asked for, the image has %u",
                                static_cast<unsigned>(m_outputLine + 1),
                                static_cast<unsigned>(m_height));
            hr = E_FAIL;
            break;
        }
        hr = buildLine(m_outputLine, pImageBuffer + static_cast<size_t>(bytesOf(i, m_lineSize)));
        if (hr < 0)
            break;
        ++m_outputLine;
    }
    *lpdwResult = reportedBytes(nLine, m_lineSize);
    if (hr == S_OK)
        appendDump(pImageBuffer, static_cast<size_t>(bytesOf(nLine, m_lineSize)));
    return traceResult(hr);
}

// ---- The filter ----

// Gray (1 byte a pixel) or colour (3 bytes, each averaged alone). Traces as "CIpmAverage", its
// getLinesData under the concrete class's name.
template <class Interface, int kBytesPerPixel>
class CIpmAverage : public CIpmTransformStage<Interface, WindowScalerCore> {
  public:
    static constexpr int kRatioLimit = 200;

    HRESULT initialize() override;
    HRESULT uninitialize() override;
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override;
    HRESULT setParameters(DWORD TwainPixelX, DWORD TwainPixelY, DWORD TwainRowBytes) override;

  protected:
    explicit CIpmAverage(const char* linesName)
        : CIpmTransformStage<Interface, WindowScalerCore>("CIpmAverage", linesName) {}

  private:
    using Stage = CIpmTransformStage<Interface, WindowScalerCore>;
    using Stage::deliverLines;
    using Stage::m_height;
    using Stage::m_lineSize;
    using Stage::m_outputLine;
    using Stage::m_pSource;
    using Stage::m_ready;
    using Stage::m_sourceHeight;
    using Stage::m_sourceLineSize;
    using Stage::m_sourceWidth;
    using Stage::m_width;
    using Stage::m_window;
    using Stage::registerDump;
    using Stage::startInitialize;
    using Stage::storeTargetSizes;
    using Stage::takeSourceScaleSizes;

    HRESULT refuse(HRESULT hr);
    bool allocateTables(uint32_t blockLines);
    void releaseTables();
    void buildLine(DWORD y, BYTE* out);

    WorkArray<TapWeights> m_rowWeights;
    WorkArray<uint32_t> m_rowBases;
    TapPlan m_columns;
    FilteredRows m_filtered;
    AreaKernels m_kernels;
};

class CIpmAverageGray final : public CIpmAverage<IIpmAverageGray, 1> {
  public:
    CIpmAverageGray() : CIpmAverage("CIpmAverageGray") {}
};

class CIpmAverageColor final : public CIpmAverage<IIpmAverageColor, 3> {
  public:
    CIpmAverageColor() : CIpmAverage("CIpmAverageColor") {}
};

// ---- FilteredRows::get ----

template <class Filter>
const uint16_t* FilteredRows::get(uint64_t row, Filter&& filter) {
    int slot = slotFor(row);
    if (slot < 0) {
        for (int k = 0; k < kSlots; ++k) {
            if (m_pinned & (1u << k))
                continue;
            if (slot < 0 || !m_held[k] || (m_held[slot] && m_used[k] < m_used[slot]))
                slot = k;
        }
        filter(m_samples[slot].data());
        m_rows[slot] = row;
        m_held[slot] = true;
    }
    m_pinned |= 1u << slot;
    m_used[slot] = ++m_clock;
    return m_samples[slot].data();
}

}  // namespace kvarn::ipm
