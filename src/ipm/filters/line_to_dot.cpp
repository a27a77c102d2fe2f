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
    this->traceCall("setParameters");
    return traceResult(S_OK);
}

template <class Interface, PlaneOrder kOrder>
HRESULT CIpmPlaneConversion<Interface, kOrder>::initialize() {
    const HRESULT hr = this->startInitialize([this] {
        m_ready = false;
        m_block.release();
    });
    if (hr != S_OK)
        return traceResult(hr);
    this->takeSourceSizes();
    if (uint64_t{this->m_width} * 3 > this->m_lineSize) {
        KVARN_TRACE_REFUSAL("lines of %u bytes are shorter than three planes of %u",
                            static_cast<unsigned>(this->m_lineSize),
                            static_cast<unsigned>(this->m_width));
        this->m_pSource->uninitialize();
        return traceResult(E_INVALIDARG);
    }
    m_blockLines = blockLines(this->m_height, this->m_lineSize);
    if (!m_block.allocate(static_cast<size_t>(bytesOf(m_blockLines, this->m_lineSize)))) {
        KVARN_TRACE_REFUSAL("no memory for %u lines", static_cast<unsigned>(m_blockLines));
        this->m_pSource->uninitialize();
        return traceResult(E_OUTOFMEMORY);
    }
    m_convertLine =
        kOrder == PlaneOrder::kToPixels ? selectPlanesToPixels() : selectPixelsToPlanes();
    m_blocks.restart();
    m_ready = true;
    this->registerDump(kOrder == PlaneOrder::kToPixels ? kDumpLineToDot : kDumpDotToLine);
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
    const size_t lineSize = this->m_lineSize;
    const size_t sampleBytes = size_t{this->m_width} * 3;
    for (uint32_t i = 0; i < count; ++i, from += lineSize, to += lineSize) {
        m_convertLine(from, to, this->m_width);
        std::memcpy(to + sampleBytes, from + sampleBytes, lineSize - sampleBytes);
    }
}

template <class Interface, PlaneOrder kOrder>
HRESULT CIpmPlaneConversion<Interface, kOrder>::getLinesData(DWORD nLine, BYTE* pImageBuffer,
                                                             DWORD* lpdwResult) {
    this->traceCall("getLinesData");
    traceLinesArguments(nLine, pImageBuffer);
    const DWORD granted = m_blocks.linesGranted(nLine, m_ready, this->m_height);
    const auto refill = [this](uint32_t& available) {
        available = std::min<DWORD>(m_blockLines, this->m_height - m_blocks.linesRead());
        return m_blocks.readLines(*this->m_pSource, available, m_block.data());
    };
    const auto emit = [this](uint32_t first, uint32_t count, BYTE* out) {
        convertLines(m_block.data() + bytesOf(first, this->m_lineSize), count, out);
    };
    const HRESULT read = m_blocks.deliver(granted, pImageBuffer, this->m_lineSize, refill, emit);
    const HRESULT hr = grantedResult(read, granted, nLine);
    *lpdwResult = reportedBytes(nLine, this->m_lineSize);
    this->appendDump(pImageBuffer, static_cast<size_t>(bytesOf(nLine, this->m_lineSize)));
    return traceResult(hr);
}

template class CIpmPlaneConversion<IIpmLineToDot, PlaneOrder::kToPixels>;
template class CIpmPlaneConversion<IIpmDotToLine, PlaneOrder::kToPlanes>;

}  // namespace kvarn::ipm
