#include "ipm/filters/bit_scale.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "ipm/simd/cpu.h"

namespace kvarn::ipm {

HRESULT CIpmBitScale::setParameters(LONG pixelX, LONG pixelY, LONG rowBytes) {
    traceCall("setParameters");
    traceParam("pixelX = %d", static_cast<int>(pixelX));
    traceParam("pixelY = %d", static_cast<int>(pixelY));
    traceParam("rowBytes = %d", static_cast<int>(rowBytes));
    m_pixelX = pixelX;
    m_pixelY = pixelY;
    m_rowBytes = rowBytes;
    m_threshold = kThreshold;
    m_width = static_cast<DWORD>(pixelX);
    m_height = static_cast<DWORD>(pixelY);
    m_lineSize = static_cast<DWORD>(rowBytes);
    return traceResult(S_OK);
}

void blendLinesPortable(const BYTE* previous, const BYTE* current, BYTE* out, size_t count,
                        uint32_t toPrevious, uint32_t toCurrent) {
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<BYTE>((previous[i] * toPrevious + current[i] * toCurrent) / 100);
}

HRESULT CIpmBitScale::initialize() {
    m_ready = false;
    const HRESULT hr = startInitialize();
    if (hr < 0)
        return traceResult(hr);
    m_sourceWidth = m_pSource->getImageWidth();
    m_sourceHeight = m_pSource->getImageHeight();
    const DWORD sourceLineSize = m_pSource->getLineBufferSize();
    if (!parametersFit(m_sourceWidth, m_sourceHeight)) {
        m_pSource->uninitialize();
        return traceResult(E_INVALIDARG);
    }
    if (m_threshold == 0)
        m_threshold = kThreshold;
    m_outputLine = 0;
    m_lastRead = -1;
    if (!allocateLines(sourceLineSize)) {
        m_pSource->uninitialize();
        return traceResult(E_OUTOFMEMORY);
    }
    planHorizontalScaling();
    m_blendLines = chooseBlendLines();
    m_pack = simd::thresholdKernel(simd::activeCpuLevel());
    m_ready = true;
    registerDump(kDumpBitscale);
    return traceResult(hr);
}

bool CIpmBitScale::parametersFit(DWORD sourceWidth, DWORD sourceHeight) const {
    if (sourceWidth == 0 || sourceHeight == 0) {
        traceParam("***** ERROR ***** the source has no pixels");
        return false;
    }
    if (m_pixelX < 1 || m_pixelY < 1 || m_rowBytes < (int64_t{m_pixelX} + 7) / 8) {
        traceParam("***** ERROR ***** no room for %d x %d pixels in lines of %d bytes",
                   static_cast<int>(m_pixelX), static_cast<int>(m_pixelY),
                   static_cast<int>(m_rowBytes));
        return false;
    }
    return true;
}

// Buffers of an earlier initialize are replaced, so a new source size is never met by an old
// buffer.
bool CIpmBitScale::allocateLines(DWORD sourceLineSize) {
    const auto target = static_cast<size_t>(m_pixelX);
    return m_sourceLine.allocate(std::max(m_sourceWidth, sourceLineSize)) &&
           m_current.allocate(target) && m_previous.allocate(target) && m_blend.allocate(target);
}

// Output pixel k lies at source position k x step / pixelX, step being Ws - 2 (Ws for the
// narrowest sources). Its right neighbour is the next source pixel; past the last one, the last.
void CIpmBitScale::planHorizontalScaling() {
    const int64_t ws = m_sourceWidth;
    const int64_t wt = m_pixelX;
    const int64_t step = ws > 2 ? ws - 2 : ws;
    m_left.resize(static_cast<size_t>(wt));
    m_right.resize(static_cast<size_t>(wt));
    m_weight.resize(static_cast<size_t>(wt));
    int64_t d = 0, j = 0, moves = 0;
    for (int64_t k = 0; k < wt; ++k) {
        const auto i = static_cast<size_t>(k);
        m_left[i] = static_cast<uint32_t>(j);
        m_right[i] = static_cast<uint32_t>(std::min(j + 1, ws - 1));
        m_weight[i] = static_cast<uint32_t>(d);
        d += step;
        while (d >= wt) {
            d -= wt;
            if (moves < step) {
                ++j;
                ++moves;
            }
        }
    }
}

HRESULT CIpmBitScale::uninitialize() {
    traceCall("uninitialize");
    // The lines stay allocated until the next initialize or the destructor.
    m_ready = false;
    if (!m_pSource)
        return traceResult(S_OK);
    const HRESULT hr = m_pSource->uninitialize();
    m_pSource = nullptr;
    return traceResult(hr);
}

HRESULT CIpmBitScale::getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) {
    traceCall("getLinesData");
    traceLinesArguments(nLine, pImageBuffer);
    if (!m_ready || !m_pSource) {
        *lpdwResult = 0;
        return traceResult(E_FAIL);
    }
    // A source that fails ends the call with its code and the bytes of the lines made before
    // it; the next call asks for the same source line again.
    DWORD done = 0;
    HRESULT hr = S_OK;
    for (; done < nLine; ++done) {
        hr = produceLine(pImageBuffer + linesBytes(done, m_lineSize));
        if (hr != S_OK)
            break;
    }
    const size_t bytes = linesBytes(done, m_lineSize);
    *lpdwResult = static_cast<DWORD>(bytes);
    appendDump(pImageBuffer, bytes);
    return traceResult(hr);
}

HRESULT CIpmBitScale::produceLine(BYTE* out) {
    // The source position in hundredths of a line, as double precision gives it.
    const auto pos = static_cast<int64_t>(static_cast<double>(m_outputLine) *
                                          static_cast<double>(m_sourceHeight) * 100.0 /
                                          static_cast<double>(m_pixelY));
    while (100 * m_lastRead < pos) {
        const HRESULT hr = advanceSourceLine();
        if (hr < 0)
            return hr;
    }
    ++m_outputLine;
    const int64_t current = 100 * m_lastRead;
    if (current == pos) {
        threshold(m_current.data(), out);
        return S_OK;
    }
    // Between lines n - 1 and n: each weighted by its nearness, in hundredths.
    const auto toPrevious = static_cast<uint32_t>(current - pos);
    const auto toCurrent = static_cast<uint32_t>(100 - (current - pos));
    m_blendLines(m_previous.data(), m_current.data(), m_blend.data(), static_cast<size_t>(m_pixelX),
                 toPrevious, toCurrent);
    threshold(m_blend.data(), out);
    return S_OK;
}

// The current line becomes the previous one and the next source line, scaled, the current one;
// below the last source line, the last one again. A failed read changes nothing.
HRESULT CIpmBitScale::advanceSourceLine() {
    if (m_lastRead + 1 < static_cast<int64_t>(m_sourceHeight)) {
        DWORD bytes = 0;
        const HRESULT hr = m_pSource->getLinesData(1, m_sourceLine.data(), &bytes);
        if (hr < 0)
            return hr;
        std::swap(m_previous, m_current);
        scaleSourceLine(m_current.data());
    } else {
        std::swap(m_previous, m_current);
        std::memcpy(m_current.data(), m_previous.data(), static_cast<size_t>(m_pixelX));
    }
    ++m_lastRead;
    return S_OK;
}

void CIpmBitScale::scaleSourceLine(BYTE* target) const {
    const BYTE* source = m_sourceLine.data();
    const uint64_t wt = static_cast<uint64_t>(m_pixelX);
    for (size_t k = 0, n = m_left.size(); k < n; ++k) {
        const uint64_t d = m_weight[k];
        const BYTE left = source[m_left[k]];
        target[k] =
            d == 0 ? left : static_cast<BYTE>(((wt - d) * left + d * source[m_right[k]]) / wt);
    }
}

void CIpmBitScale::threshold(const BYTE* values, BYTE* out) const {
    // Whole bytes by the gray-to-bitonal kernel; the bits of a short last byte one by one, so
    // that those behind the last pixel keep what the buffer held.
    const size_t count = static_cast<size_t>(m_pixelX);
    size_t k = count / 8 * 8;
    m_pack(values, out, k, m_threshold);
    out += k / 8;
    for (BYTE mask = 0x80; k < count; ++k, mask = static_cast<BYTE>(mask >> 1)) {
        *out = static_cast<BYTE>(values[k] >= m_threshold ? *out | mask : *out & ~mask);
    }
}

}  // namespace kvarn::ipm
