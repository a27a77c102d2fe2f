// The core of the window scalers (average, average-linear, bilinear): the walk, the weight
// rules, the source window and the whole work of initialize and getLinesData, shared by the three
// filters, which differ only in their recipe.
//
// Every output pixel is a sum of weighted source pixels over up to three rows and three columns,
// all exact integers: each source row is first filtered along the line (the column plan, kept
// for the next lines that need the row again), then up to three filtered rows are combined with
// the output line's row weights and divided by 10,000.
#pragma once

#include <cstdint>

#include "ipm/filters/scan_support.h"
#include "ipm/global_buffer.h"
#include "ipm/simd/scale_kernels.h"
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

// ---- The shared core ----

// What sets one window scaler apart from the others.
struct ScalerRecipe {
    enum class Rule {
        kAverage,  // area shares of each source position (a blend when growing), up to 3 taps
        kLinear,   // the blend of the two positions around each output position
    };
    uint32_t bytesPerPixel;  // 1 (gray) or 3 (colour, each byte alone with the same weights)
    Rule columns;
    Rule rows;
    bool ratioLimited;  // both ratios held to 200 % (E_FAIL above), as the area rule needs
    int dumpKind;
};

// Every scaler's setParameters: the target width, height and line size, traced and stored.
class ScalerTargetCore : public TransformCore {
  protected:
    using TransformCore::TransformCore;

    HRESULT storeTargetSizes(DWORD TwainPixelX, DWORD TwainPixelY, DWORD TwainRowBytes);
};

// The data and work of a window scaler. Its form binds the interface's operations to it.
class WindowScalerCore : public ScalerTargetCore {
  public:
    static constexpr int kRatioLimit = 200;

  protected:
    // `className` traces every operation, `linesName` (the concrete class's name, a literal)
    // getLinesData.
    WindowScalerCore(const char* className, const char* linesName)
        : ScalerTargetCore(className), m_linesName(linesName) {}

    HRESULT initializeScaler(const ScalerRecipe& recipe);
    HRESULT uninitializeScaler();
    // Each asked line, while the image has one; refused with E_FAIL before a successful
    // initialize.
    HRESULT scaleLines(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult);

  private:
    HRESULT refuse(HRESULT hr);
    void releaseTables();
    bool buildPlans(const ScalerRecipe& recipe, int columnRatio, int rowRatio);
    HRESULT makeLine(DWORD y, BYTE* out);

    const char* m_linesName;
    uint32_t m_sourceWidth = 0;
    uint32_t m_sourceHeight = 0;
    uint32_t m_sourceLineSize = 0;
    uint32_t m_windowRows = 3;
    bool m_ready = false;
    DWORD m_outputLine = 0;
    SourceWindow m_window;
    WorkArray<TapWeights> m_rowWeights;
    WorkArray<uint32_t> m_rowBases;
    TapPlan m_columns;
    FilteredRows m_filtered;
    AreaKernels m_kernels{};
};

// One form: the interface's operations bound to the shared core with the form's recipe.
template <class Interface, const ScalerRecipe& kRecipe>
class CIpmWindowScaler : public CIpmTransformStage<Interface, WindowScalerCore> {
  public:
    HRESULT initialize() override { return this->initializeScaler(kRecipe); }
    HRESULT uninitialize() override { return this->uninitializeScaler(); }
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override {
        return this->scaleLines(nLine, pImageBuffer, lpdwResult);
    }
    HRESULT setParameters(DWORD TwainPixelX, DWORD TwainPixelY, DWORD TwainRowBytes) override {
        return this->storeTargetSizes(TwainPixelX, TwainPixelY, TwainRowBytes);
    }

  protected:
    CIpmWindowScaler(const char* className, const char* linesName)
        : CIpmTransformStage<Interface, WindowScalerCore>(className, linesName) {}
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
