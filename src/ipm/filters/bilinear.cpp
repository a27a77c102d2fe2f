/*
 * Scales an image by blending the two source rows and two source columns nearest each output
 * pixel. initialize prepares a column plan and starts a walk over the rows; each output line then
 * loads two rows into the window, blends them along the line and mixes the results by the walk's
 * fraction. The walk moves one step for each line built, so it must stay in step with the output
 * line counter.
 */
#include "ipm/filters/bilinear.h"

#include <algorithm>

#include "ipm/filters/ave_linear.h"

namespace kvarn::ipm {

template <class Interface, int kBytesPerPixel>
HRESULT CIpmBiLinear<Interface, kBytesPerPixel>::setParameters(DWORD TwainPixelX, DWORD TwainPixelY,
                                                               DWORD TwainRowBytes) {
    return storeTargetSizes(TwainPixelX, TwainPixelY, TwainRowBytes);
}

// The row walk is left as it is; initialize replaces it before m_ready is set again.
template <class Interface, int kBytesPerPixel>
void CIpmBiLinear<Interface, kBytesPerPixel>::releaseTables() {
    m_ready = false;
    m_window.release();
    m_columns.release();
    m_filtered.release();
}

template <class Interface, int kBytesPerPixel>
HRESULT CIpmBiLinear<Interface, kBytesPerPixel>::refuse(HRESULT hr) {
    releaseTables();
    m_pSource->uninitialize();
    return hr;
}

// Unlike the average scaler it sets no ratio limit: a strong reduction still blends just two rows,
// and the window drops those in between.
template <class Interface, int kBytesPerPixel>
HRESULT CIpmBiLinear<Interface, kBytesPerPixel>::initialize() {
    const HRESULT hr = startInitialize([this] { releaseTables(); });
    if (hr < 0)
        return traceResult(hr);
    takeSourceScaleSizes();
    const uint64_t s = m_sourceWidth;
    if (!scaleSizesUsable(s, m_sourceHeight, m_sourceLineSize, s * kBytesPerPixel, m_width,
                          m_height, m_lineSize, uint64_t{m_width} * kBytesPerPixel))
        return traceResult(refuse(E_INVALIDARG));

    m_kernels = selectAreaKernels();
    const uint32_t samples = m_width * kBytesPerPixel;
    if (!m_window.allocate(areaBlockLines(m_sourceHeight, m_sourceLineSize, 2), m_sourceLineSize,
                           m_sourceHeight) ||
        !m_columns.allocate(samples, m_sourceWidth * kBytesPerPixel) ||
        !m_filtered.allocate(samples)) {
        KVARN_TRACE_REFUSAL("no memory for the work buffers");
        return traceResult(refuse(E_OUTOFMEMORY));
    }
    buildLinearPlan(m_columns, m_sourceWidth, m_width, kBytesPerPixel);
    if (!m_kernels.prepareRows(m_columns)) {
        KVARN_TRACE_REFUSAL("no memory for the work buffers");
        return traceResult(refuse(E_OUTOFMEMORY));
    }
    // A new walk starts at row 0 with fraction 0, so a repeated initialize begins again at the
    // top.
    m_rows = ScaleWalk(m_sourceHeight, m_height);
    m_outputLine = 0;
    m_ready = true;
    registerDump(kDumpBiLinear);
    return traceResult(S_OK);
}

template <class Interface, int kBytesPerPixel>
HRESULT CIpmBiLinear<Interface, kBytesPerPixel>::uninitialize() {
    releaseTables();
    return Stage::uninitialize();
}

template <class Interface, int kBytesPerPixel>
void CIpmBiLinear<Interface, kBytesPerPixel>::buildLine(BYTE* out) {
    // The upper row and the one below it (the last row again at the bottom), each blended along
    // the line once, then blended across with the row fraction.
    const uint64_t upper = m_rows.base();
    const uint64_t lower = std::min<uint64_t>(upper + 1, m_sourceHeight - 1);
    const int fy = m_rows.fraction();
    m_filtered.beginLine();
    auto filtered = [&](uint64_t row) {
        return m_filtered.get(row, [&](uint16_t* samples) {
            m_kernels.filterRow(m_columns, m_window.row(row), samples);
        });
    };
    const uint16_t* top = filtered(upper);
    const uint16_t* bottom = fy == 0 ? top : filtered(lower);
    const int32_t weights[3] = {100 - fy, fy, 0};
    m_kernels.combineRows(top, bottom, bottom, weights, m_columns.samples, out);
}

template <class Interface, int kBytesPerPixel>
HRESULT CIpmBiLinear<Interface, kBytesPerPixel>::getLinesData(DWORD nLine, BYTE* pImageBuffer,
                                                              DWORD* lpdwResult) {
    // The line number is not needed, as the walk holds the position. It advances only after a line
    // is built, so a failed read leaves the same line to be tried again.
    return deliverLines(nLine, pImageBuffer, lpdwResult, [this](DWORD, BYTE* out) {
        const HRESULT hr = m_window.ensure(*m_pSource, m_rows.base(), 2);
        if (hr >= 0) {
            buildLine(out);
            m_rows.advance();
        }
        return hr;
    });
}

template class CIpmBiLinear<IIpmBiLinearGray, 1>;
template class CIpmBiLinear<IIpmBiLinearColor, 3>;

}  // namespace kvarn::ipm
