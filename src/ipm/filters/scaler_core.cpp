#include "ipm/filters/scaler_core.h"

#include <algorithm>
#include <cstring>

namespace kvarn::ipm {

// ---- The walk and the weights ----

int percentOf(double numerator, double denominator) {
    return static_cast<int>(numerator / denominator * 100.0);
}

bool ratioWithin(uint64_t source, uint64_t target, int limit, int& ratio) {
    const double percent = static_cast<double>(source) / static_cast<double>(target) * 100.0;
    if (percent >= static_cast<double>(limit) + 1.0)
        return false;
    ratio = static_cast<int>(percent);
    return true;
}

TapWeights averageWeights(uint64_t n, uint64_t m, int ratio, int fraction) {
    if (n <= m)
        return {{100 - fraction, fraction, 0}};
    const int w0 = 100 - fraction;
    const int w1 = ratio - w0;
    if (w1 <= 100) {
        const int first = percentOf(w0, w0 + w1);
        return {{first, 100 - first, 0}};
    }
    // The footprint covers three source positions: the middle one wholly.
    const int w2 = w1 - 100;
    const int total = w0 + 100 + w2;
    const int first = percentOf(w0, total);
    const int middle = percentOf(100, total);
    return {{first, middle, 100 - middle - first}};
}

void buildAverageWeights(uint64_t n, uint64_t m, int ratio, TapWeights* weights, uint32_t* bases) {
    ScaleWalk walk(n, m);
    for (uint64_t i = 0; i < m; ++i, walk.advance()) {
        weights[i] = averageWeights(n, m, ratio, walk.fraction());
        bases[i] = static_cast<uint32_t>(walk.base());
    }
}

// ---- The source window ----

bool SourceWindow::allocate(uint32_t blockLines, uint32_t lineSize, uint32_t height) {
    m_blockLines = blockLines;
    m_lineSize = lineSize;
    m_height = height;
    reset();
    return m_block.allocate(static_cast<size_t>(bytesOf(blockLines, lineSize)));
}

void SourceWindow::release() {
    m_block.release();
    m_blockLines = 0;
}

void SourceWindow::reset() {
    m_firstRead = true;
    m_first = 0;
    m_end = 0;
}

HRESULT SourceWindow::readRows(IIpmImageSource& source, uint32_t count, uint32_t at) {
    DWORD bytes = 0;
    const HRESULT hr = source.getLinesData(
        count, m_block.data() + static_cast<size_t>(bytesOf(at, m_lineSize)), &bytes);
    return hr < 0 ? hr : S_OK;
}

HRESULT SourceWindow::skipRows(IIpmImageSource& source, uint64_t count) {
    while (count > 0) {
        const uint32_t rows = static_cast<uint32_t>(std::min<uint64_t>(count, m_blockLines));
        const HRESULT hr = readRows(source, rows, 0);
        if (hr < 0)
            return hr;
        m_end += rows;
        count -= rows;
    }
    return S_OK;
}

HRESULT SourceWindow::ensure(IIpmImageSource& source, uint64_t base, uint32_t need) {
    if (m_firstRead) {
        const uint32_t rows = std::min(m_blockLines, m_height);
        if (rows > 0) {
            const HRESULT hr = readRows(source, rows, 0);
            if (hr < 0)
                return hr;
        }
        m_first = 0;
        m_end = rows;
        m_firstRead = false;
    }
    const uint64_t wanted = std::min<uint64_t>(base + need, m_height);
    if (m_end >= wanted)
        return S_OK;
    uint64_t kept = 0;
    if (base < m_end) {
        kept = m_end - base;
        std::memmove(m_block.data(), row(base), static_cast<size_t>(bytesOf(kept, m_lineSize)));
    } else {
        // A steep reduction stepped past the window: the rows between are read and dropped.
        m_first = m_end;
        const HRESULT hr = skipRows(source, base - m_end);
        if (hr < 0) {
            m_first = m_end;
            return hr;
        }
    }
    m_first = base;
    m_end = base + kept;
    const uint64_t rows = std::min<uint64_t>(m_blockLines - kept, m_height - m_end);
    if (rows > 0) {
        const HRESULT hr =
            readRows(source, static_cast<uint32_t>(rows), static_cast<uint32_t>(kept));
        if (hr < 0)
            return hr;
        m_end += rows;
    }
    return S_OK;
}

const BYTE* SourceWindow::row(uint64_t row) const {
    const uint64_t held = std::min<uint64_t>(row, m_height - 1);
    return m_block.data() + static_cast<size_t>(bytesOf(held - m_first, m_lineSize));
}

uint32_t areaBlockLines(uint32_t height, uint32_t lineSize, uint32_t window) {
    uint64_t lines = std::max<uint64_t>(height / 10 + 1, 10);
    if (bytesOf(lines, lineSize) > kBlockBudget)
        lines = kBlockBudget / lineSize;
    return static_cast<uint32_t>(std::max<uint64_t>(lines, window));
}

// ---- Filtered rows ----

bool FilteredRows::allocate(size_t samples) {
    reset();
    for (WorkArray<uint16_t>& slot : m_samples) {
        if (!slot.allocate(samples))
            return false;
    }
    return true;
}

void FilteredRows::release() {
    for (WorkArray<uint16_t>& slot : m_samples)
        slot.release();
    reset();
}

void FilteredRows::reset() {
    for (int k = 0; k < kSlots; ++k)
        m_held[k] = false;
    m_pinned = 0;
}

int FilteredRows::slotFor(uint64_t row) const {
    for (int k = 0; k < kSlots; ++k) {
        if (m_held[k] && m_rows[k] == row)
            return k;
    }
    return -1;
}

// ---- Shared checks ----

bool scaleSizesUsable(uint64_t sourceWidth, uint64_t sourceHeight, uint64_t sourceLineSize,
                      uint64_t sourcePixelBytes, uint64_t targetWidth, uint64_t targetHeight,
                      uint64_t targetLineSize, uint64_t targetPixelBytes) {
    if (sourceWidth == 0 || sourceHeight == 0 || targetWidth == 0 || targetHeight == 0) {
        KVARN_TRACE_REFUSAL("source %u x %u, target %u x %u: no size may be 0",
                            static_cast<unsigned>(sourceWidth), static_cast<unsigned>(sourceHeight),
                            static_cast<unsigned>(targetWidth),
                            static_cast<unsigned>(targetHeight));
        return false;
    }
    if (sourceLineSize < sourcePixelBytes) {
        KVARN_TRACE_REFUSAL("source lines of %u bytes are shorter than their %u pixel bytes",
                            static_cast<unsigned>(sourceLineSize),
                            static_cast<unsigned>(sourcePixelBytes));
        return false;
    }
    if (targetLineSize < targetPixelBytes) {
        KVARN_TRACE_REFUSAL("TwainRowBytes = %u is shorter than the %u pixel bytes of a line",
                            static_cast<unsigned>(targetLineSize),
                            static_cast<unsigned>(targetPixelBytes));
        return false;
    }
    return true;
}

void traceScaleParameters(DWORD TwainPixelX, DWORD TwainPixelY, DWORD TwainRowBytes) {
    traceParam("TwainPixelX = %d", static_cast<int>(TwainPixelX));
    traceParam("TwainPixelY = %d", static_cast<int>(TwainPixelY));
    traceParam("TwainRowBytes = %d", static_cast<int>(TwainRowBytes));
}

HRESULT ScalerTargetCore::storeTargetSizes(DWORD TwainPixelX, DWORD TwainPixelY,
                                           DWORD TwainRowBytes) {
    traceCall("setParameters");
    traceScaleParameters(TwainPixelX, TwainPixelY, TwainRowBytes);
    m_width = TwainPixelX;
    m_height = TwainPixelY;
    m_lineSize = TwainRowBytes;
    return traceResult(S_OK);
}

// ---- The shared core ----

namespace {

// The plan of a line of s pixels over d by the average rule: up to three taps a sample.
void buildAverageColumns(TapPlan& plan, uint32_t s, uint32_t d, int ratio, uint32_t bytesPerPixel) {
    ScaleWalk walk(s, d);
    for (uint32_t x = 0; x < d; ++x, walk.advance()) {
        const TapWeights w = averageWeights(s, d, ratio, walk.fraction());
        for (uint32_t c = 0; c < bytesPerPixel; ++c) {
            uint32_t offsets[3];
            uint8_t weights[3];
            for (uint32_t k = 0; k < 3; ++k) {
                const uint64_t column = std::min<uint64_t>(walk.base() + k, s - 1);
                offsets[k] = static_cast<uint32_t>(column * bytesPerPixel + c);
                weights[k] = static_cast<uint8_t>(w.w[k]);
            }
            plan.set(x * bytesPerPixel + c, offsets, weights);
        }
    }
}

// The two-tap plan of a linear blend along a line of s over d pixels: each output pixel takes
// column j and j + 1 (the last column past the end) with weights 100 - f and f.
void buildLinearColumns(TapPlan& plan, uint32_t s, uint32_t d, uint32_t bytesPerPixel) {
    ScaleWalk walk(s, d);
    for (uint32_t x = 0; x < d; ++x, walk.advance()) {
        const int f = walk.fraction();
        const uint64_t j = walk.base(), next = std::min<uint64_t>(j + 1, s - 1);
        for (uint32_t c = 0; c < bytesPerPixel; ++c) {
            const uint32_t first = static_cast<uint32_t>(j * bytesPerPixel + c);
            const uint32_t second = static_cast<uint32_t>(next * bytesPerPixel + c);
            const uint32_t offsets[3] = {first, second, second};
            const uint8_t weights[3] = {static_cast<uint8_t>(100 - f), static_cast<uint8_t>(f), 0};
            plan.set(x * bytesPerPixel + c, offsets, weights);
        }
    }
}

// The row weights of the linear rule: the row at the walk's base and the one below it.
void buildLinearRows(uint64_t h, uint64_t e, TapWeights* weights, uint32_t* bases) {
    ScaleWalk walk(h, e);
    for (uint64_t y = 0; y < e; ++y, walk.advance()) {
        const int f = walk.fraction();
        weights[y] = {{100 - f, f, 0}};
        bases[y] = static_cast<uint32_t>(walk.base());
    }
}

}  // namespace

HRESULT WindowScalerCore::refuse(HRESULT hr) {
    releaseTables();
    m_pSource->uninitialize();
    return hr;
}

void WindowScalerCore::releaseTables() {
    m_ready = false;
    m_window.release();
    m_rowWeights.release();
    m_rowBases.release();
    m_columns.release();
    m_filtered.release();
}

bool WindowScalerCore::buildPlans(const ScalerRecipe& recipe, int columnRatio, int rowRatio) {
    const uint32_t bpp = recipe.bytesPerPixel;
    const uint32_t samples = m_width * bpp;
    m_windowRows = recipe.rows == ScalerRecipe::Rule::kAverage ? 3 : 2;
    if (!m_window.allocate(areaBlockLines(m_sourceHeight, m_sourceLineSize, m_windowRows),
                           m_sourceLineSize, m_sourceHeight) ||
        !m_rowWeights.allocate(m_height) || !m_rowBases.allocate(m_height) ||
        !m_columns.allocate(samples, m_sourceWidth * bpp) || !m_filtered.allocate(samples))
        return false;
    if (recipe.rows == ScalerRecipe::Rule::kAverage)
        buildAverageWeights(m_sourceHeight, m_height, rowRatio, m_rowWeights.data(),
                            m_rowBases.data());
    else
        buildLinearRows(m_sourceHeight, m_height, m_rowWeights.data(), m_rowBases.data());
    if (recipe.columns == ScalerRecipe::Rule::kAverage)
        buildAverageColumns(m_columns, m_sourceWidth, m_width, columnRatio, bpp);
    else
        buildLinearColumns(m_columns, m_sourceWidth, m_width, bpp);
    return m_kernels.prepare(m_columns);
}

HRESULT WindowScalerCore::initializeScaler(const ScalerRecipe& recipe) {
    const HRESULT hr = startInitialize([this] { releaseTables(); });
    if (hr < 0)
        return traceResult(hr);
    m_sourceWidth = m_pSource->getImageWidth();
    m_sourceHeight = m_pSource->getImageHeight();
    m_sourceLineSize = m_pSource->getLineBufferSize();
    const uint64_t s = m_sourceWidth, h = m_sourceHeight, bpp = recipe.bytesPerPixel;
    if (!scaleSizesUsable(s, h, m_sourceLineSize, s * bpp, m_width, m_height, m_lineSize,
                          uint64_t{m_width} * bpp))
        return traceResult(refuse(E_INVALIDARG));
    int columnRatio = 0, rowRatio = 0;
    if (recipe.ratioLimited && (!ratioWithin(s, m_width, kRatioLimit, columnRatio) ||
                                !ratioWithin(h, m_height, kRatioLimit, rowRatio)))
        return traceResult(refuse(E_FAIL));
    m_kernels = areaKernels(simd::activeCpuLevel());
    if (!buildPlans(recipe, columnRatio, rowRatio)) {
        KVARN_TRACE_REFUSAL("no memory for the work buffers");
        return traceResult(refuse(E_OUTOFMEMORY));
    }
    m_outputLine = 0;
    m_ready = true;
    registerDump(recipe.dumpKind);
    return traceResult(S_OK);
}

HRESULT WindowScalerCore::uninitializeScaler() {
    releaseTables();
    return uninitializeSource();
}

HRESULT WindowScalerCore::makeLine(DWORD y, BYTE* out) {
    const uint64_t base = m_rowBases[y];
    const HRESULT hr = m_window.ensure(*m_pSource, base, m_windowRows);
    if (hr < 0)
        return hr;
    const TapWeights& w = m_rowWeights[y];
    const uint64_t last = m_sourceHeight - 1;
    m_filtered.beginLine();
    const uint16_t* rows[3] = {};
    for (int k = 0; k < 3; ++k) {
        if (w.w[k] == 0)
            continue;
        const uint64_t r = std::min<uint64_t>(base + static_cast<uint64_t>(k), last);
        rows[k] = m_filtered.get(r, [&](uint16_t* samples) {
            m_kernels.filterRow(m_columns, m_window.row(r), samples);
        });
    }
    // A row of weight 0 adds nothing; any filtered row stands in for it.
    const uint16_t* any = rows[0] ? rows[0] : rows[1] ? rows[1] : rows[2];
    for (const uint16_t*& r : rows) {
        if (!r)
            r = any;
    }
    m_kernels.combineRows(rows[0], rows[1], rows[2], w.w, m_columns.samples, out);
    return hr;
}

HRESULT WindowScalerCore::scaleLines(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) {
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
        hr = makeLine(m_outputLine, pImageBuffer + static_cast<size_t>(bytesOf(i, m_lineSize)));
        if (hr < 0)
            break;
        ++m_outputLine;
    }
    *lpdwResult = reportedBytes(nLine, m_lineSize);
    if (hr == S_OK)
        appendDump(pImageBuffer, static_cast<size_t>(bytesOf(nLine, m_lineSize)));
    return traceResult(hr);
}

}  // namespace kvarn::ipm
