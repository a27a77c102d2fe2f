#include "ipm/filters/test_sources.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

namespace kvarn::ipm {

// ---- CIpmNull ----

HRESULT CIpmNull::initialize() {
    traceCall("initialize");
    return traceResult(initializeFromSource());
}

HRESULT CIpmNull::getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) {
    return traceResult(readLinesInPlace(nLine, pImageBuffer, lpdwResult));
}

// ---- CIpmFillSource ----

HRESULT CIpmFillSource::initialize() {
    traceCall("initialize");
    m_position = 0;
    return traceResult(S_OK);
}

HRESULT CIpmFillSource::uninitialize() {
    traceCall("uninitialize");
    return traceResult(S_OK);
}

HRESULT CIpmFillSource::getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) {
    traceCall("getLinesData");
    traceLinesArguments(nLine, pImageBuffer);
    const size_t bytes = linesBytes(nLine, m_lineSize);
    fill(pImageBuffer, bytes);
    *lpdwResult = static_cast<DWORD>(bytes);
    return traceResult(S_OK);
}

void CIpmFillSource::fill(BYTE* p, size_t bytes) {
    const size_t length = m_pattern.size();
    if (length == 0) {
        std::memset(p, 0, bytes);
        return;
    }
    const BYTE* pattern = m_pattern.data();
    if (length == 1) {
        std::memset(p, pattern[0], bytes);
        return;
    }
    // Pieces of at most the rest of the pattern, from the position where the last one ended.
    while (bytes > 0) {
        const size_t piece = std::min(bytes, length - static_cast<size_t>(m_position));
        std::memcpy(p, pattern + m_position, piece);
        p += piece;
        bytes -= piece;
        m_position += static_cast<LONG>(piece);
        if (static_cast<size_t>(m_position) == length)
            m_position = 0;
    }
}

HRESULT CIpmFillSource::setParameters(DWORD width, DWORD height, DWORD bpp, DWORD nImageData,
                                      const BYTE* pImageData) {
    traceCall("setParameters");
    traceParam("width = %d", static_cast<int>(width));
    traceParam("height = %d", static_cast<int>(height));
    traceParam("bpp = %d", static_cast<int>(bpp));
    traceParam("nImageData = %d", static_cast<int>(nImageData));
    traceParam("*pImageData = 0x%08x", traceAddress(pImageData));
    if (nImageData > 0 && !pImageData)
        return traceResult(E_POINTER);
    // The position walks the pattern as a signed 32-bit value, and the line size must fit the
    // 32 bits getLineBufferSize reports (cut, it would name a shorter line than width pixels).
    if (nImageData > static_cast<DWORD>(std::numeric_limits<LONG>::max()) ||
        uint64_t{width} * bpp > std::numeric_limits<DWORD>::max()) {
        return traceResult(E_INVALIDARG);
    }
    GlobalBuffer pattern;
    if (nImageData > 0) {
        if (!pattern.allocate(nImageData))
            return traceResult(E_OUTOFMEMORY);
        std::memcpy(pattern.data(), pImageData, nImageData);
    }
    m_pattern = std::move(pattern);
    m_width = width;
    m_height = height;
    m_bpp = bpp;
    m_lineSize = width * bpp;
    m_position = 0;
    return traceResult(S_OK);
}

// ---- CIpmBmpSourceC ----

namespace {

constexpr long kPixelDataOffset = 54;  // file header and information header, no palette
constexpr int kBitsPerPixel = 24;

uint16_t le16(const BYTE* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t le32(const BYTE* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void swapRedAndBlue(BYTE* line, DWORD width) {
    for (DWORD x = 0; x < width; ++x, line += 3)
        std::swap(line[0], line[2]);
}

}  // namespace

HRESULT CIpmBmpSourceC::initialize() {
    traceCall("initialize");
    closeFile();
    m_width = m_height = m_fileRowStride = m_lineSize = m_lineCounter = 0;
    const HRESULT hr = openAndCheck();
    if (hr != S_OK)
        closeFile();
    return traceResult(hr);
}

// Reads the two headers and accepts only what the reader handles: "BM", pixel data right after
// the headers, 24 bits, no compression, a positive size, every row present.
HRESULT CIpmBmpSourceC::openAndCheck() {
    if (!openFile())
        return HFILE_ERROR;
    if (std::fread(m_fileHeader, 1, kFileHeaderSize, m_file) != kFileHeaderSize ||
        std::fread(m_infoHeader, 1, kInfoHeaderSize, m_file) != kInfoHeaderSize) {
        return E_FAIL;
    }
    m_pixelDataStart = std::ftell(m_file);
    const int32_t width = static_cast<int32_t>(le32(m_infoHeader + 4));
    const int32_t height = static_cast<int32_t>(le32(m_infoHeader + 8));
    if (m_fileHeader[0] != 'B' || m_fileHeader[1] != 'M' ||
        le32(m_fileHeader + 10) != static_cast<uint32_t>(kPixelDataOffset) ||
        m_pixelDataStart != kPixelDataOffset || le16(m_infoHeader + 14) != kBitsPerPixel ||
        le32(m_infoHeader + 16) != 0 || width <= 0 || height <= 0) {
        return E_FAIL;
    }
    const uint64_t lineSize = 3ull * static_cast<uint32_t>(width);
    const uint64_t stride = (lineSize + 3) / 4 * 4;
    const uint64_t end = kPixelDataOffset + (static_cast<uint64_t>(height) - 1) * stride + lineSize;
    if (stride > std::numeric_limits<DWORD>::max() ||
        end > static_cast<uint64_t>(std::numeric_limits<long>::max()) ||
        std::fseek(m_file, 0, SEEK_END) != 0 || std::ftell(m_file) < static_cast<long>(end)) {
        return E_FAIL;
    }
    m_width = static_cast<DWORD>(width);
    m_height = static_cast<DWORD>(height);
    m_lineSize = static_cast<DWORD>(lineSize);
    m_fileRowStride = static_cast<DWORD>(stride);
    m_lineCounter = 0;
    return S_OK;
}

HRESULT CIpmBmpSourceC::getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) {
    traceCall("getLinesData");
    traceLinesArguments(nLine, pImageBuffer);
    for (DWORD i = 0; i < nLine; ++i)
        readLine(pImageBuffer + linesBytes(i, m_lineSize));
    *lpdwResult = static_cast<DWORD>(linesBytes(nLine, m_lineSize));
    return traceResult(S_OK);
}

// The file holds the bottom row first. Lines past the last row, or that the file no longer
// gives, are zero.
void CIpmBmpSourceC::readLine(BYTE* line) {
    if (m_lineSize == 0)
        return;  // not initialized
    size_t got = 0;
    if (m_file && m_lineCounter < m_height) {
        const long row = static_cast<long>(m_height - m_lineCounter - 1);
        if (std::fseek(m_file, m_pixelDataStart + row * static_cast<long>(m_fileRowStride),
                       SEEK_SET) == 0) {
            got = std::fread(line, 1, m_lineSize, m_file);
        }
    }
    ++m_lineCounter;
    std::memset(line + got, 0, m_lineSize - got);
    swapRedAndBlue(line, m_width);
}

}  // namespace kvarn::ipm
