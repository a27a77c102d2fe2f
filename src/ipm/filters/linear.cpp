#include "ipm/filters/linear.h"

#include <algorithm>
#include <cstring>

#include "ipm/filters/scaler_core.h"
#include "ipm/simd/cpu.h"

namespace kvarn::ipm {

namespace {

int bitOf(const BYTE* line, uint64_t x) {
    return line[x / 8] >> (7 - x % 8) & 1;
}

void setBit(BYTE* line, uint64_t x, int value) {
    const BYTE mask = static_cast<BYTE>(0x80u >> (x % 8));
    line[x / 8] = static_cast<BYTE>(value ? line[x / 8] | mask : line[x / 8] & ~mask);
}

// Bitonal enlargement by run replication with 16-bit counters: each source pixel starts a run
// that repeats the pixel before it until the accumulator meets the threshold. The step is s - 2,
// so a line is stretched a little more than d / s. The walk runs until all d pixels are written;
// a source pixel past the line's last stands for the last one.
void replicateBits(const BYTE* src, BYTE* dst, uint32_t s, uint32_t d) {
    const uint16_t step = static_cast<uint16_t>(s > 2 ? s - 2 : s);
    uint16_t threshold = 0;
    uint64_t written = 0;
    for (uint64_t j = 0; written < d; ++j) {
        const int pixel = bitOf(src, std::min<uint64_t>(j, s - 1));
        const int before = bitOf(src, j == 0 ? 0 : std::min<uint64_t>(j - 1, s - 1));
        uint16_t a = 0;
        do {
            setBit(dst, written++, a == threshold ? pixel : before);
            a = static_cast<uint16_t>(a + step);
        } while (a <= threshold && written < d);
        threshold = static_cast<uint16_t>(threshold + d - a);
    }
}

}  // namespace

// ---- CIpmLinear ----

template <class Interface, LinearFormat kFormat>
uint64_t CIpmLinear<Interface, kFormat>::pixelBytes(uint64_t width) {
    if constexpr (kFormat == LinearFormat::kMono)
        return width == 0 ? 0 : (width - 1) / 8 + 1;
    return width * kBytesPerPixel;
}

template <class Interface, LinearFormat kFormat>
HRESULT CIpmLinear<Interface, kFormat>::setParameters(DWORD TwainPixelX, DWORD TwainPixelY,
                                                      DWORD TwainRowBytes) {
    return this->storeTargetSizes(TwainPixelX, TwainPixelY, TwainRowBytes);
}

template <class Interface, LinearFormat kFormat>
void CIpmLinear<Interface, kFormat>::releaseBuffers() {
    m_ready = false;
    m_block.release();
    m_previous.release();
    m_temporary.release();
    m_plan.release();
}

template <class Interface, LinearFormat kFormat>
HRESULT CIpmLinear<Interface, kFormat>::refuse(HRESULT hr) {
    releaseBuffers();
    this->m_pSource->uninitialize();
    return hr;
}

template <class Interface, LinearFormat kFormat>
HRESULT CIpmLinear<Interface, kFormat>::initialize() {
    const HRESULT hr = this->startInitialize([this] { releaseBuffers(); });
    if (hr < 0)
        return traceResult(hr);
    m_sourceWidth = this->m_pSource->getImageWidth();
    m_sourceHeight = this->m_pSource->getImageHeight();
    m_sourceLineSize = this->m_pSource->getLineBufferSize();
    if (!scaleSizesUsable(m_sourceWidth, m_sourceHeight, m_sourceLineSize,
                          pixelBytes(m_sourceWidth), this->m_width, this->m_height,
                          this->m_lineSize, pixelBytes(this->m_width)))
        return traceResult(refuse(E_INVALIDARG));

    m_blockLines = m_sourceHeight / 10 + 1;
    const size_t lineBytes = std::max<size_t>(m_sourceLineSize, this->m_lineSize);
    const size_t samples = size_t{this->m_width} * kBytesPerPixel;
    const bool columns = kFormat != LinearFormat::kMono;
    if (!m_block.allocate(lineBytes * m_blockLines) || !m_previous.allocate(this->m_lineSize) ||
        !m_temporary.allocate(m_sourceLineSize) ||
        (columns && !m_plan.allocate(static_cast<uint32_t>(samples)))) {
        KVARN_TRACE_REFUSAL("no memory for the work buffers");
        return traceResult(refuse(E_OUTOFMEMORY));
    }
    if constexpr (kFormat != LinearFormat::kMono) {
        // k = floor(j s / d) and f = j s mod d, walked as the accumulator f += s, f >= d.
        const uint64_t s = m_sourceWidth, d = this->m_width;
        uint64_t f = 0, k = 0;
        for (uint64_t j = 0; j < d; ++j) {
            for (uint32_t c = 0; c < kBytesPerPixel; ++c) {
                const size_t i = static_cast<size_t>(j * kBytesPerPixel + c);
                m_plan.first[i] = static_cast<uint32_t>(k * kBytesPerPixel + c);
                m_plan.second[i] =
                    static_cast<uint32_t>(std::min(k + 1, s - 1) * kBytesPerPixel + c);
                m_plan.weight[i] = static_cast<uint32_t>(f);
            }
            f += s;
            k += f / d;
            f %= d;
        }
        m_plan.sourceSamples = static_cast<uint32_t>(s * kBytesPerPixel);
        m_plan.divisor = this->m_width;
        m_kernels = linearKernels(simd::activeCpuLevel());
        if (!m_kernels.prepare(m_plan)) {
            KVARN_TRACE_REFUSAL("no memory for the work buffers");
            return traceResult(refuse(E_OUTOFMEMORY));
        }
    }
    m_blockStart = -int64_t{m_blockLines};
    m_currentLine = 0;
    m_previousPosition = 0;
    m_outputCounter = 0;
    m_ready = true;
    this->registerDump(kDumpLinear);
    return traceResult(S_OK);
}

template <class Interface, LinearFormat kFormat>
HRESULT CIpmLinear<Interface, kFormat>::uninitialize() {
    releaseBuffers();
    return Stage::uninitialize();
}

template <class Interface, LinearFormat kFormat>
HRESULT CIpmLinear<Interface, kFormat>::readBlock(DWORD* lpdwResult) {
    this->traceCall("readBlock");
    if (!m_ready || !this->m_pSource) {
        KVARN_TRACE_REFUSAL("readBlock before initialize");
        return traceResult(E_FAIL);
    }
    if (m_blockStart + m_blockLines >= int64_t{m_sourceHeight}) {
        KVARN_TRACE_REFUSAL("readBlock past the last line");
        return traceResult(E_FAIL);
    }
    m_blockStart += m_blockLines;
    if (m_blockStart + m_blockLines > int64_t{m_sourceHeight})
        m_blockLines = static_cast<uint32_t>(std::max<int64_t>(m_sourceHeight - m_blockStart, 0));
    DWORD ignored = 0;
    HRESULT hr = this->m_pSource->getLinesData(m_blockLines, m_block.data(),
                                               lpdwResult ? lpdwResult : &ignored);
    return traceResult(hr);
}

template <class Interface, LinearFormat kFormat>
void CIpmLinear<Interface, kFormat>::scaleLine(const BYTE* pSource, BYTE* pDestination,
                                               DWORD sourceWidth, DWORD targetWidth) {
    this->traceCall("scaleLine");
    if (sourceWidth == 0 || targetWidth == 0) {
        traceReturn();
        return;
    }
    if constexpr (kFormat == LinearFormat::kMono) {
        if (sourceWidth > targetWidth) {
            // A reduction cuts the line to the target width.
            std::memmove(pDestination, pSource, static_cast<size_t>(pixelBytes(targetWidth)));
        } else {
            replicateBits(pSource, pDestination, sourceWidth, targetWidth);
        }
    } else if (sourceWidth == m_sourceWidth && targetWidth == this->m_width && m_plan.first) {
        m_kernels.scaleSamples(m_plan, pSource, pDestination);
    } else {
        const uint64_t s = sourceWidth, d = targetWidth;
        uint64_t f = 0, k = 0;
        for (uint64_t j = 0; j < d; ++j) {
            const uint64_t next = std::min(k + 1, s - 1);
            for (uint32_t c = 0; c < kBytesPerPixel; ++c) {
                const uint64_t a = pSource[k * kBytesPerPixel + c];
                const uint64_t b = pSource[next * kBytesPerPixel + c];
                pDestination[j * kBytesPerPixel + c] = static_cast<BYTE>(((d - f) * a + f * b) / d);
            }
            f += s;
            k += f / d;
            f %= d;
        }
    }
    traceReturn();
}

template <class Interface, LinearFormat kFormat>
void CIpmLinear<Interface, kFormat>::interpolateLines(const BYTE* pPrevious, const BYTE* pCurrent,
                                                      BYTE* pOutput, DWORD previousPosition,
                                                      DWORD currentPosition, DWORD outputPosition) {
    this->traceCall("interpolateLines");
    const DWORD a = previousPosition, b = currentPosition, o = outputPosition;
    if constexpr (kFormat == LinearFormat::kMono) {
        // The nearer line; a tie takes the current one.
        std::memcpy(pOutput, o - a < b - o ? pPrevious : pCurrent,
                    static_cast<size_t>(pixelBytes(this->m_width)));
    } else if (a == b) {
        std::memcpy(pOutput, pCurrent, size_t{this->m_width} * kBytesPerPixel);
    } else {
        m_kernels.blendLines(pPrevious, pCurrent, pOutput, size_t{this->m_width} * kBytesPerPixel,
                             o - a, b - o);
    }
    traceReturn();
}

template <class Interface, LinearFormat kFormat>
void CIpmLinear<Interface, kFormat>::scaleBlock() {
    const size_t in = m_sourceLineSize, out = this->m_lineSize;
    BYTE* block = m_block.data();
    if (m_sourceWidth == this->m_width) {
        // Same width: only the stride changes (nothing when it does not).
        if (in == out)
            return;
        const size_t bytes = std::min(in, out);
        for (uint32_t n = 0; n < m_blockLines; ++n) {
            const uint32_t k = out > in ? m_blockLines - 1 - n : n;
            std::memmove(block + k * out, block + k * in, bytes);
        }
        return;
    }
    // Each line goes through the temporary line, so that it may land on itself; lines move
    // first to last when they close up, last to first when they spread out.
    for (uint32_t n = 0; n < m_blockLines; ++n) {
        const uint32_t k = out > in ? m_blockLines - 1 - n : n;
        std::memcpy(m_temporary.data(), block + k * in, in);
        if constexpr (kFormat == LinearFormat::kMono) {
            // Replication writes only the pixels' own bits: the rest of the last byte is 0.
            if (m_sourceWidth < this->m_width)
                block[k * out + pixelBytes(this->m_width) - 1] = 0;
        }
        scaleLine(m_temporary.data(), block + k * out, m_sourceWidth, this->m_width);
    }
}

template <class Interface, LinearFormat kFormat>
DWORD CIpmLinear<Interface, kFormat>::position(uint64_t sourceLine) const {
    const double p = static_cast<double>(sourceLine) * static_cast<double>(this->m_height) * 100.0 /
                     static_cast<double>(m_sourceHeight);
    return static_cast<DWORD>(static_cast<uint64_t>(p));
}

template <class Interface, LinearFormat kFormat>
HRESULT CIpmLinear<Interface, kFormat>::makeLine(DWORD outputPosition, BYTE* out,
                                                 DWORD* lpdwResult) {
    for (;;) {
        const int64_t current = static_cast<int64_t>(m_currentLine);
        if (m_blockStart + m_blockLines - 1 < current && m_currentLine < m_sourceHeight) {
            const HRESULT hr = readBlock(lpdwResult);
            if (hr < 0)
                return hr;
            scaleBlock();
        }
        const uint64_t row =
            std::min<uint64_t>(static_cast<uint64_t>(current - m_blockStart), m_blockLines - 1);
        const BYTE* line = m_block.data() + row * this->m_lineSize;
        const DWORD p = position(m_currentLine);
        if (p == outputPosition) {
            std::memcpy(out, line, this->m_lineSize);
            return S_OK;
        }
        if (p > outputPosition) {
            interpolateLines(m_previous.data(), line, out, m_previousPosition, p, outputPosition);
            return S_OK;
        }
        std::memcpy(m_previous.data(), line, this->m_lineSize);
        m_previousPosition = p;
        ++m_currentLine;
    }
}

template <class Interface, LinearFormat kFormat>
HRESULT CIpmLinear<Interface, kFormat>::getLinesData(DWORD nLine, BYTE* pImageBuffer,
                                                     DWORD* lpdwResult) {
    this->traceCall("getLinesData");
    traceLinesArguments(nLine, pImageBuffer);
    HRESULT hr = S_OK;
    if (nLine > 0 && !m_ready) {
        KVARN_TRACE_REFUSAL("getLinesData before initialize");
        hr = E_FAIL;
    }
    for (DWORD i = 0; hr == S_OK && i < nLine; ++i) {
        const DWORD o = 100 * (m_outputCounter + i);
        hr = makeLine(o, pImageBuffer + size_t{i} * this->m_lineSize, lpdwResult);
        if (hr >= 0)
            hr = S_OK;
    }
    *lpdwResult = reportedBytes(nLine, this->m_lineSize);
    m_outputCounter += nLine;
    traceResult(hr);
    this->appendDump(pImageBuffer, static_cast<size_t>(bytesOf(nLine, this->m_lineSize)));
    return hr;
}

template class CIpmLinear<IIpmLinearMono, LinearFormat::kMono>;
template class CIpmLinear<IIpmLinearGray, LinearFormat::kGray>;
template class CIpmLinear<IIpmLinearColor, LinearFormat::kColor>;

}  // namespace kvarn::ipm
