#include "ipm/filters/conversions.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kvarn::ipm {

namespace {

// Bytes that a line of `pixelBytes` needs beyond a line buffer of `lineSize`: a source that
// claims more pixels than its lines hold is read as if zero bytes followed its last line.
size_t shortfall(uint64_t pixelBytes, DWORD lineSize) {
    return pixelBytes > lineSize ? static_cast<size_t>(pixelBytes - lineSize) : 0;
}

}  // namespace

BYTE* LineWorkBuffer::lines(DWORD nLine, DWORD lineSize, size_t slack) {
    const size_t bytes = linesBytes(nLine, lineSize) + slack;
    if (m_buffer && m_buffer.size() >= bytes) {
        std::memset(m_buffer.data() + bytes - slack, 0, slack);
        return m_buffer.data();
    }
    return m_buffer.allocate(bytes) ? m_buffer.data() : nullptr;
}

HRESULT ConversionCore::initializeOneBytePerPixel(int dumpKind) {
    m_initialized = false;
    const HRESULT hr = initializeFromSource();
    if (hr != S_OK)
        return hr;
    m_sourceLineSize = m_lineSize;
    m_lineSize = m_width;
    registerDump(dumpKind);
    m_initialized = true;
    return S_OK;
}

BYTE* ConversionCore::readSourceLines(DWORD nLine, const BYTE* pImageBuffer, DWORD* lpdwResult,
                                      size_t slack, HRESULT& hr, DWORD& sourceBytes) {
    traceCall("getLinesData");
    traceLinesArguments(nLine, pImageBuffer);
    if (!m_pSource) {
        *lpdwResult = static_cast<DWORD>(linesBytes(nLine, m_lineSize));
        hr = E_POINTER;
        return nullptr;
    }
    if (!m_initialized) {
        *lpdwResult = 0;
        hr = E_FAIL;
        return nullptr;
    }
    BYTE* lines = m_work.lines(nLine, m_sourceLineSize, slack);
    if (!lines) {
        hr = E_OUTOFMEMORY;
        return nullptr;
    }
    hr = m_pSource->getLinesData(nLine, lines, &sourceBytes);
    return lines;
}

HRESULT WeightedConversionCore::storeCoefficients(const LONG* pCoefficients) {
    traceCall("setParameters");
    if (!pCoefficients)
        return traceResult(E_POINTER);
    for (int c = 0; c < 3; ++c) {
        traceParam("pCoefficients[%d] = %d", c, static_cast<int>(pCoefficients[c]));
        m_coefficients[c] = pCoefficients[c];
    }
    return traceResult(S_OK);
}

void WeightedConversionCore::weighLines(const BYTE* in, BYTE* out, DWORD nLine,
                                        DWORD pixels) const {
    const uint32_t weights[3] = {static_cast<uint32_t>(m_coefficients[0]),
                                 static_cast<uint32_t>(m_coefficients[1]),
                                 static_cast<uint32_t>(m_coefficients[2])};
    for (DWORD y = 0; y < nLine; ++y)
        m_convert(in + linesBytes(y, m_sourceLineSize), out + linesBytes(y, m_lineSize), pixels,
                  weights);
}

// ---- CIpmColorToGray ----

HRESULT CIpmColorToGray::initialize() {
    traceCall("initialize");
    m_convert = chooseColorToGrayLine();
    return traceResult(initializeOneBytePerPixel(kDumpColorToGray));
}

HRESULT CIpmColorToGray::getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) {
    HRESULT hr = S_OK;
    DWORD sourceBytes = 0;
    const BYTE* colour =
        readSourceLines(nLine, pImageBuffer, lpdwResult,
                        shortfall(3ull * m_width, m_sourceLineSize), hr, sourceBytes);
    if (!colour)
        return traceResult(hr);
    const size_t outputBytes = linesBytes(nLine, m_lineSize);
    if (hr == S_OK && static_cast<LONG>(sourceBytes) > 0) {
        weighLines(colour, pImageBuffer, nLine, m_width);
        appendDump(pImageBuffer, outputBytes);
    }
    *lpdwResult = static_cast<DWORD>(outputBytes);
    return traceResult(hr);
}

// ---- CIpmGrayToColor ----

HRESULT CIpmGrayToColor::initialize() {
    traceCall("initialize");
    m_convert = chooseGrayToColorLine();
    m_initialized = false;
    const HRESULT hr = initializeFromSource();
    if (hr != S_OK)
        return traceResult(hr);
    if (m_lineSize > 0xFFFFFFFFu / 3) {
        traceParam("***** ERROR ***** lines of %d bytes are too long to triple",
                   static_cast<int>(m_lineSize));
        m_pSource->uninitialize();
        return traceResult(E_INVALIDARG);
    }
    m_sourceLineSize = m_lineSize;
    m_lineSize = 3 * m_sourceLineSize;
    registerDump(kDumpGrayToColor);
    m_initialized = true;
    return traceResult(S_OK);
}

HRESULT CIpmGrayToColor::getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) {
    HRESULT hr = S_OK;
    DWORD sourceBytes = 0;
    const BYTE* gray = readSourceLines(nLine, pImageBuffer, lpdwResult, 0, hr, sourceBytes);
    if (!gray)
        return traceResult(hr);
    const size_t outputBytes = linesBytes(nLine, m_lineSize);
    if (hr != S_OK) {
        *lpdwResult = sourceBytes;
        return traceResult(hr);
    }
    // A source that claims more pixels than its lines hold gets only the pixels of its lines
    // converted, so each output line stays within its 3 x line buffer size.
    weighLines(gray, pImageBuffer, nLine, std::min(m_width, m_sourceLineSize));
    appendDump(pImageBuffer, outputBytes);
    *lpdwResult = static_cast<DWORD>(outputBytes);
    return traceResult(hr);
}

// ---- CIpmBitonalToGray ----

HRESULT CIpmBitonalToGray::setParameters(const BYTE* pValue) {
    traceCall("setParameters");
    if (!pValue)
        return traceResult(E_POINTER);
    traceParam("pValue[0] = %d", pValue[0]);
    traceParam("pValue[1] = %d", pValue[1]);
    m_values[0] = pValue[0];
    m_values[1] = pValue[1];
    for (int byte = 0; byte < 256; ++byte) {
        for (int k = 0; k < 8; ++k)
            m_expanded[byte][k] = m_values[byte >> (7 - k) & 1];
    }
    return traceResult(S_OK);
}

HRESULT CIpmBitonalToGray::setParameters() {
    return setParameters(kDefaultValues);
}

HRESULT CIpmBitonalToGray::initialize() {
    traceCall("initialize");
    m_convert = chooseBitonalToGrayLine();
    return traceResult(initializeOneBytePerPixel(kDumpBitonalToGray));
}

HRESULT CIpmBitonalToGray::getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) {
    HRESULT hr = S_OK;
    DWORD sourceBytes = 0;
    const BYTE* bits =
        readSourceLines(nLine, pImageBuffer, lpdwResult,
                        shortfall((uint64_t{m_width} + 7) / 8, m_sourceLineSize), hr, sourceBytes);
    if (!bits)
        return traceResult(hr);
    const size_t outputBytes = linesBytes(nLine, m_lineSize);
    // After a failure the caller's count is left as it was.
    if (hr == S_OK) {
        convertLines(bits, pImageBuffer, nLine);
        appendDump(pImageBuffer, outputBytes);
        *lpdwResult = static_cast<DWORD>(outputBytes);
    }
    return traceResult(hr);
}

void CIpmBitonalToGray::convertLines(const BYTE* bits, BYTE* gray, DWORD nLine) const {
    for (DWORD y = 0; y < nLine; ++y)
        m_convert(bits + linesBytes(y, m_sourceLineSize), gray + linesBytes(y, m_lineSize), m_width,
                  m_expanded);
}

}  // namespace kvarn::ipm
