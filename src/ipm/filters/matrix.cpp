#include "ipm/filters/matrix.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace kvarn::ipm {

namespace {

// 0 below 0, 255 from 65,536 on, else sum / 256.
template <class Sum>
BYTE clampSum(Sum sum) {
    return static_cast<BYTE>(std::clamp<Sum>(sum, 0, 65535) >> 8);
}

// True when no sum of coefficient x value (0 ... 255) can leave 32 bits.
bool fitsIn32Bits(const LONG* coefficients, size_t count, size_t channels) {
    for (size_t c = 0; c < channels; ++c) {
        int64_t reach = 0;
        for (size_t i = c; i < count; i += channels)
            reach += std::llabs(coefficients[i]) * 255;
        if (reach > INT32_MAX)
            return false;
    }
    return true;
}

}  // namespace

void matrixGrayRowPortable(const BYTE* above, const BYTE* centre, const BYTE* below, BYTE* out,
                           DWORD width, const int32_t k[9]) {
    for (DWORD x = 1; x + 1 < width; ++x) {
        const int32_t sum = k[0] * above[x - 1] + k[1] * above[x] + k[2] * above[x + 1] +
                            k[3] * centre[x - 1] + k[4] * centre[x] + k[5] * centre[x + 1] +
                            k[6] * below[x - 1] + k[7] * below[x] + k[8] * below[x + 1];
        out[x] = clampSum(sum);
    }
}

template <int MSIZE, int BPP>
HRESULT CIpmMatrix<MSIZE, BPP>::setParameters(const LONG* pCoefficients) {
    this->traceCall("setParameters");
    traceParam("*pCoefficients = 0x%08x", traceAddress(pCoefficients));
    if (!pCoefficients)
        return traceResult(E_POINTER);
    std::copy_n(pCoefficients, kCoefficients, m_coefficients);
    m_wideSums = !fitsIn32Bits(m_coefficients, kCoefficients, BPP);
    if constexpr (BPP == 1)
        std::copy_n(m_coefficients, 9, m_grayCoefficients);
    return traceResult(S_OK);
}

template <int MSIZE, int BPP>
HRESULT CIpmMatrix<MSIZE, BPP>::initialize() {
    const HRESULT hr = this->startInitialize();
    if (hr < 0)
        return traceResult(hr);
    m_nextLine = 0;
    // The cache of an earlier initialize holds rows of that source's size.
    m_cache.release();
    m_cacheRows = 0;
    this->m_width = this->m_pSource->getImageWidth();
    this->m_height = this->m_pSource->getImageHeight();
    m_sourceLineSize = this->m_pSource->getLineBufferSize();
    if (uint64_t{this->m_width} * BPP > m_sourceLineSize) {
        traceParam("***** ERROR ***** %d pixels do not fit lines of %d bytes",
                   static_cast<int>(this->m_width), static_cast<int>(m_sourceLineSize));
        this->m_width = this->m_height = this->m_lineSize = 0;
        this->m_pSource->uninitialize();
        return traceResult(E_INVALIDARG);
    }
    this->m_lineSize = BPP * this->m_width;
    m_grayKernel = chooseMatrixGrayRowKernel();
    this->registerDump(kDumpMatrix);
    return traceResult(hr);
}

template <int MSIZE, int BPP>
HRESULT CIpmMatrix<MSIZE, BPP>::uninitialize() {
    this->traceCall("uninitialize");
    if (!this->m_pSource)
        return traceResult(S_OK);
    m_cache.release();
    m_cacheRows = 0;
    const HRESULT hr = this->m_pSource->uninitialize();
    this->m_pSource = nullptr;
    return traceResult(hr);
}

// Grows the cache to `rows` rows; the first two (the lines before a request) move along.
template <int MSIZE, int BPP>
bool CIpmMatrix<MSIZE, BPP>::reserveRows(int64_t rows) {
    if (rows <= m_cacheRows)
        return true;
    GlobalBuffer grown;
    if (!grown.allocate(static_cast<size_t>(rows) * m_sourceLineSize))
        return false;
    if (m_cache)
        std::memcpy(grown.data(), m_cache.data(),
                    std::min(m_cache.size(), 2 * size_t{m_sourceLineSize}));
    m_cache = std::move(grown);
    m_cacheRows = rows;
    return true;
}

template <int MSIZE, int BPP>
HRESULT CIpmMatrix<MSIZE, BPP>::getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) {
    this->traceCall("getLinesData");
    traceLinesArguments(nLine, pImageBuffer);
    const int64_t height = this->m_height;
    const int64_t y0 = m_nextLine;
    const int64_t n = std::min<int64_t>(nLine, height - y0);
    if (n <= 0) {
        *lpdwResult = 0;
        return traceResult(E_INVALIDARG);
    }
    if (!this->m_pSource) {
        *lpdwResult = 0;
        return traceResult(E_POINTER);
    }
    // One line beyond the request is read ahead when there is one; line y0 itself was read
    // ahead by the request before.
    const int64_t end = y0 + n < height ? y0 + n + 1 : y0 + n;
    const int64_t first = y0 == 0 ? 0 : y0 + 1;
    const int64_t count = end - first;
    // Rows for lines y0 - 1 ... end - 1, and for the copy of the last line below it.
    const int64_t rowsNeeded = end - y0 + 1 + (end == height ? 1 : 0);
    if (!reserveRows(rowsNeeded)) {
        *lpdwResult = 0;
        return traceResult(E_OUTOFMEMORY);
    }
    HRESULT hr = S_OK;
    if (count > 0) {
        DWORD sourceBytes = 0;
        hr = this->m_pSource->getLinesData(static_cast<DWORD>(count), row(first - y0 + 1),
                                           &sourceBytes);
        if (hr != S_OK) {
            *lpdwResult = sourceBytes;
            return traceResult(hr);
        }
    }
    if (y0 == 0)
        std::memcpy(row(0), row(1), m_sourceLineSize);
    if (end == height)
        std::memcpy(row(height - y0 + 1), row(height - y0), m_sourceLineSize);
    for (int64_t i = 0; i < n; ++i)
        filterLine(static_cast<LONG>(y0 + i),
                   pImageBuffer + linesBytes(static_cast<DWORD>(i), this->m_lineSize));
    // Lines end - 2 and end - 1 are lines y0' - 1 and y0' of the next request.
    std::memmove(row(0), row(end - y0 - 1), m_sourceLineSize);
    std::memmove(row(1), row(end - y0), m_sourceLineSize);
    m_nextLine = y0 + n;
    const size_t bytes = linesBytes(static_cast<DWORD>(n), this->m_lineSize);
    this->appendDump(pImageBuffer, bytes);
    *lpdwResult = static_cast<DWORD>(bytes);
    return traceResult(hr);
}

template <int MSIZE, int BPP>
BYTE* CIpmMatrix<MSIZE, BPP>::lookupLine(LONG nSourceLine) {
    const int64_t r = int64_t{nSourceLine} - m_nextLine + 1;
    if (!m_cache || r < 0 || r >= m_cacheRows)
        return nullptr;
    return row(r);
}

template <int MSIZE, int BPP>
void CIpmMatrix<MSIZE, BPP>::filterLine(LONG nLine, BYTE* pOutputLine) {
    const BYTE* rows[3] = {lookupLine(nLine - 1), lookupLine(nLine), lookupLine(nLine + 1)};
    if (!rows[0] || !rows[1] || !rows[2] || !pOutputLine || this->m_width == 0)
        return;
    if (BPP == 1 && !m_wideSums && this->m_width >= 3) {
        m_grayKernel(rows[0], rows[1], rows[2], pOutputLine, this->m_width, m_grayCoefficients);
        filterPixels(rows, pOutputLine, 0, 1);
        filterPixels(rows, pOutputLine, this->m_width - 1, this->m_width);
        return;
    }
    filterPixels(rows, pOutputLine, 0, this->m_width);
}

// Pixels from ... to - 1, each neighbourhood on its own: the way for the edges, for colour and
// for coefficients whose sums need 64 bits.
template <int MSIZE, int BPP>
void CIpmMatrix<MSIZE, BPP>::filterPixels(const BYTE* rows[3], BYTE* out, DWORD from,
                                          DWORD to) const {
    for (DWORD x = from; x < to; ++x) {
        const DWORD columns[3] = {x == 0 ? 0 : x - 1, x, x + 1 < this->m_width ? x + 1 : x};
        for (int c = 0; c < BPP; ++c) {
            int64_t sum = 0;
            for (int r = 0; r < 3; ++r) {
                for (int k = 0; k < 3; ++k) {
                    sum += int64_t{m_coefficients[(3 * r + k) * BPP + c]} *
                           rows[r][columns[k] * BPP + static_cast<DWORD>(c)];
                }
            }
            out[x * BPP + static_cast<DWORD>(c)] = clampSum(sum);
        }
    }
}

template class CIpmMatrix<3, 1>;
template class CIpmMatrix<3, 3>;

}  // namespace kvarn::ipm
