#include "ipm/filters/line_to_dot.h"

#include <algorithm>
#include <cstring>

namespace kvarn::ipm {

void planesToPixelsPortable(const BYTE* planes, BYTE* pixels, size_t width) {
    const BYTE* first = planes;
    const BYTE* second = planes + width;
    const BYTE* third = planes + 2 * width;
    for (size_t j = 0; j < width; ++j) {
        pixels[3 * j] = first[j];
        pixels[3 * j + 1] = second[j];
        pixels[3 * j + 2] = third[j];
    }
}

void pixelsToPlanesPortable(const BYTE* pixels, BYTE* planes, size_t width) {
    BYTE* first = planes;
    BYTE* second = planes + width;
    BYTE* third = planes + 2 * width;
    for (size_t j = 0; j < width; ++j) {
        first[j] = pixels[3 * j];
        second[j] = pixels[3 * j + 1];
        third[j] = pixels[3 * j + 2];
    }
}

template <class Interface, PlaneOrder kOrder>
uint32_t CIpmPlaneConversion<Interface, kOrder>::blockLines(uint64_t height, uint64_t lineSize) {
    const uint64_t size = std::max<uint64_t>(lineSize, 1);
    uint64_t lines = 0;
    if constexpr (kOrder == PlaneOrder::kToPixels) {
        lines = (height * lineSize > 2 * kBlockBudget ? kBlockBudget : kSmallBlockBudget) / size;
    } else {
        lines = height * lineSize > kBlockBudget ? kBlockBudget / size : height;
    }
    return static_cast<uint32_t>(std::max<uint64_t>(lines, 1));
}

template <class Interface, PlaneOrder kOrder>
HRESULT CIpmPlaneConversion<Interface, kOrder>::setParameters() {
    traceCall("setParameters");
    return traceResult(S_OK);
}

template <class Interface, PlaneOrder kOrder>
HRESULT CIpmPlaneConversion<Interface, kOrder>::initialize() {
    const HRESULT hr = startInitialize([this] {
        m_ready = false;
        m_block.release();
    });
    if (hr != S_OK)
        return traceResult(hr);
    takeSourceSizes();
    if (uint64_t{m_width} * 3 > m_lineSize) {
        KVARN_TRACE_REFUSAL("lines of %u bytes are shorter than three planes of %u",
                            static_cast<unsigned>(m_lineSize), static_cast<unsigned>(m_width));
        m_pSource->uninitialize();
        return traceResult(E_INVALIDARG);
    }
    m_blockLines = blockLines(m_height, m_lineSize);
    if (!m_block.allocate(static_cast<size_t>(bytesOf(m_blockLines, m_lineSize)))) {
        KVARN_TRACE_REFUSAL("no memory for %u lines", static_cast<unsigned>(m_blockLines));
        m_pSource->uninitialize();
        return traceResult(E_OUTOFMEMORY);
    }
    m_convertLine =
        kOrder == PlaneOrder::kToPixels ? selectPlanesToPixels() : selectPixelsToPlanes();
    m_linesRead = 0;
    m_readLine = 0;
    m_linesAvailable = 0;
    m_delivered = 0;
    m_ready = true;
    registerDump(kOrder == PlaneOrder::kToPixels ? kDumpLineToDot : kDumpDotToLine);
    return traceResult(S_OK);
}

template <class Interface, PlaneOrder kOrder>
HRESULT CIpmPlaneConversion<Interface, kOrder>::uninitialize() {
    m_block.release();
    m_ready = false;
    return Stage::uninitialize();
}

template <class Interface, PlaneOrder kOrder>
void CIpmPlaneConversion<Interface, kOrder>::convertLines(const BYTE* from, uint32_t count,
                                                          BYTE* to) const {
    const size_t lineSize = m_lineSize;
    const size_t sampleBytes = size_t{m_width} * 3;
    for (uint32_t i = 0; i < count; ++i, from += lineSize, to += lineSize) {
        m_convertLine(from, to, m_width);
        std::memcpy(to + sampleBytes, from + sampleBytes, lineSize - sampleBytes);
    }
}

template <class Interface, PlaneOrder kOrder>
HRESULT CIpmPlaneConversion<Interface, kOrder>::getLinesData(DWORD nLine, BYTE* pImageBuffer,
                                                             DWORD* lpdwResult) {
    traceCall("getLinesData");
    traceLinesArguments(nLine, pImageBuffer);
    HRESULT hr = S_OK;
    DWORD wanted = nLine;
    if (nLine > 0 && !m_ready) {
        KVARN_TRACE_REFUSAL("getLinesData before initialize");
        wanted = 0;
    } else if (nLine > m_height - m_delivered) {
        KVARN_TRACE_REFUSAL("%u lines asked for, %u left", static_cast<unsigned>(nLine),
                            static_cast<unsigned>(m_height - m_delivered));
        wanted = m_height - m_delivered;
    }
    BYTE* out = pImageBuffer;
    for (DWORD left = wanted; left > 0;) {
        if (m_linesAvailable == 0) {
            const DWORD lines = std::min<DWORD>(m_blockLines, m_height - m_linesRead);
            const HRESULT read = m_pSource->getLinesData(lines, m_block.data(), lpdwResult);
            if (read < 0) {
                hr = read;
                break;
            }
            hr = read;
            m_linesRead += lines;
            m_linesAvailable = lines;
            m_readLine = 0;
        }
        const uint32_t lines = std::min<uint32_t>(m_linesAvailable, left);
        convertLines(m_block.data() + bytesOf(m_readLine, m_lineSize), lines, out);
        m_delivered += lines;
        out += bytesOf(lines, m_lineSize);
        left -= lines;
        m_readLine += lines;
        m_linesAvailable -= lines;
    }
    if (hr >= 0 && wanted < nLine)
        hr = E_FAIL;
    *lpdwResult = reportedBytes(nLine, m_lineSize);
    appendDump(pImageBuffer, static_cast<size_t>(bytesOf(nLine, m_lineSize)));
    return traceResult(hr);
}

template class CIpmPlaneConversion<IIpmLineToDot, PlaneOrder::kToPixels>;
template class CIpmPlaneConversion<IIpmDotToLine, PlaneOrder::kToPlanes>;

}  // namespace kvarn::ipm
