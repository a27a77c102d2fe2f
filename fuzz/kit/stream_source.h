// An upstream stage for filter targets: serves a byte string held in memory, either in byte mode
// (getLinesData with nLine 0, up to *lpdwResult bytes, as the device source and the JPEG file
// source do) or as lines (nLine x the line size it reports). Pulls may be cut short at random,
// so a filter meets every split of its stream, and a pull may be made to fail.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kit/fuzz_input.h"
#include "kvarn/ipm.h"

namespace kvarn::fuzz {

class StreamSource final : public IIpmImageSource {
  public:
    struct Shape {
        DWORD height = 0;
        DWORD width = 0;
        DWORD lineSize = 0;
    };

    // `splits` chooses the pull sizes when `shortPulls` is set; it must outlive the source.
    StreamSource(std::vector<uint8_t> stream, Shape shape, SplitMix& splits, bool shortPulls)
        : m_stream(std::move(stream)), m_shape(shape), m_splits(splits), m_shortPulls(shortPulls) {}

    // Pull number `pull` (from 0, counted since initialize) answers `result` and no bytes.
    void failPull(uint64_t pull, HRESULT result) {
        m_failPull = pull;
        m_failResult = result;
    }

    HRESULT initialize() override {
        ++initializeCalls;
        m_position = 0;
        m_pulls = 0;
        return S_OK;
    }
    HRESULT uninitialize() override {
        ++uninitializeCalls;
        return S_OK;
    }
    DWORD getImageHeight() override { return m_shape.height; }
    DWORD getImageWidth() override { return m_shape.width; }
    DWORD getLineBufferSize() override { return m_shape.lineSize; }

    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override {
        const uint64_t room = nLine == 0 ? *lpdwResult : uint64_t{nLine} * m_shape.lineSize;
        if (m_pulls++ == m_failPull) {
            *lpdwResult = 0;
            return m_failResult;
        }
        uint64_t count = std::min<uint64_t>(room, m_stream.size() - m_position);
        if (m_shortPulls && count > 1)
            count = m_splits.below(2) == 0 ? count : 1 + m_splits.below(count);
        if (count > 0)
            std::memcpy(pImageBuffer, m_stream.data() + m_position, static_cast<size_t>(count));
        m_position += static_cast<size_t>(count);
        *lpdwResult = static_cast<DWORD>(count);
        return S_OK;
    }

    size_t position() const { return m_position; }

    int initializeCalls = 0;
    int uninitializeCalls = 0;

  private:
    std::vector<uint8_t> m_stream;
    Shape m_shape;
    SplitMix& m_splits;
    bool m_shortPulls;
    size_t m_position = 0;
    uint64_t m_pulls = 0;
    uint64_t m_failPull = UINT64_MAX;
    HRESULT m_failResult = S_OK;
};

}  // namespace kvarn::fuzz
