#include "ipm/filters/jpeg.h"

#include <cstring>

namespace kvarn::ipm {

// ---- CIpmJpeg ----

HRESULT CIpmJpeg::initialize() {
    const HRESULT hr = startInitialize();
    if (hr < 0)
        return traceResult(hr);
    takeSourceSizes();
    closeDecoder();
    if (m_input.size() != kJpegPullBytes && !m_input.allocate(kJpegPullBytes)) {
        m_pSource->uninitialize();
        return traceResult(E_OUTOFMEMORY);
    }
    m_decoderOpen = true;
    if (!m_decoder.JpegDecodeOpen()) {
        closeDecoder();
        m_pSource->uninitialize();
        return traceResult(E_FAIL);
    }
    m_decodeStatus = JpegStep::kNeedData;
    m_aheadFailure = S_OK;
    registerDump(kDumpJpeg);
    return traceResult(hr);
}

HRESULT CIpmJpeg::uninitialize() {
    closeDecoder();
    return CIpmTransformStage::uninitialize();
}

HRESULT CIpmJpeg::getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) {
    traceCall("getLinesData");
    traceLinesArguments(nLine, pImageBuffer);
    DWORD delivered = 0;
    const HRESULT hr = nLine == 0 ? S_OK : decodeLines(nLine, pImageBuffer, delivered);
    *lpdwResult = static_cast<DWORD>(linesBytes(delivered, m_lineSize));
    appendDump(pImageBuffer, *lpdwResult);
    return traceResult(hr);
}

// Steps the decoder, pulling bytes whenever it needs them, until nLine lines are out.
HRESULT CIpmJpeg::decodeLines(DWORD nLine, BYTE* pImageBuffer, DWORD& delivered) {
    if (!m_pSource)
        return E_POINTER;
    if (!m_decoderOpen || m_decodeStatus == JpegStep::kFailed)
        return E_FAIL;
    DWORD budget = kJpegPullBytes;
    BYTE* out = pImageBuffer;
    for (;;) {
        if (m_decodeStatus == JpegStep::kNeedData) {
            HRESULT hr = m_aheadFailure;
            m_aheadFailure = S_OK;
            if (hr == S_OK)
                hr = pullBytes(budget);
            if (hr != S_OK) {
                // The stream has a hole now: what follows would decode as other lines.
                m_decodeStatus = JpegStep::kFailed;
                return hr;
            }
            pullAhead(budget);
        }
        m_decodeStatus = m_decoder.JpegDecodeStep(m_line, out, m_lineSize);
        if (m_decodeStatus == JpegStep::kNeedData)
            continue;
        if (m_decodeStatus != JpegStep::kLine)
            return E_FAIL;
        if (m_line.lineBytes > m_lineSize) {
            traceParam("decoded line of %d bytes refused: lines are %d bytes",
                       static_cast<int>(m_line.lineBytes), static_cast<int>(m_lineSize));
            m_decoder.JpegDecodeClose();
            m_decodeStatus = JpegStep::kFailed;
            return E_FAIL;
        }
        if (m_line.line != out)
            std::memcpy(out, m_line.line, m_line.lineBytes);
        if (++delivered == nLine)
            return S_OK;
        out += m_lineSize;
    }
}

// One pull of at most `budget` bytes into the decoder. The source's count is the budget of the
// next pull in the same call.
HRESULT CIpmJpeg::pullBytes(DWORD& budget) {
    DWORD count = budget;
    const HRESULT hr = m_pSource->getLinesData(0, m_input.data(), &count);
    if (hr != S_OK)
        return hr;
    if (static_cast<LONG>(count) <= 0 || count > budget)
        return E_FAIL;
    if (!m_decoder.JpegDecodeFeed(m_input.data(), count))
        return E_FAIL;
    budget = count;
    return S_OK;
}

void CIpmJpeg::pullAhead(DWORD& budget) {
    while (m_decoder.waitingBytes() < kJpegFeedAheadBytes && m_decoder.mayFeedAhead()) {
        const HRESULT hr = pullBytes(budget);
        if (hr != S_OK) {
            m_aheadFailure = hr;
            return;
        }
    }
}

HRESULT CIpmJpeg::setParameters() {
    traceCall("setParameters");
    return traceResult(S_OK);
}

void CIpmJpeg::closeDecoder() {
    if (m_decoderOpen)
        m_decoder.JpegDecodeClose();
    m_decoderOpen = false;
}

// ---- CIpmImageSourceJpeg ----

HRESULT CIpmImageSourceJpeg::initialize() {
    traceCall("initialize");
    closeFile();
    const HRESULT hr = probe();
    if (hr != S_OK)
        return traceResult(hr);
    if (!openFile())
        return traceResult(HFILE_ERROR);
    registerDump(kDumpImageSourceJpeg);
    return traceResult(S_OK);
}

// Decodes the file up to its first line with a decoder of its own, for the size.
HRESULT CIpmImageSourceJpeg::probe() {
    FILE* file = plat::fopen(m_filename, "rb");
    if (!file)
        return HFILE_ERROR;
    JpegDecoder decoder;
    HRESULT hr = decoder.JpegDecodeOpen() ? probeStream(file, decoder) : E_FAIL;
    if (!decoder.JpegDecodeClose())
        hr = E_FAIL;
    std::fclose(file);
    return hr;
}

HRESULT CIpmImageSourceJpeg::probeStream(FILE* file, JpegDecoder& decoder) {
    BYTE chunk[kJpegPullBytes];
    JpegLine line;
    for (;;) {
        const size_t got = std::fread(chunk, 1, sizeof chunk, file);
        if (got == 0 || !decoder.JpegDecodeFeed(chunk, got))
            return E_FAIL;
        const JpegStep step = decoder.JpegDecodeStep(line);
        if (step == JpegStep::kNeedData)
            continue;
        if (step != JpegStep::kLine && step != JpegStep::kFinished)
            return E_FAIL;
        m_width = static_cast<DWORD>(line.width);
        m_height = static_cast<DWORD>(line.height);
        m_lineSize = line.precision == 8 && line.components == 3 ? 3 * m_width : m_width;
        return S_OK;
    }
}

// Byte mode only: up to *lpdwResult bytes of the file (a count negative as signed reads none).
HRESULT CIpmImageSourceJpeg::getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) {
    traceCall("getLinesData");
    traceLinesArguments(nLine, pImageBuffer);
    traceParam("*lpdwResult = %d", static_cast<int>(*lpdwResult));
    HRESULT hr = S_OK;
    if (nLine != 0) {
        *lpdwResult = 0;
        hr = E_INVALIDARG;
    } else if (!m_file) {
        *lpdwResult = 0;
        hr = E_FAIL;
    } else {
        const LONG wanted = static_cast<LONG>(*lpdwResult);
        const size_t got =
            wanted > 0 ? std::fread(pImageBuffer, 1, static_cast<size_t>(wanted), m_file) : 0;
        *lpdwResult = static_cast<DWORD>(got);
    }
    traceParam("*lpdwResult = %d", static_cast<int>(*lpdwResult));
    appendDump(pImageBuffer, *lpdwResult);
    return traceResult(hr);
}

}  // namespace kvarn::ipm
