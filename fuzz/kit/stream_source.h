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
        : stream_(std::move(stream)), shape_(shape), splits_(splits), shortPulls_(shortPulls) {}

    // Pull number `pull` (from 0, counted since initialize) answers `result` and no bytes.
    void failPull(uint64_t pull, HRESULT result) {
        failPull_ = pull;
        failResult_ = result;
    }

    HRESULT initialize() override {
        ++initializeCalls;
        position_ = 0;
        pulls_ = 0;
        return S_OK;
    }
    HRESULT uninitialize() override {
        ++uninitializeCalls;
        return S_OK;
    }
    DWORD getImageHeight() override { return shape_.height; }
    DWORD getImageWidth() override { return shape_.width; }
    DWORD getLineBufferSize() override { return shape_.lineSize; }

    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override {
        const uint64_t room = nLine == 0 ? *lpdwResult : uint64_t{nLine} * shape_.lineSize;
        if (pulls_++ == failPull_) {
            *lpdwResult = 0;
            return failResult_;
        }
        uint64_t count = std::min<uint64_t>(room, stream_.size() - position_);
        if (shortPulls_ && count > 1)
            count = splits_.below(2) == 0 ? count : 1 + splits_.below(count);
        if (count > 0)
            std::memcpy(pImageBuffer, stream_.data() + position_, static_cast<size_t>(count));
        position_ += static_cast<size_t>(count);
        *lpdwResult = static_cast<DWORD>(count);
        return S_OK;
    }

    size_t position() const { return position_; }

    int initializeCalls = 0;
    int uninitializeCalls = 0;

  private:
    std::vector<uint8_t> stream_;
    Shape shape_;
    SplitMix& splits_;
    bool shortPulls_;
    size_t position_ = 0;
    uint64_t pulls_ = 0;
    uint64_t failPull_ = UINT64_MAX;
    HRESULT failResult_ = S_OK;
};

}  // namespace kvarn::fuzz
