#include "ipm/filters/table_lookup.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kvarn::ipm {

template <int kBytesPerPixel>
HRESULT TableLookupCore<kBytesPerPixel>::initializeLookup() {
    traceCall("initialize");
    m_lookup = lookupKernel(simd::activeCpuLevel());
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
    const HRESULT hr = readLinesInPlace(nLine, pImageBuffer, lpdwResult);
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
    for (int32_t y = 0; y < count; ++y)
        m_lookup(lines + static_cast<size_t>(y) * m_lineSize, bytes, m_transTable);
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
