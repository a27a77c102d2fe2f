#include "ipm/filters/byte_handling.h"

#include <algorithm>
#include <cstring>

namespace kvarn::ipm {

namespace {

// Images above this many bytes are read in large blocks; a compressed scan's limit is higher.
constexpr uint64_t kLargeImage = 6144000;
constexpr uint64_t kLargeCompressedImage = 24576000;

}  // namespace

uint32_t CIpmByteHandling::blockLines(uint64_t height, uint64_t sourceLineSize, uint64_t byte,
                                      bool compressed) {
    const uint64_t size = std::max<uint64_t>({sourceLineSize, byte, 1});
    const uint64_t large = compressed ? kLargeCompressedImage : kLargeImage;
    const uint64_t lines = (height * size > large ? kBlockBudget : kSmallBlockBudget) / size;
    return static_cast<uint32_t>(std::max<uint64_t>(lines, 1));
}

HRESULT CIpmByteHandling::setParameters(LONG byte, WORD mode, LONG Compression) {
    traceCall("setParameters");
    traceParam("byte = %d", static_cast<int>(byte));
    traceParam("mode = %d", static_cast<int>(mode));
    traceParam("Compression = %d", static_cast<int>(Compression));
    m_byte = byte;
    m_mode = mode;
    m_compression = Compression;
    return traceResult(S_OK);
}

// A negative line size, or plane-by-plane lines too short for their three planes on either side.
bool CIpmByteHandling::sizesUsable() const {
    if (m_byte < 0) {
        KVARN_TRACE_REFUSAL("byte = %d", static_cast<int>(m_byte));
        return false;
    }
    const uint64_t planes = uint64_t{m_width} * 3;
    if (m_mode == kPlaneMode && std::min<uint64_t>(m_sourceLineSize, uint64_t(m_byte)) < planes) {
        KVARN_TRACE_REFUSAL("lines of %u and %d bytes cannot hold three planes of %u",
                            static_cast<unsigned>(m_sourceLineSize), static_cast<int>(m_byte),
                            static_cast<unsigned>(m_width));
        return false;
    }
    return true;
}

HRESULT CIpmByteHandling::initialize() {
    const HRESULT hr = startInitialize([this] {
        m_ready = false;
        m_block.release();
    });
    if (hr != S_OK)
        return traceResult(hr);
    takeSourceSizes();
    m_sourceLineSize = m_lineSize;
    m_lineSize = static_cast<DWORD>(m_byte);
    if (!sizesUsable()) {
        m_pSource->uninitialize();
        return traceResult(E_INVALIDARG);
    }
    m_blockLines = blockLines(m_height, m_sourceLineSize, m_lineSize, m_compression != 0);
    const uint64_t lineBytes = std::max<uint64_t>(m_sourceLineSize, m_lineSize);
    if (!m_block.allocate(static_cast<size_t>(bytesOf(m_blockLines, lineBytes)))) {
        // The source stays initialized: the chain's teardown uninitializes it.
        KVARN_TRACE_REFUSAL("no memory for %u lines", static_cast<unsigned>(m_blockLines));
        return traceResult(E_OUTOFMEMORY);
    }
    m_blocks.restart();
    m_ready = true;
    registerDump(kDumpByteHandling);
    return traceResult(S_OK);
}

HRESULT CIpmByteHandling::uninitialize() {
    m_block.release();
    m_ready = false;
    return CIpmTransformStage::uninitialize();
}

void CIpmByteHandling::copyLines(const BYTE* from, uint32_t count, BYTE* to) const {
    const size_t in = m_sourceLineSize, out = m_lineSize;
    if (m_mode != kPlaneMode) {
        const size_t bytes = std::min(in, out);
        for (uint32_t i = 0; i < count; ++i, from += in, to += out)
            std::memcpy(to, from, bytes);
        return;
    }
    // Each plane keeps its width; the padding difference is shared out a third to each plane.
    const size_t w = m_width;
    const size_t c = (in > out ? in - out : out - in) / 3;
    const size_t fromStep = in > out ? w + c : w;
    const size_t toStep = in > out ? w : w + c;
    for (uint32_t i = 0; i < count; ++i, from += in, to += out) {
        std::memcpy(to, from, w);
        std::memcpy(to + toStep, from + fromStep, w);
        std::memcpy(to + 2 * toStep, from + 2 * fromStep, w);
    }
}

HRESULT CIpmByteHandling::getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) {
    traceCall("getLinesData");
    traceLinesArguments(nLine, pImageBuffer);
    const DWORD granted = m_blocks.linesGranted(nLine, m_ready, m_height);
    const auto refill = [this](uint32_t& available) {
        available = std::min<DWORD>(m_blockLines, m_height - m_blocks.linesRead());
        return m_blocks.readLines(*m_pSource, available, m_block.data());
    };
    const auto emit = [this](uint32_t first, uint32_t count, BYTE* out) {
        copyLines(m_block.data() + bytesOf(first, m_sourceLineSize), count, out);
    };
    // A source's own success codes are not passed on.
    const HRESULT read = m_blocks.deliver(granted, pImageBuffer, m_lineSize, refill, emit);
    const HRESULT hr = grantedResult(read < 0 ? read : S_OK, granted, nLine);
    *lpdwResult = reportedBytes(nLine, m_lineSize);
    appendDump(pImageBuffer, static_cast<size_t>(bytesOf(nLine, m_lineSize)));
    return traceResult(hr);
}

}  // namespace kvarn::ipm
