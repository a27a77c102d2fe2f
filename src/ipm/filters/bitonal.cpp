#include "ipm/filters/bitonal.h"

#include <cstdint>

#include "ipm/global_buffer.h"

namespace kvarn::ipm {

namespace {

// (width + 7) / 8 without wrapping near 2^32. A line of width 0 has 0 bytes, where the scan
// parameters' row bytes, (width - 1) / 8 + 1, would give 1: no pixel needs no byte.
DWORD packedLineSize(DWORD width) {
    return width / 8 + (width % 8 != 0 ? 1 : 0);
}

}  // namespace

// ---- CIpmGrayToBitonal ----

HRESULT CIpmGrayToBitonal::initialize() {
    traceCall("initialize");
    m_pack = simd::thresholdKernel(simd::activeCpuLevel());
    m_initialized = false;
    const HRESULT hr = initializeFromSource();
    if (hr != S_OK)
        return traceResult(hr);
    // The source's height and width; its lines, packed, are shorter.
    m_sourceLineSize = m_lineSize;
    m_lineSize = packedLineSize(m_width);
    registerDump(kDumpGrayToBitonal);
    m_initialized = true;
    return traceResult(S_OK);
}

HRESULT CIpmGrayToBitonal::getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) {
    traceCall("getLinesData");
    traceLinesArguments(nLine, pImageBuffer);
    if (!m_pSource)
        return traceResult(E_POINTER);
    if (!m_initialized) {
        *lpdwResult = 0;
        return traceResult(E_FAIL);
    }
    // The gray lines land in a buffer of this call. A source whose lines are shorter than its
    // width gets zero bytes behind its last line, so the conversion stays inside the buffer.
    const size_t shortfall = m_width > m_sourceLineSize ? m_width - m_sourceLineSize : 0;
    GlobalBuffer gray;
    if (!gray.allocate(linesBytes(nLine, m_sourceLineSize) + shortfall)) {
        return traceResult(E_OUTOFMEMORY);
    }
    DWORD sourceBytes = 0;
    const HRESULT hr = m_pSource->getLinesData(nLine, gray.data(), &sourceBytes);
    if (hr == S_OK) {
        thresholdLines(gray.data(), pImageBuffer, nLine);
        *lpdwResult = static_cast<DWORD>(linesBytes(nLine, m_lineSize));
        appendDump(pImageBuffer, linesBytes(nLine, m_lineSize));
    }
    return traceResult(hr);
}

void CIpmGrayToBitonal::thresholdLines(const BYTE* gray, BYTE* bitonal, DWORD nLine) const {
    for (DWORD y = 0; y < nLine; ++y) {
        m_pack(gray + linesBytes(y, m_sourceLineSize), bitonal + linesBytes(y, m_lineSize), m_width,
               m_threshold);
    }
}

HRESULT CIpmGrayToBitonal::setParameters(LONG threshold) {
    traceCall("setParameters");
    traceParam("threshold = %d", static_cast<int>(threshold));
    m_threshold = threshold;
    return traceResult(S_OK);
}

HRESULT CIpmGrayToBitonal::setParameters() {
    return setParameters(kDefaultThreshold);
}

// ---- CIpmBitonalReverse ----

HRESULT CIpmBitonalReverse::initialize() {
    traceCall("initialize");
    m_invert = simd::invertKernel(simd::activeCpuLevel());
    const HRESULT hr = initializeFromSource();
    if (hr == S_OK)
        registerDump(kDumpBitonalReverse);
    return traceResult(hr);
}

HRESULT CIpmBitonalReverse::getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) {
    const HRESULT hr = readLinesInPlace(nLine, pImageBuffer, lpdwResult);
    const size_t bytes = linesBytes(nLine, m_lineSize);
    if (hr == S_OK && static_cast<int32_t>(*lpdwResult) > 0) {
        m_invert(pImageBuffer, bytes);
        appendDump(pImageBuffer, bytes);
    }
    *lpdwResult = static_cast<DWORD>(bytes);
    return traceResult(hr);
}

HRESULT CIpmBitonalReverse::setParameters() {
    traceCall("setParameters");
    return traceResult(S_OK);
}

}  // namespace kvarn::ipm
