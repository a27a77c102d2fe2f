#include "ipm/filters/table_lookup.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kvarn::ipm {

namespace {

// Eight lookups before their stores, so that the loads do not wait for the stores.
void mapGrayLine(BYTE* p, size_t bytes, const BYTE* table) {
    size_t x = 0;
    for (; x + 8 <= bytes; x += 8) {
        BYTE v[8];
        for (size_t k = 0; k < 8; ++k)
            v[k] = table[p[x + k]];
        std::memcpy(p + x, v, sizeof v);
    }
    for (; x < bytes; ++x)
        p[x] = table[p[x]];
}

// Byte c of every pixel goes through table c; a line cut inside a pixel keeps that order.
void mapColorLine(BYTE* p, size_t bytes, const BYTE* table) {
    const BYTE* red = table;
    const BYTE* green = table + 256;
    const BYTE* blue = table + 512;
    BYTE* const end = p + bytes;
    for (; end - p >= 3; p += 3) {
        p[0] = red[p[0]];
        p[1] = green[p[1]];
        p[2] = blue[p[2]];
    }
    if (p < end)
        p[0] = red[p[0]];
    if (p + 1 < end)
        p[1] = green[p[1]];
}

}  // namespace

template <int kBytesPerPixel>
HRESULT TableLookupCore<kBytesPerPixel>::initializeLookup() {
    traceCall("initialize");
    if (!m_pSource)
        return traceResult(E_POINTER);
    // The sizes are read and the dump registered whatever the source answers.
    const HRESULT hr = m_pSource->initialize();
    takeSourceSizes();
    registerDump(kDumpTableLookup);
    return traceResult(hr);
}

template <int kBytesPerPixel>
HRESULT TableLookupCore<kBytesPerPixel>::lookupLines(DWORD nLine, BYTE* pImageBuffer,
                                                     DWORD* lpdwResult) {
    traceCall("getLinesData");
    traceLinesArguments(nLine, pImageBuffer);
    if (!m_pSource) {
        *lpdwResult = static_cast<DWORD>(linesBytes(nLine, m_lineSize));
        return traceResult(E_POINTER);
    }
    const HRESULT hr = m_pSource->getLinesData(nLine, pImageBuffer, lpdwResult);
    // Any other answer, a success code other than S_OK included, passes the lines unmapped.
    if (hr == S_OK) {
        mapLines(pImageBuffer, nLine);
        appendDump(pImageBuffer, linesBytes(nLine, m_lineSize));
    }
    return traceResult(hr);
}

template <int kBytesPerPixel>
void TableLookupCore<kBytesPerPixel>::mapLines(BYTE* lines, DWORD nLine) const {
    const int32_t count = static_cast<int32_t>(nLine);
    const int32_t width = static_cast<int32_t>(m_width);
    if (count <= 0 || width <= 0)
        return;
    // A source that reports lines shorter than its pixels is mapped within each line only.
    const size_t bytes =
        std::min(static_cast<size_t>(width) * kBytesPerPixel, static_cast<size_t>(m_lineSize));
    for (int32_t y = 0; y < count; ++y) {
        BYTE* line = lines + static_cast<size_t>(y) * m_lineSize;
        if constexpr (kBytesPerPixel == 1) {
            mapGrayLine(line, bytes, m_transTable);
        } else {
            mapColorLine(line, bytes, m_transTable);
        }
    }
}

template <int kBytesPerPixel>
HRESULT TableLookupCore<kBytesPerPixel>::setTable(const BYTE* pTransTable) {
    traceCall("setParameters");
    traceParam("*pTransTable = 0x%08x", traceAddress(pTransTable));
    if (!pTransTable)
        return traceResult(E_POINTER);
    std::memcpy(m_transTable, pTransTable, kTableSize);
    return traceResult(S_OK);
}

template class TableLookupCore<3>;
template class TableLookupCore<1>;

}  // namespace kvarn::ipm
