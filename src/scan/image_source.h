// CImageSource: the first stage of a chain that reads the device. It hands out whole device
// lines (line mode) or runs of compressed bytes (byte mode, nLine 0) and reads the device in
// large blocks, or exactly per request with bReadDataPerLine. Failures set the scanner's result
// words as well as the result, since the chain checks those after every call.
#pragma once

#include "device/scanner.h"
#include "ipm/global_buffer.h"
#include "kvarn/ipm.h"

namespace kvarn::scan {

class CImageSource final : public IIpmImageSource {
  public:
    static constexpr DWORD kBlockBytes = 655340;
    static constexpr DWORD kBlockBytesOs10 = 327660;
    static constexpr DWORD kShortBlockBytes = 65534;  // older generation, compressed data

    CImageSource();
    ~CImageSource() override;

    // Not virtual: set by the chain. A compression flag selects the short block.
    HRESULT setParameters(CScanner* scanner, DWORD width, DWORD height, DWORD rowBytes,
                          DWORD compression);

    HRESULT initialize() override;
    HRESULT uninitialize() override;
    DWORD getImageHeight() override { return m_Height; }
    DWORD getImageWidth() override { return m_width; }
    DWORD getLineBufferSize() override { return m_rowBytes; }
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override;

    DWORD blockSize() const { return m_blockSize; }

  private:
    // Copies `wanted` bytes from the block, refilling it from the device; answers the count
    // copied. A failure leaves the scanner's status set.
    DWORD ReadDataFixedBytes(DWORD wanted, BYTE* out, bool lineMode);
    bool refillBlock(bool lineMode);
    // CHECK CONDITION 4/0/0 with the image source's error line (its six blanks).
    void sourceCheckCondition(const char* reason) {
        m_scanner->setLibraryCheckCondition(reason, CScanner::kLibrarySenseKey, 0,
                                            CScanner::kSourceIndent);
    }

    CScanner* m_scanner = nullptr;
    DWORD m_width = 0;
    DWORD m_Height = 0;
    DWORD m_rowBytes = 0;
    ipm::GlobalBuffer m_block;
    DWORD m_blockOffset = 0;
    DWORD m_blockFill = 0;
    DWORD m_deviceBytesLeft = 0;
    DWORD m_AlreadyReadHeight = 0;
    DWORD m_blockSize = kBlockBytes;
    bool m_endOfStream = false;
};

}  // namespace kvarn::scan
