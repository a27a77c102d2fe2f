// The first stage of a chain built from an image the tool has read: its lines from the top.
#pragma once

#include <cstring>

#include "image.h"
#include "kvarn/ipm.h"

namespace kvarn::ipmtool {

class MemoryStage final : public IIpmImageSource {
  public:
    // `image` must outlive the stage.
    explicit MemoryStage(const Image& image)
        : m_image(image), m_stride(static_cast<DWORD>(rowBytes(image.format, image.width))) {}

    HRESULT initialize() override {
        m_next = 0;
        return S_OK;
    }
    HRESULT uninitialize() override { return S_OK; }
    DWORD getImageHeight() override { return m_image.height; }
    DWORD getImageWidth() override { return m_image.width; }
    DWORD getLineBufferSize() override { return m_stride; }
    // Lines past the last one are zero.
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override {
        for (DWORD i = 0; i < nLine; ++i, ++m_next) {
            BYTE* out = pImageBuffer + size_t{i} * m_stride;
            if (m_next < m_image.height) {
                std::memcpy(out, m_image.pixels.data() + size_t{m_next} * m_stride, m_stride);
            } else {
                std::memset(out, 0, m_stride);
            }
        }
        *lpdwResult = nLine * m_stride;
        return S_OK;
    }

  private:
    const Image& m_image;
    DWORD m_stride;
    DWORD m_next = 0;
};

}  // namespace kvarn::ipmtool
