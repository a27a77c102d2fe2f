#include "ipm/filters/error_diffusion.h"

#include <algorithm>

namespace kvarn::ipm {

namespace {

// Pixels of a line that the filters decide: the width, within the line buffer.
DWORD linePixels(DWORD width, DWORD lineSize) {
    return std::min(width, lineSize);
}

// One line of the single stream: a pixel is white when it and the error carried to it reach
// 255, and whatever it does not take is carried on.
int32_t diffuseAlong(BYTE* p, DWORD pixels, int32_t carried) {
    for (DWORD x = 0; x < pixels; ++x) {
        const int32_t t = p[x] + carried;
        const int32_t over = t - 255;  // both outcomes, one picked: no branch to mispredict
        p[x] = static_cast<BYTE>(~(over >> 31));
        carried = over >= 0 ? over : t;
    }
    return carried;
}

// One line of the four-neighbour diffusion in direction kStep (+1 or -1), from x0. `in` holds
// the errors the line before left for this one, `out` receives those for the next; both point
// at position 0 of their rows. The two entries of `out` still open are kept in registers: the
// one behind the pixel (final once the pixel is done) and the one under it.
template <int kStep>
void diffuseServed(BYTE* p, const int32_t* in, int32_t* out, int x0, DWORD pixels,
                   const uint32_t k[4]) {
    const uint32_t k0 = k[0], k1 = k[1], k2 = k[2], k3 = k[3];
    uint32_t right = 0;
    uint32_t behind = static_cast<uint32_t>(out[x0 - kStep]);
    uint32_t under = 0;  // out[x0] starts at 0
    int x = x0;
    for (DWORD i = 0; i < pixels; ++i, x += kStep) {
        const int32_t e = static_cast<int32_t>(right + static_cast<uint32_t>(in[x])) >> 8;
        const int32_t t = p[x] + e;
        // Both outcomes worked out and one picked, without a branch: on gray pictures the
        // decision is a coin toss that a branch would lose half the time.
        const int32_t over = t - 255;
        const int32_t kept = std::max(t, 0);
        const int32_t passed = over >= 0 ? over : kept;
        p[x] = static_cast<BYTE>(~(over >> 31));
        const auto error = static_cast<uint32_t>(passed);
        right = k0 * error;
        out[x - kStep] = static_cast<int32_t>(behind + k1 * error);
        behind = under + k2 * error;
        under = k3 * error;
    }
    out[x - kStep] = static_cast<int32_t>(behind);
    out[x] = static_cast<int32_t>(under);
}

}  // namespace

// ---- CIpmErrorDiffusion1G ----

HRESULT CIpmErrorDiffusion1G::initialize() {
    traceCall("initialize");
    m_carried = kFirstError;
    const HRESULT hr = initializeFromSource();
    if (hr == S_OK)
        registerDump(kDumpErrorDiffusion1G);
    return traceResult(hr);
}

HRESULT CIpmErrorDiffusion1G::getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) {
    return traceResult(
        workLinesInPlace(nLine, pImageBuffer, lpdwResult, [&](HRESULT, DWORD sourceBytes) {
            // Halftoned whenever the source reports data, even together with a failure code.
            if (static_cast<LONG>(sourceBytes) <= 0)
                return;
            const DWORD pixels = linePixels(m_width, m_lineSize);
            for (DWORD y = 0; y < nLine; ++y)
                m_carried =
                    diffuseAlong(pImageBuffer + linesBytes(y, m_lineSize), pixels, m_carried);
            appendDump(pImageBuffer, linesBytes(nLine, m_lineSize));
        }));
}

HRESULT CIpmErrorDiffusion1G::setParameters() {
    traceCall("setParameters");
    return traceResult(S_OK);
}

// ---- CIpmErrorDiffusion2G ----

HRESULT CIpmErrorDiffusion2G::setParameters(const LONG* pCoefficient) {
    traceCall("setParameters");
    if (!pCoefficient)
        return traceResult(E_POINTER);
    for (int i = 0; i < 4; ++i) {
        traceParam("pCoefficient[%d] = %d", i, static_cast<int>(pCoefficient[i]));
        m_k[i] = static_cast<uint32_t>(pCoefficient[i]);
    }
    return traceResult(S_OK);
}

HRESULT CIpmErrorDiffusion2G::setParameters() {
    return setParameters(kDefaultCoefficients);
}

HRESULT CIpmErrorDiffusion2G::initialize() {
    const HRESULT hr = startInitialize();
    if (hr < 0)
        return traceResult(hr);
    const DWORD lineSize = m_pSource->getLineBufferSize();
    if (!allocateErrorRows(lineSize)) {
        m_pSource->uninitialize();
        return traceResult(E_OUTOFMEMORY);
    }
    m_lineCounter = 0;
    if (hr == S_OK) {
        takeSourceSizes();
        registerDump(kDumpErrorDiffusion2G);
    }
    return traceResult(hr);
}

// Rows of an earlier initialize are kept only when they fit the new line buffer size; either
// way they start at 0.
bool CIpmErrorDiffusion2G::allocateErrorRows(DWORD lineSize) {
    const size_t bytes = (size_t{lineSize} + 2) * sizeof(int32_t);
    for (GlobalBuffer& row : m_errorRows) {
        if (row && m_rowLineSize == lineSize) {
            std::fill_n(row.data(), bytes, BYTE{0});
        } else if (!row.allocate(bytes)) {
            m_errorRows[0].release();
            m_errorRows[1].release();
            return false;
        }
    }
    m_rowLineSize = lineSize;
    return true;
}

HRESULT CIpmErrorDiffusion2G::uninitialize() {
    m_errorRows[0].release();
    m_errorRows[1].release();
    return CIpmTransformStage::uninitialize();
}

HRESULT CIpmErrorDiffusion2G::getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) {
    traceCall("getLinesData");
    traceLinesArguments(nLine, pImageBuffer);
    const size_t bytes = linesBytes(nLine, m_rowLineSize);
    if (!m_pSource || !m_errorRows[0]) {
        *lpdwResult = static_cast<DWORD>(bytes);
        return traceResult(m_pSource ? E_FAIL : E_POINTER);
    }
    DWORD sourceBytes = 0;
    const HRESULT hr = m_pSource->getLinesData(nLine, pImageBuffer, &sourceBytes);
    if (hr == S_OK) {
        for (DWORD y = 0; y < nLine; ++y)
            diffuseLine(pImageBuffer + linesBytes(y, m_rowLineSize));
        appendDump(pImageBuffer, bytes);
    }
    *lpdwResult = static_cast<DWORD>(bytes);
    return traceResult(hr);
}

// Even lines run right to left, reading the first row and filling the second; odd lines the
// other way. A line starts at its last pixel (not the end of its buffer), so padding behind
// the pixels is neither read nor halftoned.
void CIpmErrorDiffusion2G::diffuseLine(BYTE* line) {
    const bool even = m_lineCounter % 2 == 0;
    ++m_lineCounter;
    const DWORD pixels = linePixels(m_width, m_rowLineSize);
    if (pixels == 0)
        return;
    int32_t* const rows[2] = {reinterpret_cast<int32_t*>(m_errorRows[0].data()) + 1,
                              reinterpret_cast<int32_t*>(m_errorRows[1].data()) + 1};
    const int32_t* in = even ? rows[0] : rows[1];
    int32_t* out = even ? rows[1] : rows[0];
    if (even) {
        diffuseServed<-1>(line, in, out, static_cast<int>(pixels) - 1, pixels, m_k);
    } else {
        diffuseServed<+1>(line, in, out, 0, pixels, m_k);
    }
}

}  // namespace kvarn::ipm
