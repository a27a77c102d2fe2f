// The first stage of a chain that decodes a compressed stream read from a file: it reports the
// decoded image's sizes, as the stream's producer would, and serves the stream's bytes.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "kvarn/ipm.h"

namespace kvarn::ipmtool {

class StreamStage final : public IIpmImageSource {
  public:
    // A width x height image coded in `stream`; a "line" is `chunk` bytes of the stream.
    StreamStage(std::vector<BYTE> stream, DWORD width, DWORD height, DWORD chunk)
        : m_stream(std::move(stream)), m_width(width), m_height(height), m_chunk(chunk) {}

    HRESULT initialize() override {
        m_next = 0;
        return S_OK;
    }
    HRESULT uninitialize() override { return S_OK; }
    DWORD getImageHeight() override { return m_height; }
    DWORD getImageWidth() override { return m_width; }
    DWORD getLineBufferSize() override { return m_chunk; }
    // nLine pieces of the stream (nLine 0: up to *lpdwResult bytes); fewer, then none, at its end.
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override {
        const size_t wanted = nLine == 0 ? *lpdwResult : size_t{nLine} * m_chunk;
        const size_t count = std::min(wanted, m_stream.size() - m_next);
        // An empty stream has no data pointer to copy from, and memcpy may not be given null.
        if (count > 0)
            std::memcpy(pImageBuffer, m_stream.data() + m_next, count);
        m_next += count;
        *lpdwResult = static_cast<DWORD>(count);
        return S_OK;
    }

  private:
    std::vector<BYTE> m_stream;
    DWORD m_width;
    DWORD m_height;
    DWORD m_chunk;
    size_t m_next = 0;
};

}  // namespace kvarn::ipmtool
