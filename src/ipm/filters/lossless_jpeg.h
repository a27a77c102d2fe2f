// Lossless JPEG: a predictively coded stream of the library's own format decoded into 8-bit
// lines. Each sample is predicted from its decoded neighbours (the median edge detector), the
// prediction error Huffman-coded with a fixed table; prediction starts afresh every 16 lines.
#pragma once

#include <cstdint>

#include "ipm/global_buffer.h"
#include "ipm/stage.h"
#include "kvarn/ipm.h"

namespace kvarn::ipm {

// The source delivers the compressed stream, one of its "lines" (its line buffer size in bytes)
// a pull, and reports the decoded image's height and width. Output samples are inverted
// (255 - value), chan of them a pixel (1 or 3). Every coded line is a whole number of 16-byte
// blocks: 16 bits skipped, the samples' codes, then filling to 16 and 128 bits.
//
// A stream that ends (or holds a code outside the table) inside a line's samples ends decoding:
// that call answers E_FAIL (or the failure code of the source's pull that ended it) with the
// bytes of the lines decoded before it, and so does every later call. Widths above kRowSamples,
// chan other than 1 and 3, and bitsPerPixel 1 are refused at initialize. The source stays set after
// uninitialize and the destructor does not call it; a source stage deleted first is forgotten.
class CIpmLossLessJpeg final : public CIpmStage<IIpmLossLessJpeg, TransformCore> {
  public:
    static constexpr DWORD kRowSamples = 11824;  // samples a channel the row buffers hold
    static constexpr DWORD kStripLines = 16;

    CIpmLossLessJpeg() : CIpmStage("CIpmLossLessJpeg", SourceRule::kAnyPointer) {}
    ~CIpmLossLessJpeg() override;

    HRESULT initialize() override;
    HRESULT uninitialize() override;
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override;
    HRESULT setImageSource(IIpmImageSource* pIIpmImageSource) override;
    // chan: samples a pixel; bitsPerPixel: 8 or 24 (only the output line size depends on it).
    HRESULT setParameters(LONG chan, LONG bitsPerPixel) override;

  private:
    bool parametersFit() const;
    void resetStream();
    bool decodeLine(BYTE* out);
    bool decodeSample(int32_t& error);
    bool skipBits(DWORD count);
    bool fillBits(DWORD count);
    bool nextByte(BYTE& byte);

    LONG m_chan = 1;
    LONG m_bitsPerPixel = 8;

    // The stream: the current pull and where reading goes on in it.
    GlobalBuffer m_chunk;
    DWORD m_chunkSize = 0;
    DWORD m_available = 0;
    DWORD m_readPosition = 0;
    bool m_streamEnded = false;
    HRESULT m_sourceFailure = S_OK;  // the code of the source's pull that ended the stream
    // The next bits of the stream, the first in the top bit.
    uint32_t m_bitBuffer = 0;
    DWORD m_bitCount = 0;
    DWORD m_lineBits = 0;

    // The decoded line and the one before it (the strip's previous line).
    GlobalBuffer m_rows[2];
    int m_currentRow = 0;
    DWORD m_rowInStrip = 0;
    DWORD m_lineCounter = 0;
    bool m_ready = false;
    bool m_failed = false;
};

}  // namespace kvarn::ipm
