#include "ipm/filters/line_gap.h"

#include <algorithm>
#include <cstring>

namespace kvarn::ipm {

namespace {

// Lines too short for their red-green-blue pixels would make the gap reach past the buffers.
bool colourLinesUsable(DWORD width, DWORD lineSize) {
    if (uint64_t{width} * 3 <= lineSize)
        return true;
    KVARN_TRACE_REFUSAL("lines of %u bytes are shorter than %u red-green-blue pixels",
                        static_cast<unsigned>(lineSize), static_cast<unsigned>(width));
    return false;
}

}  // namespace

void degapLinePortable(const BYTE* red, const BYTE* green, const BYTE* blue, BYTE* out,
                       size_t pixels) {
    for (size_t x = 0; x < pixels; ++x) {
        out[3 * x] = red[3 * x];
        out[3 * x + 1] = green[3 * x + 1];
        out[3 * x + 2] = blue[3 * x + 2];
    }
}

void mergeSamplesPortable(const BYTE* in, BYTE* out, size_t pixels, unsigned sample) {
    for (size_t x = 0; x < pixels; ++x)
        out[3 * x + sample] = in[3 * x + sample];
}

// ---- Both directions ----

HRESULT LineGapCore::storeGap(DWORD gap) {
    traceCall("setParameters");
    traceParam("Gap = %d", static_cast<int>(gap));
    m_gap = gap;
    return traceResult(S_OK);
}

HRESULT LineGapCore::startGapInitialize() {
    const HRESULT hr = startInitialize([this] { m_ready = false; });
    if (hr >= 0) {
        m_width = m_pSource->getImageWidth();
        m_sourceHeight = m_pSource->getImageHeight();
        m_lineSize = m_pSource->getLineBufferSize();
    }
    return hr;
}

// ---- CIpmLineGap ----

void DegapCore::releaseGapBuffers() {
    m_work.release();
    m_ready = false;
}

HRESULT DegapCore::refuse(HRESULT hr) {
    releaseGapBuffers();
    m_pSource->uninitialize();
    return hr;
}

HRESULT DegapCore::initializeGap() {
    const HRESULT hr = startGapInitialize();
    if (hr < 0)
        return traceResult(hr);
    if (m_gap >= m_sourceHeight) {
        KVARN_TRACE_REFUSAL("Gap = %u leaves no line of %u", static_cast<unsigned>(m_gap),
                            static_cast<unsigned>(m_sourceHeight));
        return traceResult(refuse(E_INVALIDARG));
    }
    if (!colourLinesUsable(m_width, m_lineSize))
        return traceResult(refuse(E_INVALIDARG));
    m_height = m_sourceHeight - m_gap;

    // The gap lines and about a tenth of the image (at least 10 lines) behind them, the part
    // behind the gap within the byte budget and at least one line.
    uint64_t lines = std::max<uint64_t>(uint64_t{m_gap} + m_height / 10 + 1, uint64_t{m_gap} + 10);
    if (bytesOf(lines, m_lineSize) > kBlockBudget)
        lines = m_gap + std::max<uint64_t>(kBlockBudget / std::max<DWORD>(m_lineSize, 1), 1);
    m_bufferLines = static_cast<uint32_t>(lines);
    if (!m_work.allocate(static_cast<size_t>(bytesOf(lines, m_lineSize)))) {
        KVARN_TRACE_REFUSAL("no memory for %u lines", static_cast<unsigned>(lines));
        return traceResult(refuse(E_OUTOFMEMORY));
    }
    m_degapLine = selectDegapLine();
    m_firstFill = true;
    m_blocks.restart();
    m_ready = true;
    registerDump(kDumpLineGap);
    return traceResult(hr);
}

HRESULT DegapCore::fillBlock(uint32_t& available) {
    // The first block fills the buffer; later ones go behind the G lines carried over.
    const uint32_t at = m_firstFill ? 0 : m_gap;
    const DWORD lines = static_cast<DWORD>(
        std::min<uint64_t>(m_bufferLines - at, m_sourceHeight - m_blocks.linesRead()));
    const HRESULT hr = m_blocks.readLines(
        *m_pSource, lines, m_work.data() + static_cast<size_t>(bytesOf(at, m_lineSize)));
    if (hr < 0)
        return hr;
    available = m_firstFill ? lines - m_gap : lines;
    m_firstFill = false;
    return hr;
}

void DegapCore::degapLines(uint32_t first, uint32_t count, BYTE* out) const {
    const size_t lineSize = m_lineSize;
    const size_t pixelBytes = size_t{m_width} * 3;
    for (uint32_t i = 0; i < count; ++i, out += lineSize) {
        const BYTE* red = m_work.data() + (size_t{first} + i) * lineSize;
        m_degapLine(red, red + size_t{m_gap / 2} * lineSize, red + size_t{m_gap} * lineSize, out,
                    m_width);
        std::memcpy(out + pixelBytes, red + pixelBytes, lineSize - pixelBytes);
    }
}

void DegapCore::carryTail() {
    // The G lines behind the last output line are the first ones the next block needs.
    std::memmove(m_work.data(), m_work.data() + bytesOf(m_bufferLines - m_gap, m_lineSize),
                 static_cast<size_t>(bytesOf(m_gap, m_lineSize)));
}

HRESULT DegapCore::gapLines(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) {
    traceCall("getLinesData");
    traceLinesArguments(nLine, pImageBuffer);
    const DWORD granted = m_blocks.linesGranted(nLine, m_ready, m_height);
    const HRESULT read = m_blocks.deliver(
        granted, pImageBuffer, m_lineSize,
        [this](uint32_t& available) { return fillBlock(available); },
        [this](uint32_t first, uint32_t count, BYTE* out) { degapLines(first, count, out); },
        [this] { carryTail(); });
    const HRESULT hr = grantedResult(read, granted, nLine);
    *lpdwResult = reportedBytes(nLine, m_lineSize);
    appendDump(pImageBuffer, static_cast<size_t>(bytesOf(nLine, m_lineSize)));
    return traceResult(hr);
}

// ---- CIpmLineGapMake ----

void SpreadGapCore::releaseGapBuffers() {
    m_input.release();
    m_output.release();
    m_carry.release();
    m_ready = false;
}

HRESULT SpreadGapCore::refuse(HRESULT hr) {
    releaseGapBuffers();
    m_pSource->uninitialize();
    return hr;
}

HRESULT SpreadGapCore::initializeGap() {
    const HRESULT hr = startGapInitialize();
    if (hr < 0)
        return traceResult(hr);
    if (!colourLinesUsable(m_width, m_lineSize))
        return traceResult(refuse(E_INVALIDARG));
    if (uint64_t{m_sourceHeight} + m_gap > 0xFFFFFFFFu) {
        KVARN_TRACE_REFUSAL("Gap = %u makes more lines than a count holds",
                            static_cast<unsigned>(m_gap));
        return traceResult(refuse(E_INVALIDARG));
    }
    m_height = m_sourceHeight + m_gap;

    // The whole image when it fits the byte budget, otherwise as many lines as fit (at least 1).
    uint64_t lines = std::max<DWORD>(m_sourceHeight, 1);
    if (bytesOf(lines, m_lineSize) > kBlockBudget)
        lines = std::max<uint64_t>(kBlockBudget / std::max<DWORD>(m_lineSize, 1), 1);
    m_blockLines = static_cast<uint32_t>(lines);
    // The carry buffer is made here too, so that running short of memory is told here.
    if (!m_input.allocate(static_cast<size_t>(bytesOf(lines, m_lineSize))) ||
        !m_output.allocate(static_cast<size_t>(bytesOf(lines + m_gap, m_lineSize))) ||
        !m_carry.allocate(static_cast<size_t>(bytesOf(m_gap, m_lineSize)))) {
        KVARN_TRACE_REFUSAL("no memory for %u lines", static_cast<unsigned>(lines));
        return traceResult(refuse(E_OUTOFMEMORY));
    }
    m_mergeSamples = selectMergeSamples();
    m_linesRead = 0;
    m_readLine = 0;
    m_linesAvailable = 0;
    m_ready = true;
    registerDump(kDumpLineGapMake);
    return traceResult(hr);
}

void SpreadGapCore::spreadBlock(uint32_t lines) {
    const size_t lineSize = m_lineSize;
    const size_t carryBytes = bytesOf(m_gap, lineSize);
    // The G lines carried from the last block already hold the green and blue samples of the
    // block's first lines.
    std::memcpy(m_output.data(), m_carry.data(), carryBytes);
    const size_t pixelBytes = size_t{m_width} * 3;
    for (uint32_t i = 0; i < lines; ++i) {
        const BYTE* in = m_input.data() + i * lineSize;
        BYTE* out = m_output.data() + i * lineSize;
        m_mergeSamples(in, out, m_width, 0);
        m_mergeSamples(in, out + size_t{m_gap / 2} * lineSize, m_width, 1);
        m_mergeSamples(in, out + size_t{m_gap} * lineSize, m_width, 2);
        std::memcpy(out + pixelBytes, in + pixelBytes, lineSize - pixelBytes);
    }
    std::memcpy(m_carry.data(), m_output.data() + lines * lineSize, carryBytes);
}

void SpreadGapCore::clearUnsampledTail() {
    // After the last line the carried lines have no red samples, and their green ones stop
    // ⌊G/2⌋ lines in.
    for (DWORD i = 0; i < m_gap; ++i) {
        BYTE* line = m_carry.data() + size_t{i} * m_lineSize;
        for (size_t p = 0; p < size_t{m_width} * 3; p += 3) {
            line[p] = 0;
            if (i >= m_gap / 2)
                line[p + 1] = 0;
        }
    }
}

HRESULT SpreadGapCore::gapLines(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) {
    traceCall("getLinesData");
    traceLinesArguments(nLine, pImageBuffer);
    HRESULT hr = S_OK;
    BYTE* out = pImageBuffer;
    if (nLine > 0 && !m_ready) {
        KVARN_TRACE_REFUSAL("getLinesData before initialize");
        hr = E_FAIL;
    }
    for (DWORD left = hr == S_OK ? nLine : 0; left > 0;) {
        if (m_linesAvailable == 0) {
            if (m_linesRead < m_sourceHeight) {
                const DWORD lines = std::min<DWORD>(m_blockLines, m_sourceHeight - m_linesRead);
                DWORD bytes = 0;
                const HRESULT read = m_pSource->getLinesData(lines, m_input.data(), &bytes);
                if (read < 0) {
                    hr = read;
                    break;
                }
                hr = read;
                spreadBlock(lines);
                m_linesRead += lines;
                m_linesAvailable = lines;
                if (m_linesRead == m_sourceHeight)
                    clearUnsampledTail();
            } else if (m_gap > 0) {
                // The source is used up: the carried lines, again and again.
                std::memcpy(m_output.data(), m_carry.data(),
                            static_cast<size_t>(bytesOf(m_gap, m_lineSize)));
                m_linesAvailable = m_gap;
            } else {
                KVARN_TRACE_REFUSAL("%u lines asked for past the last line",
                                    static_cast<unsigned>(left));
                hr = E_FAIL;
                break;
            }
            m_readLine = 0;
        }
        const uint32_t lines = std::min<uint32_t>(m_linesAvailable, left);
        std::memcpy(out, m_output.data() + bytesOf(m_readLine, m_lineSize),
                    static_cast<size_t>(bytesOf(lines, m_lineSize)));
        out += bytesOf(lines, m_lineSize);
        left -= lines;
        m_readLine += lines;
        m_linesAvailable -= lines;
    }
    *lpdwResult = reportedBytes(nLine, m_lineSize);
    appendDump(pImageBuffer, static_cast<size_t>(bytesOf(nLine, m_lineSize)));
    return traceResult(hr);
}

}  // namespace kvarn::ipm
