#include "ipm/filters/lossless_jpeg.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace kvarn::ipm {

namespace {

// The error category of each value of the next 8 bits, and its code length; length 0 for the
// eight 1 bits that no code begins with.
struct CategoryCode {
    BYTE category;
    BYTE length;
};

constexpr std::array<CategoryCode, 256> makeCategoryTable() {
    std::array<CategoryCode, 256> table{};
    for (size_t v = 0; v < 256; ++v) {
        if (v < 0xC0) {  // 00, 01, 10
            table[v] = {static_cast<BYTE>(v >> 6), 2};
            continue;
        }
        int ones = 0;
        while (ones < 8 && (v << ones & 0x80) != 0)
            ++ones;
        // 110 is category 3, 1110 category 4 ... 11111110 category 8.
        table[v] = ones == 8
                       ? CategoryCode{0, 0}
                       : CategoryCode{static_cast<BYTE>(ones + 1), static_cast<BYTE>(ones + 1)};
    }
    return table;
}
constexpr std::array<CategoryCode, 256> kCategoryTable = makeCategoryTable();

// The median edge detector: the smaller neighbour above an edge rising to the upper left, the
// larger below one falling to it, else the plane through the three.
inline int predictMedian(int a, int b, int d) {
    if (d >= std::max(a, b))
        return std::min(a, b);
    if (d <= std::min(a, b))
        return std::max(a, b);
    return a + b - d;
}

}  // namespace

CIpmLossLessJpeg::~CIpmLossLessJpeg() {
    traceDestructorCall();
    traceReturn();
}

HRESULT CIpmLossLessJpeg::setImageSource(IIpmImageSource* pIIpmImageSource) {
    return storeSource(pIIpmImageSource);
}

HRESULT CIpmLossLessJpeg::setParameters(LONG chan, LONG bitsPerPixel) {
    traceCall("setParameters");
    traceParam("chan = %d", static_cast<int>(chan));
    traceParam("bitsPerPixel = %d", static_cast<int>(bitsPerPixel));
    m_chan = chan;
    m_bitsPerPixel = bitsPerPixel;
    return traceResult(S_OK);
}

HRESULT CIpmLossLessJpeg::initialize() {
    traceCall("initialize");
    m_ready = false;
    if (!m_pSource)
        return traceResult(E_POINTER);
    const HRESULT hr = m_pSource->initialize();
    if (hr < 0)
        return traceResult(hr);
    m_height = m_pSource->getImageHeight();
    m_width = m_pSource->getImageWidth();
    m_chunkSize = m_pSource->getLineBufferSize();
    if (!parametersFit()) {
        m_pSource->uninitialize();
        return traceResult(E_INVALIDARG);
    }
    m_lineSize = m_chan == 1 ? m_width : 3 * m_width;
    const size_t rowBytes = static_cast<size_t>(m_chan) * kRowSamples;
    // Buffers of an earlier initialize are replaced: a new chunk size never meets an old one.
    // A buffer that cannot be had answers E_OUTOFMEMORY, a failure, not the system's code 8
    // (ERROR_NOT_ENOUGH_MEMORY), which as a result code is a success and would let the chain go
    // on without buffers.
    if (!m_rows[0].allocate(rowBytes) || !m_rows[1].allocate(rowBytes) ||
        !m_chunk.allocate(m_chunkSize)) {
        m_pSource->uninitialize();
        return traceResult(E_OUTOFMEMORY);
    }
    resetStream();
    m_ready = true;
    registerDump(kDumpLossLessJpeg);
    return traceResult(hr);
}

bool CIpmLossLessJpeg::parametersFit() const {
    if (m_chan != 1 && m_chan != 3) {
        traceParam("***** ERROR ***** chan = %d: 1 or 3 samples a pixel", static_cast<int>(m_chan));
        return false;
    }
    if (m_bitsPerPixel == 1) {
        traceParam("***** ERROR ***** bitsPerPixel = 1: bitonal lines are not decoded");
        return false;
    }
    if (m_width > kRowSamples) {
        traceParam("***** ERROR ***** width = %d: above the %d samples of a row",
                   static_cast<int>(m_width), static_cast<int>(kRowSamples));
        return false;
    }
    return true;
}

void CIpmLossLessJpeg::resetStream() {
    m_available = m_readPosition = 0;
    m_streamEnded = false;
    m_sourceFailure = S_OK;
    m_bitBuffer = 0;
    m_bitCount = 0;
    m_lineBits = 0;
    m_currentRow = 0;
    m_rowInStrip = 0;
    m_lineCounter = 0;
    m_failed = false;
}

// The source, asked for one line, gives the next piece of the stream. A failure or an empty
// piece ends it.
bool CIpmLossLessJpeg::nextByte(BYTE& byte) {
    while (m_readPosition >= m_available) {
        if (m_streamEnded)
            return false;
        DWORD bytes = 0;
        const HRESULT hr = m_pSource->getLinesData(1, m_chunk.data(), &bytes);
        if (hr != S_OK || bytes == 0) {
            m_streamEnded = true;
            if (hr < 0)
                m_sourceFailure = hr;
            return false;
        }
        m_available = std::min(bytes, m_chunkSize);
        m_readPosition = 0;
    }
    byte = m_chunk.data()[m_readPosition++];
    return true;
}

// At least `count` bits (at most 25) in the buffer, byte by byte; false when the stream ends
// first (the bits it had stay).
bool CIpmLossLessJpeg::fillBits(DWORD count) {
    while (m_bitCount < count) {
        BYTE byte = 0;
        if (!nextByte(byte))
            return false;
        m_bitBuffer |= uint32_t{byte} << (24 - m_bitCount);
        m_bitCount += 8;
    }
    return true;
}

bool CIpmLossLessJpeg::skipBits(DWORD count) {
    while (count > 0) {
        const DWORD step = std::min<DWORD>(count, 16);
        if (!fillBits(step))
            return false;
        m_bitBuffer <<= step;
        m_bitCount -= step;
        m_lineBits += step;
        count -= step;
    }
    return true;
}

// A category code, then as many bits as the category: a leading 1 gives the value itself,
// a leading 0 the value less 2^n - 1.
bool CIpmLossLessJpeg::decodeSample(int32_t& error) {
    fillBits(8);  // near the end of the stream fewer may do
    const CategoryCode code = kCategoryTable[m_bitBuffer >> 24];
    if (code.length == 0 || code.length > m_bitCount)
        return false;
    m_bitBuffer <<= code.length;
    m_bitCount -= code.length;
    m_lineBits += code.length;
    const DWORD n = code.category;
    if (n == 0) {
        error = 0;
        return true;
    }
    if (!fillBits(n))
        return false;
    const auto v = static_cast<int32_t>(m_bitBuffer >> (32 - n));
    m_bitBuffer <<= n;
    m_bitCount -= n;
    m_lineBits += n;
    error = v >> (n - 1) ? v : v - ((1 << n) - 1);
    return true;
}

// False when the stream ends (or breaks) before the last sample of the line.
bool CIpmLossLessJpeg::decodeLine(BYTE* out) {
    BYTE* current = m_rows[m_currentRow].data();
    const BYTE* previous = m_rows[1 - m_currentRow].data();
    const bool firstOfStrip = m_rowInStrip == 0;
    const auto chan = static_cast<DWORD>(m_chan);
    m_lineBits = 0;
    if (!skipBits(16))
        return false;
    for (DWORD j = 0; j < m_width; ++j) {
        for (DWORD c = 0; c < chan; ++c) {
            int32_t error = 0;
            if (!decodeSample(error))
                return false;
            const DWORD at = j * chan + c;
            int predicted = 0;
            if (firstOfStrip) {
                predicted = j == 0 ? 128 : current[at - chan];
            } else {
                predicted =
                    j == 0 ? previous[at]
                           : predictMedian(current[at - chan], previous[at], previous[at - chan]);
            }
            const auto value = static_cast<BYTE>(predicted + error);
            current[at] = value;
            out[at] = static_cast<BYTE>(255 - value);
        }
    }
    // To the next 16 bits (16 more when there already), then 16 at a time to 128. A stream
    // that ends here has given every sample of the line.
    skipBits(m_lineBits % 16 == 0 ? 16 : 16 - m_lineBits % 16);
    do {
        if (!skipBits(16))
            break;
    } while (m_lineBits % 128 != 0);
    ++m_rowInStrip;
    m_currentRow = 1 - m_currentRow;
    return true;
}

HRESULT CIpmLossLessJpeg::getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) {
    traceCall("getLinesData");
    traceLinesArguments(nLine, pImageBuffer);
    if (!m_ready || !m_pSource || m_failed) {
        *lpdwResult = 0;
        return traceResult(m_failed && m_sourceFailure < 0 ? m_sourceFailure : E_FAIL);
    }
    size_t bytes = 0;
    for (DWORD i = 0; i < nLine && m_lineCounter < m_height; ++i) {
        if (m_lineCounter % kStripLines == 0) {
            // A new strip: prediction starts again, reading at a whole byte.
            m_rowInStrip = 0;
            m_bitBuffer <<= m_bitCount % 8;
            m_bitCount -= m_bitCount % 8;
        }
        if (!decodeLine(pImageBuffer + bytes)) {
            traceParam("***** ERROR ***** the stream ends or breaks in line %d",
                       static_cast<int>(m_lineCounter));
            m_failed = true;
            break;
        }
        ++m_lineCounter;
        bytes += m_lineSize;
    }
    appendDump(pImageBuffer, bytes);
    *lpdwResult = static_cast<DWORD>(bytes);
    if (!m_failed)
        return traceResult(S_OK);
    return traceResult(m_sourceFailure < 0 ? m_sourceFailure : E_FAIL);
}

// The source stays set; the row buffers go whatever the source answers.
HRESULT CIpmLossLessJpeg::uninitialize() {
    traceCall("uninitialize");
    m_ready = false;
    m_chunk.release();
    m_rows[0].release();
    m_rows[1].release();
    return traceResult(m_pSource ? m_pSource->uninitialize() : S_OK);
}

}  // namespace kvarn::ipm
