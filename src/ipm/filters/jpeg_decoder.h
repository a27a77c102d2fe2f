// The JPEG decoder layer: one libjpeg decode fed from memory, which suspends instead of blocking
// when bytes run short. Open, feed what arrives, step until a line is ready or more bytes are
// needed, close. Each JPEG filter owns its decoders, so decodes never share state.
//
// Only baseline-style streams are decoded: 8-bit gray, YCbCr or RGB, Huffman-coded, not
// progressive. Anything else, and any error libjpeg finds, ends the decode with kFailed after the
// lines that were ready; libjpeg's messages go to the filter trace.
#pragma once

#include <cstddef>

#include "kvarn/ipm.h"

namespace kvarn::ipm {

struct KvarnJpegState;

// What JpegDecodeStep answers.
enum class JpegStep : int {
    kNeedData = 0,  // feed more bytes and step again
    kLine = 1,      // a line is ready in the line record
    kFinished = 2,  // every line was delivered and the stream's end read
    kFailed = 3,    // an error ended the decode; every later step answers this too
};

// The line record: the output geometry and the line of the last kLine.
struct JpegLine {
    LONG width = 0;
    LONG height = 0;
    LONG components = 0;
    LONG precision = 0;
    const BYTE* line = nullptr;
    DWORD lineBytes = 0;  // width x components
};

class JpegDecoder {
  public:
    JpegDecoder() = default;
    ~JpegDecoder();
    JpegDecoder(const JpegDecoder&) = delete;
    JpegDecoder& operator=(const JpegDecoder&) = delete;

    // A fresh decode (an open one is closed first). 1, or 0 without memory.
    int JpegDecodeOpen();
    // Hands `count` bytes of the stream to the decoder. 1, or 0 when it cannot hold them (the
    // decode is not open, memory is short, or far more bytes wait than any stream needs).
    int JpegDecodeFeed(const BYTE* pBytes, size_t count);
    // Runs the decode as far as the bytes go; see JpegStep. A line that fits in `room` bytes at
    // pInto is decoded there (the record then points at it), any other into the decoder's own
    // row. libjpeg writes a line only once it is complete, so pInto changes only on kLine.
    JpegStep JpegDecodeStep(JpegLine& line, BYTE* pInto = nullptr, size_t room = 0);
    // Ends the decode. 1 (there is nothing that can fail).
    int JpegDecodeClose();

    // Bytes fed and not yet read by the decoder.
    size_t waitingBytes() const;
    // True while the decoder reads the entropy-coded data of a single-scan image and the marker
    // that ends it has not been fed: the stream certainly holds more bytes, so a caller may feed
    // ahead of the decoder's need without ever asking its source past the stream's end.
    bool mayFeedAhead();

  private:
    enum class State { kHeader, kStart, kAllocate, kLines, kFinish, kDone, kFailed };

    JpegStep fail();
    bool acceptsHeader();
    void fillRecord(JpegLine& line, const BYTE* decoded) const;
    void watchForScanEnd(const BYTE* pBytes, size_t count);

    KvarnJpegState* m_state = nullptr;
    State m_step = State::kFailed;
    DWORD m_lineBytes = 0;
    // Fed bytes are searched for a marker other than a restart, from the scan's data on.
    bool m_watchingScan = false;
    bool m_scanEndFed = false;
    bool m_afterFF = false;
};

}  // namespace kvarn::ipm
