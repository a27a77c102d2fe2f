// JPEG streams for the decoder tests, made and decoded with libjpeg itself: its compressor writes
// the streams and its decoder, reading the whole stream from memory, is the reference.
#pragma once

#include <cstddef>
#include <vector>

#include "ipm/kit/filter_kit.h"
#include "kvarn/ipm.h"

namespace kvarn::test {

struct JpegOptions {
    int quality = 85;
    bool subsample = true;    // colour: 2 x 2 chroma subsampling (else 4:4:4)
    int restartInterval = 0;  // MCUs between restart markers, 0 for none
    bool progressive = false;
    bool arithmetic = false;
    bool cmyk = false;                // a colour image stored as four components (the fourth 0)
    std::vector<size_t> appSegments;  // APP1 segments of these payload sizes (at most 65533)
};

// A gray (1 byte a pixel) or colour (3 bytes) image as a JPEG stream.
std::vector<BYTE> encodeJpeg(const Image& image, PixelFormat format,
                             const JpegOptions& options = {});

// libjpeg's own decode of a whole stream from memory: tightly packed lines.
Image decodeJpeg(const std::vector<BYTE>& stream);

// A smooth random image (JPEG's kind of content, so that streams are of a usual size).
Image smoothImage(std::mt19937& rng, PixelFormat format, DWORD width, DWORD height);

// Offset of the first byte of entropy-coded data (after the first SOS segment).
size_t scanDataStart(const std::vector<BYTE>& stream);

}  // namespace kvarn::test
