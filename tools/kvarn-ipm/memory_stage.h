// The first stage of a chain built from an image the tool has read: its lines from the top.
#pragma once

#include <cstring>

#include "image.h"
#include "kvarn/ipm.h"

namespace kvarn_ipm {

class MemoryStage final : public IIpmImageSource {
  public:
    explicit MemoryStage(const Image& image)
        : image_(image), stride_(rowBytes(image.format, image.width)) {}

    HRESULT initialize() override {
        next_ = 0;
        return S_OK;
    }
    HRESULT uninitialize() override { return S_OK; }
    DWORD getImageHeight() override { return image_.height; }
    DWORD getImageWidth() override { return image_.width; }
    DWORD getLineBufferSize() override { return stride_; }
    // Lines past the last one are zero.
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override {
        for (DWORD i = 0; i < nLine; ++i, ++next_) {
            BYTE* out = pImageBuffer + size_t{i} * stride_;
            if (next_ < image_.height) {
                std::memcpy(out, image_.pixels.data() + size_t{next_} * stride_, stride_);
            } else {
                std::memset(out, 0, stride_);
            }
        }
        *lpdwResult = nLine * stride_;
        return S_OK;
    }

  private:
    const Image& image_;
    DWORD stride_;
    DWORD next_ = 0;
};

}  // namespace kvarn_ipm
