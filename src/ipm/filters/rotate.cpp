#include "ipm/filters/rotate.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace kvarn::ipm {

namespace {

constexpr int64_t kMaxLineBytes = 0x7FFFFFFF;

// Bytes of pixel data in a line of `width` pixels of the colour mode.
int64_t lineBytesOf(LONG colorMode, int64_t width) {
    switch (colorMode) {
        case 0:
            return (width - 1) / 8 + 1;
        case 5:
            return 3 * width;
        default:
            return width;
    }
}

bool growTo(GlobalBuffer& buffer, size_t bytes) {
    return buffer.size() >= bytes || buffer.allocate(bytes);
}

void reversePixels(const BYTE* from, BYTE* to, DWORD width, DWORD bytesPerPixel) {
    if (bytesPerPixel == 1) {
        std::reverse_copy(from, from + width, to);
        return;
    }
    for (DWORD x = 0; x < width; ++x)
        std::memcpy(to + size_t{x} * 3, from + size_t{width - 1 - x} * 3, 3);
}

}  // namespace

CIpmImageSourceRotate::~CIpmImageSourceRotate() {
    release();
}

HRESULT CIpmImageSourceRotate::setParameters(LONG colormode, LONG nWidth, LONG nHeight,
                                             LONG boundary, LONG headerbyte, LONG rotateangle,
                                             const char* lpszFileName) {
    traceCall("setParameters");
    traceParam("colormode = %d", static_cast<int>(colormode));
    traceParam("nWidth = %d", static_cast<int>(nWidth));
    traceParam("nHeight = %d", static_cast<int>(nHeight));
    traceParam("boundary = %d", static_cast<int>(boundary));
    traceParam("headerbyte = %d", static_cast<int>(headerbyte));
    traceParam("rotateangle = %d", static_cast<int>(rotateangle));
    m_usable = false;
    const HRESULT named = copyFileName("lpszFileName", lpszFileName, m_fileName);
    if (named != S_OK)
        return traceResult(named);
    const bool angleKnown =
        rotateangle == 0 || rotateangle == 90 || rotateangle == 180 || rotateangle == 270;
    const bool modeKnown = colormode == 0 || colormode == 2 || colormode == 5;
    if (!angleKnown || !modeKnown || nWidth < 1 || nHeight < 1 || boundary < 1 || headerbyte < 0)
        return traceResult(E_INVALIDARG);

    const int64_t bitsPerPixel = colormode == 0 ? 1 : colormode == 2 ? 8 : 24;
    const int64_t fileLineBytes =
        int64_t{boundary} *
        ((bitsPerPixel * nWidth + 8 * int64_t{boundary} - 1) / (8 * int64_t{boundary}));
    const bool turn = rotateangle == 90 || rotateangle == 270;
    const int64_t outputLineBytes = lineBytesOf(colormode, turn ? nHeight : nWidth);
    if (fileLineBytes > kMaxLineBytes || outputLineBytes > kMaxLineBytes)
        return traceResult(E_INVALIDARG);

    m_colorMode = colormode;
    m_rotateAngle = rotateangle;
    m_sourceWidth = static_cast<DWORD>(nWidth);
    m_sourceHeight = static_cast<DWORD>(nHeight);
    m_bytesPerPixel = colormode == 5 ? 3 : 1;
    m_sourceLineBytes = static_cast<DWORD>(lineBytesOf(colormode, nWidth));
    m_fileLineBytes = fileLineBytes;
    m_headerBytes = headerbyte;
    m_width = turn ? m_sourceHeight : m_sourceWidth;
    m_height = turn ? m_sourceWidth : m_sourceHeight;
    m_lineSize = static_cast<DWORD>(outputLineBytes);
    m_usable = true;
    return traceResult(S_OK);
}

HRESULT CIpmImageSourceRotate::initialize() {
    traceCall("initialize");
    release();
    if (!m_usable)
        return traceResult(E_FAIL);
    m_file = plat::fopen(m_fileName, "rb");
    if (!m_file)
        return traceResult(HFILE_ERROR);
    if (m_colorMode == 0 && !m_wholeImage.allocate(size_t{m_sourceHeight} * m_sourceLineBytes)) {
        release();
        return traceResult(E_OUTOFMEMORY);
    }
    m_turnColumns = m_bytesPerPixel == 1 ? chooseTurnGrayColumns() : chooseTurnColourColumns();
    m_delivered = 0;
    m_loadPending = true;
    registerDump(kDumpImageSourceRotate);
    return traceResult(S_OK);
}

HRESULT CIpmImageSourceRotate::uninitialize() {
    traceCall("uninitialize");
    release();
    return traceResult(S_OK);
}

void CIpmImageSourceRotate::release() {
    if (m_file)
        std::fclose(m_file);
    m_file = nullptr;
    m_wholeImage.release();
    m_block.release();
    m_strip.release();
    m_stripLines = 0;
}

HRESULT CIpmImageSourceRotate::getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) {
    traceCall("getLinesData");
    traceLinesArguments(nLine, pImageBuffer);
    HRESULT hr = S_OK;
    size_t delivered = 0;
    if (!m_file || nLine > m_height - m_delivered) {
        // Not initialized, or past the last output line: nothing is read or written.
        *lpdwResult = 0;
        hr = E_FAIL;
    } else if (m_colorMode == 0) {
        hr = bitonalLines(nLine, pImageBuffer);
        if (hr == S_OK) {
            delivered = linesBytes(nLine, m_lineSize);
            *lpdwResult = static_cast<DWORD>(delivered);
        }
    } else {
        // Also after a failed read: the count reports the lines, which hold zeros, and the dump
        // gets what the count reports.
        hr = pixelLines(nLine, pImageBuffer);
        *lpdwResult = static_cast<DWORD>(linesBytes(nLine, m_lineSize));
        delivered = *lpdwResult;
    }
    traceParam("*lpdwResult = %d", static_cast<int>(*lpdwResult));
    appendDump(pImageBuffer, delivered);
    return traceResult(hr);
}

// ---- Bitonal: the whole image in memory ----

HRESULT CIpmImageSourceRotate::bitonalLines(DWORD nLine, BYTE* pImageBuffer) {
    if (m_loadPending) {
        const HRESULT hr = loadWholeImage();
        if (hr != S_OK)
            return hr;
        m_loadPending = false;
    }
    if (m_rotateAngle == 0) {
        std::memcpy(pImageBuffer, m_wholeImage.data() + size_t{m_delivered} * m_sourceLineBytes,
                    linesBytes(nLine, m_lineSize));
    } else {
        for (DWORD k = 0; k < nLine; ++k)
            turnBitonalLine(m_delivered + k, pImageBuffer + linesBytes(k, m_lineSize));
    }
    m_delivered += nLine;
    return S_OK;
}

// Every row without its padding. The last row's padding need not be in the file.
HRESULT CIpmImageSourceRotate::loadWholeImage() {
    const size_t fileLine = static_cast<size_t>(m_fileLineBytes);
    const size_t sourceLine = m_sourceLineBytes;
    BYTE* image = m_wholeImage.data();
    if (fileLine == sourceLine) {
        size_t got = 0;
        const size_t bytes = size_t{m_sourceHeight} * sourceLine;
        return readAt(m_headerBytes, image, bytes, got) && got == bytes ? S_OK : HFILE_ERROR;
    }
    const DWORD rowsPerRead =
        static_cast<DWORD>(std::clamp<size_t>(kReadBudget / fileLine, 1, m_sourceHeight));
    if (!growTo(m_block, size_t{rowsPerRead} * fileLine))
        return E_OUTOFMEMORY;
    for (DWORD row = 0; row < m_sourceHeight; row += rowsPerRead) {
        const DWORD rows = std::min(rowsPerRead, m_sourceHeight - row);
        if (readRows(row, rows, m_block.data()) != S_OK)
            return HFILE_ERROR;
        for (DWORD i = 0; i < rows; ++i) {
            std::memcpy(image + size_t{row + i} * sourceLine, m_block.data() + size_t{i} * fileLine,
                        sourceLine);
        }
    }
    return S_OK;
}

// Output line `outputLine` built bit by bit: source pixel (row, column) is bit 7 - column % 8 of
// byte column / 8 of its row.
void CIpmImageSourceRotate::turnBitonalLine(DWORD outputLine, BYTE* out) const {
    std::memset(out, 0, m_lineSize);
    const BYTE* image = m_wholeImage.data();
    const size_t stride = m_sourceLineBytes;
    if (m_rotateAngle == 180) {
        const BYTE* row = image + size_t{m_sourceHeight - 1 - outputLine} * stride;
        for (DWORD x = 0; x < m_width; ++x) {
            const DWORD column = m_sourceWidth - 1 - x;
            if (row[column / 8] & (0x80u >> column % 8))
                out[x / 8] |= static_cast<BYTE>(0x80u >> x % 8);
        }
        return;
    }
    // 90 degrees: pixel x from row Hs - 1 - x of column d + k; 270: row x of column Ws - 1 - d - k.
    const DWORD column = m_rotateAngle == 90 ? outputLine : m_sourceWidth - 1 - outputLine;
    const BYTE* cell = image + column / 8;
    const unsigned mask = 0x80u >> column % 8;
    for (DWORD x = 0; x < m_width; ++x) {
        const DWORD row = m_rotateAngle == 90 ? m_sourceHeight - 1 - x : x;
        if (cell[size_t{row} * stride] & mask)
            out[x / 8] |= static_cast<BYTE>(0x80u >> x % 8);
    }
}

// ---- Gray and colour ----

HRESULT CIpmImageSourceRotate::pixelLines(DWORD nLine, BYTE* pImageBuffer) {
    const size_t outputBytes = linesBytes(nLine, m_lineSize);
    HRESULT hr = S_OK;
    if (nLine == 0)
        return S_OK;
    if (turned()) {
        hr = stripLines(nLine, pImageBuffer);
    } else {
        // 0 degrees: source rows d ... d + n - 1; 180: rows Hs - d - n ... Hs - d - 1, in file
        // order in the block, each turned end to end.
        const size_t fileLine = static_cast<size_t>(m_fileLineBytes);
        const bool direct = m_rotateAngle == 0 && fileLine == m_sourceLineBytes;
        const int64_t firstRow = m_rotateAngle == 0 ? int64_t{m_delivered}
                                                    : int64_t{m_sourceHeight} - m_delivered - nLine;
        if (!direct && !growTo(m_block, linesBytes(nLine - 1, static_cast<DWORD>(fileLine)) +
                                            m_sourceLineBytes)) {
            hr = E_OUTOFMEMORY;
        } else {
            BYTE* rows = direct ? pImageBuffer : m_block.data();
            hr = readRows(firstRow, nLine, rows);
            if (hr == S_OK && !direct) {
                for (DWORD k = 0; k < nLine; ++k) {
                    BYTE* out = pImageBuffer + linesBytes(k, m_lineSize);
                    if (m_rotateAngle == 0) {
                        std::memcpy(out, rows + size_t{k} * fileLine, m_sourceLineBytes);
                    } else {
                        reversePixels(rows + size_t{nLine - 1 - k} * fileLine, out, m_sourceWidth,
                                      m_bytesPerPixel);
                    }
                }
            }
        }
    }
    if (hr != S_OK) {
        std::memset(pImageBuffer, 0, outputBytes);  // no stale bytes behind a failure
        return hr;
    }
    m_delivered += nLine;
    return S_OK;
}

// `rows` file rows from `firstRow` into `into`, `fileLineBytes` apart; the last one needs only
// its pixel bytes.
HRESULT CIpmImageSourceRotate::readRows(int64_t firstRow, DWORD rows, BYTE* into) {
    const size_t bytes = static_cast<size_t>(m_fileLineBytes) * (rows - 1) + m_sourceLineBytes;
    size_t got = 0;
    if (!readAt(m_headerBytes + firstRow * m_fileLineBytes, into, bytes, got) || got < bytes)
        return HFILE_ERROR;
    return S_OK;
}

bool CIpmImageSourceRotate::readAt(int64_t offset, BYTE* into, size_t bytes, size_t& got) {
    got = 0;
    if (offset > LONG_MAX || std::fseek(m_file, static_cast<long>(offset), SEEK_SET) != 0)
        return false;
    got = std::fread(into, 1, bytes, m_file);
    return true;
}

// 90 and 270 degrees: lines come from the strip, built anew when a request leaves it.
HRESULT CIpmImageSourceRotate::stripLines(DWORD nLine, BYTE* pImageBuffer) {
    const bool inStrip =
        m_delivered >= m_stripFirst && m_delivered - m_stripFirst + nLine <= m_stripLines;
    if (!inStrip) {
        const DWORD budgetLines = static_cast<DWORD>(kStripBudget / std::max<DWORD>(m_lineSize, 1));
        const DWORD lines = std::min(std::max(nLine, budgetLines), m_height - m_delivered);
        const HRESULT hr = buildStrip(m_delivered, lines);
        if (hr != S_OK || nLine > m_stripLines) {
            m_stripLines = 0;  // read the file again at the next request
            return hr != S_OK ? hr : HFILE_ERROR;
        }
    }
    std::memcpy(pImageBuffer, m_strip.data() + linesBytes(m_delivered - m_stripFirst, m_lineSize),
                linesBytes(nLine, m_lineSize));
    return S_OK;
}

// Output lines firstLine ... firstLine + lines - 1, from one pass over the file in blocks of whole
// rows. Lines whose column the file does not hold completely are left out of the strip.
HRESULT CIpmImageSourceRotate::buildStrip(DWORD firstLine, DWORD lines) {
    m_stripFirst = firstLine;
    m_stripLines = 0;
    const size_t fileLine = static_cast<size_t>(m_fileLineBytes);
    const DWORD rowsPerRead =
        static_cast<DWORD>(std::clamp<size_t>(kReadBudget / fileLine, 1, m_sourceHeight));
    if (!growTo(m_strip, linesBytes(lines, m_lineSize)) ||
        !growTo(m_block, size_t{rowsPerRead} * fileLine)) {
        return E_OUTOFMEMORY;
    }
    // Columns of the strip: ascending from d at 90 degrees, descending from Ws - 1 - d at 270.
    const DWORD lowColumn = m_rotateAngle == 90 ? firstLine : m_sourceWidth - firstLine - lines;
    const DWORD highColumn = lowColumn + lines;
    DWORD presentColumns = highColumn;  // columns below this are in every row read so far
    if (m_headerBytes > LONG_MAX ||
        std::fseek(m_file, static_cast<long>(m_headerBytes), SEEK_SET) != 0) {
        return HFILE_ERROR;
    }
    for (DWORD row = 0; row < m_sourceHeight; row += rowsPerRead) {
        const DWORD rows = std::min(rowsPerRead, m_sourceHeight - row);
        const size_t wanted = size_t{rows} * fileLine;
        const size_t got = std::fread(m_block.data(), 1, wanted, m_file);
        if (got < wanted) {
            // A row cut short keeps the columns it holds whole; rows after it hold none.
            const size_t lastRowStart = size_t{rows - 1} * fileLine;
            const size_t held =
                got > lastRowStart ? std::min<size_t>(got - lastRowStart, m_sourceLineBytes) : 0;
            presentColumns =
                std::min<DWORD>(presentColumns, static_cast<DWORD>(held / m_bytesPerPixel));
            if (row + rows < m_sourceHeight || got < lastRowStart)
                presentColumns = 0;
        }
        if (presentColumns <= lowColumn)
            return HFILE_ERROR;
        turnRows(m_block.data(), row, rows, firstLine, lines);
    }
    // At 90 degrees the strip's first lines hold the lowest columns, at 270 the highest.
    if (m_rotateAngle == 90) {
        m_stripLines = std::min(lines, presentColumns - lowColumn);
    } else {
        m_stripLines = presentColumns >= highColumn ? lines : 0;
    }
    return m_stripLines > 0 ? S_OK : HFILE_ERROR;
}

// Writes the pixels of file rows firstRow ... firstRow + rowCount - 1 into the strip lines:
// output pixel x of a line comes from row Hs - 1 - x at 90 degrees and row x at 270.
void CIpmImageSourceRotate::turnRows(const BYTE* rows, DWORD firstRow, DWORD rowCount,
                                     DWORD firstLine, DWORD lines) {
    const size_t fileLine = static_cast<size_t>(m_fileLineBytes);
    const bool clockwise = m_rotateAngle == 90;
    const DWORD column = clockwise ? firstLine : m_sourceWidth - 1 - firstLine;
    const DWORD firstPixel = clockwise ? m_sourceHeight - 1 - firstRow : firstRow;
    m_turnColumns(rows, fileLine, rowCount, column, clockwise ? 1 : -1, lines,
                  m_strip.data() + size_t{firstPixel} * m_bytesPerPixel, m_lineSize,
                  clockwise ? -1 : 1);
}

}  // namespace kvarn::ipm
