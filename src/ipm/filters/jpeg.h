// JPEG decompression: CIpmJpeg decodes the compressed stream its source serves in byte mode
// (getLinesData with nLine 0), and CIpmImageSourceJpeg serves a JPEG file's bytes that way and
// reports the file's decoded size. Each object has its own decoder, so any number may decode at
// once (each chain on one thread).
#pragma once

#include <cstdio>

#include "ipm/file_source.h"
#include "ipm/filters/jpeg_decoder.h"
#include "ipm/global_buffer.h"
#include "ipm/stage.h"
#include "kvarn/ipm.h"

namespace kvarn::ipm {

// Bytes asked of the source per pull.
inline constexpr DWORD kJpegPullBytes = 2048;
// Bytes kept ready for the decoder while it reads a scan: with fewer, libjpeg decodes the
// entropy-coded data on its slow path and suspends more often.
inline constexpr size_t kJpegFeedAheadBytes = 32768;

// Lines of the source's height, width and line size, decoded from its byte stream. Inside the
// scan data it pulls ahead of libjpeg's need, but never past the marker that ends the scan; a
// failure of such a pull is reported when the decoder needs those bytes. A decoded
// line wider than that line size, a request past the decoded lines, a source failure or an empty
// pull ends the call with a failure after the lines decoded before it; the decode stays failed
// until the next initialize.
class CIpmJpeg final : public CIpmTransformStage<IIpmJpeg> {
  public:
    CIpmJpeg() : CIpmTransformStage("CIpmJpeg") {}

    HRESULT initialize() override;
    HRESULT uninitialize() override;
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override;
    HRESULT setParameters() override;

  private:
    HRESULT decodeLines(DWORD nLine, BYTE* pImageBuffer, DWORD& delivered);
    HRESULT pullBytes(DWORD& budget);
    void pullAhead(DWORD& budget);
    void closeDecoder();

    JpegStep m_decodeStatus = JpegStep::kNeedData;
    bool m_decoderOpen = false;
    HRESULT m_aheadFailure = S_OK;  // of a pull ahead, reported when its bytes are needed
    GlobalBuffer m_input;
    JpegDecoder m_decoder;
    JpegLine m_line;
};

// A JPEG file as a byte stream. initialize decodes the file up to its first line to learn its
// size: HFILE_ERROR when it cannot be opened, E_FAIL when it is not a stream this library
// decodes. Line requests are refused (E_INVALIDARG).
class CIpmImageSourceJpeg final : public CIpmFileSourceStage<IIpmImageSourceJpeg> {
  public:
    CIpmImageSourceJpeg() : CIpmFileSourceStage("CIpmImageSourceJpeg", "filename") {}

    HRESULT initialize() override;
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override;

  private:
    HRESULT probe();
    HRESULT probeStream(FILE* file, JpegDecoder& decoder);
};

}  // namespace kvarn::ipm
