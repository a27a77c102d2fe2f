#include "ipm/filters/void.h"

#include <algorithm>
#include <cstring>

namespace kvarn::ipm {

namespace {

const char* colorModeName(LONG mode) {
    switch (mode) {
        case CIpmVoid::kBitonal:
            return "Mono";
        case CIpmVoid::kGray:
            return "Gray";
        case CIpmVoid::kColor:
            return "FullColor";
        default:
            return "unKnown";
    }
}

// Sets (fill 0xFF) or clears the bits of `mask` in `byte`.
void blankBits(BYTE& byte, BYTE mask, BYTE fill) {
    byte = static_cast<BYTE>(fill ? byte | mask : byte & ~mask);
}

}  // namespace

HRESULT CIpmVoid::setParameters(LONG ColorMode, LONG dwTopVoidPixel, LONG dwBottomVoidPixel,
                                LONG dwLeftVoidPixel, LONG dwRightVoidPixel, BYTE reverse) {
    traceCall("setParameters");
    traceParam("ColorMode = %s", colorModeName(ColorMode));
    traceParam("dwTopVoidPixel = %d", static_cast<int>(dwTopVoidPixel));
    traceParam("dwBottomVoidPixel = %d", static_cast<int>(dwBottomVoidPixel));
    traceParam("dwLeftVoidPixel = %d", static_cast<int>(dwLeftVoidPixel));
    traceParam("dwRightVoidPixel = %d", static_cast<int>(dwRightVoidPixel));
    traceParam("reverse = %d", static_cast<int>(reverse));
    m_colorMode = ColorMode;
    m_top = std::max<LONG>(dwTopVoidPixel, 0);
    m_bottom = std::max<LONG>(dwBottomVoidPixel, 0);
    m_left = std::max<LONG>(dwLeftVoidPixel, 0);
    m_right = std::max<LONG>(dwRightVoidPixel, 0);
    m_reverse = reverse;
    return traceResult(S_OK);
}

HRESULT CIpmVoid::initialize() {
    traceCall("initialize");
    if (!m_pSource)
        return traceResult(E_POINTER);
    if (m_pSource->initialize() < 0)
        return traceResult(E_FAIL);
    m_width = m_pSource->getImageWidth();
    m_height = m_pSource->getImageHeight();
    m_lineSize = m_pSource->getLineBufferSize();
    if (m_width == 0 || m_height == 0 || m_lineSize == 0) {
        m_pSource->uninitialize();
        return traceResult(E_FAIL);
    }
    m_lineCounter = 0;
    workOutMargins();
    if (!marginsFitTheLine()) {
        traceParam("***** ERROR ***** margins wider than the line of %d bytes",
                   static_cast<int>(m_lineSize));
        m_pSource->uninitialize();
        return traceResult(E_INVALIDARG);
    }
    registerDump(kDumpVoid);
    return traceResult(S_OK);
}

void CIpmVoid::workOutMargins() {
    const int64_t left = m_left;
    const int64_t right = m_right;
    const int64_t width = m_width;
    const int64_t lineSize = m_lineSize;
    m_fill = 0xFF;
    m_leftMargin = {};
    m_rightMargin = {};
    switch (m_colorMode) {
        case kBitonal: {
            m_fill = m_reverse ? 0xFF : 0x00;
            const int64_t padding = (lineSize - (width + 7) / 8) * 8;
            int64_t r = right > 0 ? right + (8 - width % 8) % 8 + padding : padding;
            // A line buffer shorter than its pixels has no padding to blank.
            r = std::max<int64_t>(r, 0);
            m_leftMargin = {left / 8, static_cast<int>(left % 8)};
            m_rightMargin = {r / 8, static_cast<int>(r % 8)};
            break;
        }
        case kGray:
            m_leftMargin.bytes = left;
            m_rightMargin.bytes = std::max<int64_t>(right + lineSize - width, 0);
            break;
        case kColor:
            m_leftMargin.bytes = 3 * left;
            m_rightMargin.bytes = std::max<int64_t>(3 * right + lineSize - 3 * width, 0);
            break;
        default:
            break;
    }
}

bool CIpmVoid::marginsFitTheLine() const {
    const auto reach = [](const Margin& m) { return m.bytes + (m.bits > 0 ? 1 : 0); };
    return reach(m_leftMargin) <= m_lineSize && reach(m_rightMargin) <= m_lineSize;
}

HRESULT CIpmVoid::getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) {
    return traceResult(
        workLinesInPlace(nLine, pImageBuffer, lpdwResult, [&](HRESULT hr, DWORD sourceBytes) {
            // A failed or empty read passes the lines on as they are and does not move the
            // margins.
            if (hr != S_OK || static_cast<LONG>(sourceBytes) <= 0)
                return;
            for (DWORD i = 0; i < nLine; ++i)
                blankLine(pImageBuffer + linesBytes(i, m_lineSize));
            appendDump(pImageBuffer, linesBytes(nLine, m_lineSize));
        }));
}

void CIpmVoid::blankLine(BYTE* line) {
    const int64_t c = m_lineCounter++;
    if (c < m_top || int64_t{m_height} - c - 1 < m_bottom) {
        std::memset(line, m_fill, m_lineSize);
        return;
    }
    const auto leftBytes = static_cast<size_t>(m_leftMargin.bytes);
    std::memset(line, m_fill, leftBytes);
    if (m_leftMargin.bits > 0)
        blankBits(line[leftBytes], static_cast<BYTE>(0xFF00 >> m_leftMargin.bits), m_fill);
    const auto rightBytes = static_cast<size_t>(m_rightMargin.bytes);
    BYTE* rightStart = line + m_lineSize - rightBytes;
    std::memset(rightStart, m_fill, rightBytes);
    if (m_rightMargin.bits > 0)
        blankBits(rightStart[-1], static_cast<BYTE>((1u << m_rightMargin.bits) - 1), m_fill);
}

}  // namespace kvarn::ipm
