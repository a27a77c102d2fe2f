#include "ipm/filters/bitonal.h"

#include <cstdint>
#include <cstring>

#include "ipm/global_buffer.h"

namespace kvarn::ipm {

namespace {

// One packed line: pixels in groups of 8, the first in the top bit; the low bits of a last,
// short group stay 0.
void thresholdLine(const BYTE* gray, BYTE* bitonal, DWORD width, int threshold) {
    const DWORD groups = width / 8;
    for (DWORD g = 0; g < groups; ++g, gray += 8) {
        bitonal[g] = static_cast<BYTE>((gray[0] >= threshold) << 7 | (gray[1] >= threshold) << 6 |
                                       (gray[2] >= threshold) << 5 | (gray[3] >= threshold) << 4 |
                                       (gray[4] >= threshold) << 3 | (gray[5] >= threshold) << 2 |
                                       (gray[6] >= threshold) << 1 | (gray[7] >= threshold));
    }
    const DWORD rest = width % 8;
    if (rest == 0)
        return;
    BYTE last = 0;
    for (DWORD k = 0; k < rest; ++k) {
        if (gray[k] >= threshold)
            last |= static_cast<BYTE>(0x80 >> k);
    }
    bitonal[groups] = last;
}

// Four words a step, so that the loop runs at the speed of memory.
void invertBytes(BYTE* p, size_t bytes) {
    size_t i = 0;
    for (; i + 4 * sizeof(uint64_t) <= bytes; i += 4 * sizeof(uint64_t)) {
        uint64_t w[4];
        std::memcpy(w, p + i, sizeof w);
        w[0] = ~w[0];
        w[1] = ~w[1];
        w[2] = ~w[2];
        w[3] = ~w[3];
        std::memcpy(p + i, w, sizeof w);
    }
    for (; i < bytes; ++i)
        p[i] = static_cast<BYTE>(~p[i]);
}

DWORD packedLineSize(DWORD width) {
    return width / 8 + (width % 8 != 0 ? 1 : 0);
}

}  // namespace

// ---- CIpmGrayToBitonal ----

HRESULT CIpmGrayToBitonal::initialize() {
    traceCall("initialize");
    const HRESULT hr = initializeFromSource();
    if (hr != S_OK)
        return traceResult(hr);
    // The source's height and width; its lines, packed, are shorter.
    m_sourceLineSize = m_lineSize;
    m_lineSize = packedLineSize(m_width);
    registerDump(kDumpGrayToBitonal);
    return traceResult(S_OK);
}

HRESULT CIpmGrayToBitonal::getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) {
    traceCall("getLinesData");
    traceLinesArguments(nLine, pImageBuffer);
    if (!m_pSource)
        return traceResult(E_POINTER);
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
        thresholdLine(gray + linesBytes(y, m_sourceLineSize), bitonal + linesBytes(y, m_lineSize),
                      m_width, m_threshold);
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
    const HRESULT hr = initializeFromSource();
    if (hr == S_OK)
        registerDump(kDumpBitonalReverse);
    return traceResult(hr);
}

HRESULT CIpmBitonalReverse::getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) {
    traceCall("getLinesData");
    traceLinesArguments(nLine, pImageBuffer);
    const size_t bytes = linesBytes(nLine, m_lineSize);
    if (!m_pSource) {
        *lpdwResult = static_cast<DWORD>(bytes);
        return traceResult(E_POINTER);
    }
    const HRESULT hr = m_pSource->getLinesData(nLine, pImageBuffer, lpdwResult);
    if (hr == S_OK && static_cast<int32_t>(*lpdwResult) > 0) {
        invertBytes(pImageBuffer, bytes);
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
