/*
 * Scales an image by weighting three source rows into one row of column sums, then interpolating
 * between two neighbouring pixels along that row. initialize works out all weights and positions
 * once; getLinesData then makes sure the needed source rows are in the window before each output
 * line is built from them. The tables live from a successful initialize until uninitialize or the
 * next initialize.
 */
#include "ipm/filters/ave_linear.h"

#include <algorithm>

namespace kvarn::ipm {

// Gives each output byte two taps in the same colour channel, one pixel apart. With 3 bytes a
// pixel, base 4, fraction 25 and channel 1, the offsets are 13 and 16 and the weights 75 and 25.
void buildLinearPlan(TapPlan& plan, uint32_t s, uint32_t d, uint32_t bytesPerPixel) {
    ScaleWalk walk(s, d);
    for (uint32_t x = 0; x < d; ++x, walk.advance()) {
        const int f = walk.fraction();
        // At the last source pixel there is no right neighbour, so both taps land on that pixel
        // and their weights still sum to 100.
        const uint64_t j = walk.base(), next = std::min<uint64_t>(j + 1, s - 1);
        for (uint32_t c = 0; c < bytesPerPixel; ++c) {
            const uint32_t second = static_cast<uint32_t>(next * bytesPerPixel + c);
            // The third tap weighs nothing but needs a valid offset, because the portable loop
            // reads it all the same.
            const uint32_t offsets[3] = {static_cast<uint32_t>(j * bytesPerPixel + c), second,
                                         second};
            const uint8_t weights[3] = {static_cast<uint8_t>(100 - f), static_cast<uint8_t>(f), 0};
            plan.set(x * bytesPerPixel + c, offsets, weights);
        }
    }
}

template <class Interface, int kBytesPerPixel>
HRESULT CIpmAveLinear<Interface, kBytesPerPixel>::setParameters(DWORD TwainPixelX,
                                                                DWORD TwainPixelY,
                                                                DWORD TwainRowBytes) {
    return storeTargetSizes(TwainPixelX, TwainPixelY, TwainRowBytes);
}

template <class Interface, int kBytesPerPixel>
void CIpmAveLinear<Interface, kBytesPerPixel>::releaseTables() {
    m_ready = false;
    m_window.release();
    m_rowWeights.release();
    m_rowBases.release();
    m_columnSums.release();
    m_columns.release();
}

// For failures after startInitialize has succeeded. The source's own result is dropped so that the
// caller sees the reason for the refusal, and m_pSource is kept.
template <class Interface, int kBytesPerPixel>
HRESULT CIpmAveLinear<Interface, kBytesPerPixel>::refuse(HRESULT hr) {
    releaseTables();
    m_pSource->uninitialize();
    return hr;
}

template <class Interface, int kBytesPerPixel>
HRESULT CIpmAveLinear<Interface, kBytesPerPixel>::initialize() {
    const HRESULT hr = startInitialize([this] { releaseTables(); });
    if (hr < 0)
        return traceResult(hr);
    takeSourceScaleSizes();
    const uint64_t s = m_sourceWidth, h = m_sourceHeight;
    // Sizes are checked before the ratios and allocations that are computed from them.
    if (!scaleSizesUsable(s, h, m_sourceLineSize, s * kBytesPerPixel, m_width, m_height, m_lineSize,
                          uint64_t{m_width} * kBytesPerPixel))
        return traceResult(refuse(E_INVALIDARG));
    // Both ratios are held to the limit, although only the vertical one enters the weights.
    int columnRatio = 0, rowRatio = 0;
    if (!ratioWithin(s, m_width, kRatioLimit, columnRatio) ||
        !ratioWithin(h, m_height, kRatioLimit, rowRatio))
        return traceResult(refuse(E_FAIL));

    m_kernels = selectAreaKernels();
    const uint32_t samples = m_width * kBytesPerPixel;
    if (!m_window.allocate(areaBlockLines(m_sourceHeight, m_sourceLineSize, 3), m_sourceLineSize,
                           m_sourceHeight) ||
        !m_rowWeights.allocate(m_height) || !m_rowBases.allocate(m_height) ||
        !m_columnSums.allocate(s * kBytesPerPixel) ||
        !m_columns.allocate(samples, m_sourceWidth * kBytesPerPixel)) {
        KVARN_TRACE_REFUSAL("no memory for the work buffers");
        return traceResult(refuse(E_OUTOFMEMORY));
    }
    buildAverageWeights(h, m_height, rowRatio, m_rowWeights.data(), m_rowBases.data());
    buildLinearPlan(m_columns, m_sourceWidth, m_width, kBytesPerPixel);
    // Has to follow buildLinearPlan, because the vector form derives its tables from the offsets
    // and weights already in the plan.
    if (!m_kernels.prepareSamples(m_columns)) {
        KVARN_TRACE_REFUSAL("no memory for the work buffers");
        return traceResult(refuse(E_OUTOFMEMORY));
    }
    m_outputLine = 0;
    // Set last, so that no earlier return leaves the stage marked ready with partly built tables.
    m_ready = true;
    registerDump(kDumpAveLinear);
    return traceResult(S_OK);
}

template <class Interface, int kBytesPerPixel>
HRESULT CIpmAveLinear<Interface, kBytesPerPixel>::uninitialize() {
    releaseTables();
    return Stage::uninitialize();
}

// Needs rows base to base + 2 in the window. Weights 25, 50, 25 on bytes 100, 120, 140 give the
// column sum 12000; with a neighbouring sum of 16000 and fraction 25, the second pass gives 75 x
// 12000 + 25 x 16000 = 1,300,000, so byte 130.
template <class Interface, int kBytesPerPixel>
void CIpmAveLinear<Interface, kBytesPerPixel>::buildLine(DWORD y, BYTE* out) {
    // Down the image first (each source column of the three rows), then along the line.
    const uint64_t base = m_rowBases[y];
    m_kernels.blendRows(m_window.row(base), m_window.row(base + 1), m_window.row(base + 2),
                        m_rowWeights[y].w, m_columnSums.size(), m_columnSums.data());
    m_kernels.filterSamples(m_columns, m_columnSums.data(), out);
}

template <class Interface, int kBytesPerPixel>
HRESULT CIpmAveLinear<Interface, kBytesPerPixel>::getLinesData(DWORD nLine, BYTE* pImageBuffer,
                                                               DWORD* lpdwResult) {
    return deliverLines(nLine, pImageBuffer, lpdwResult, [this](DWORD y, BYTE* out) {
        // May read from the source, so it can fail; the line is then not built and the error goes
        // back to deliverLines.
        const HRESULT hr = m_window.ensure(*m_pSource, m_rowBases[y], 3);
        if (hr >= 0)
            buildLine(y, out);
        return hr;
    });
}

// The member definitions are in this .cpp, so another interface or pixel size needs its own
// instantiation here to link.
template class CIpmAveLinear<IIpmAveLinearGray, 1>;
template class CIpmAveLinear<IIpmAveLinearColor, 3>;

}  // namespace kvarn::ipm
