// Test kit for image filters: images in memory, a first stage that serves them, and a check that
// compares a filter with a reference model over random images, sizes and splits of nLine.
//
// A reference model is a direct per-pixel transcription of the filter's formula, with none of
// the filter's blocks or windows. Typical use:
//
//   kvarn::test::ReferenceCheck check;
//   check.input = PixelFormat::kGray;
//   check.build = [](IIpmImageSource& source, const Image& in, std::mt19937& rng) {
//       auto filter = std::make_unique<CIpmTableLookupG>();
//       ... filter->setImageSource(&source); filter->setParameters(...);
//       Image expected = Image::blank(in.width, in.height, in.rowBytes, in.stride);
//       ... fill expected from `in` pixel by pixel ...
//       return FilterTrial{std::move(filter), std::move(expected)};
//   };
//   expectMatchesReference(check);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kvarn/ipm.h"

namespace kvarn::test {

enum class PixelFormat { kBitonal, kGray, kColor };

// Bytes of pixel data in a line of `width` pixels: (width - 1) / 8 + 1, width or 3 x width.
DWORD pixelBytes(PixelFormat format, DWORD width);

// Lines of `stride` bytes; the first `rowBytes` of each are pixel data (of an expected image:
// the bytes that are compared).
struct Image {
    DWORD width = 0;
    DWORD height = 0;
    DWORD rowBytes = 0;
    DWORD stride = 0;
    std::vector<BYTE> bytes;

    static Image blank(DWORD width, DWORD height, DWORD rowBytes, DWORD stride);
    // Tightly packed lines of the format.
    static Image blank(PixelFormat format, DWORD width, DWORD height);

    BYTE* line(DWORD y) { return bytes.data() + static_cast<size_t>(y) * stride; }
    const BYTE* line(DWORD y) const { return bytes.data() + static_cast<size_t>(y) * stride; }
    // Bitonal pixel x of line y (set bit = 1).
    int bit(DWORD x, DWORD y) const { return line(y)[x / 8] >> (7 - x % 8) & 1; }
};

// Every byte random, the padding behind the pixels included.
Image randomImage(std::mt19937& rng, PixelFormat format, DWORD width, DWORD height, DWORD stride);

// A 24-bit bottom-up BMP file of a colour image (red-green-blue lines, top line first).
std::vector<BYTE> bmpFile(const Image& rgb);
void writeFile(const std::string& path, const std::vector<BYTE>& bytes);

// The first stage of a test chain: serves an image line by line from the top, or (nLine 0) its
// bytes as one stream. Records what it is asked, and fails on request. Lines past the end are
// zero and counted.
class MemorySource : public IIpmImageSource {
  public:
    explicit MemorySource(Image image);

    HRESULT initialize() override;
    HRESULT uninitialize() override;
    DWORD getImageHeight() override;
    DWORD getImageWidth() override;
    DWORD getLineBufferSize() override;
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override;

    // initialize() answers `hr` from now on.
    void failInitialize(HRESULT hr) { initializeResult_ = hr; }
    // The getLinesData call number `call` (0 = first after construction) answers `hr`, leaves
    // the buffer and its position as they were and reports `reportedBytes`.
    void failLinesAt(int call, HRESULT hr, DWORD reportedBytes = 0);
    // getLinesData calls so far: failLinesAt(linesCalls(), ...) fails the next one.
    int linesCalls() const { return lineCalls_; }

    const Image& image() const { return image_; }
    // Every operation called, in order: "initialize", "getImageHeight", "getLinesData(5)", ...
    const std::vector<std::string>& calls() const { return calls_; }
    int initializeCount() const { return initializeCount_; }
    int uninitializeCount() const { return uninitializeCount_; }
    // nLine of each line request (not byte requests).
    const std::vector<DWORD>& requests() const { return requests_; }
    DWORD pastEndLines() const { return pastEndLines_; }

  private:
    Image image_;
    HRESULT initializeResult_ = S_OK;
    int failCall_ = -1;
    HRESULT failResult_ = S_OK;
    DWORD failBytes_ = 0;
    int lineCalls_ = 0;
    DWORD nextLine_ = 0;
    size_t nextByte_ = 0;
    std::vector<std::string> calls_;
    std::vector<DWORD> requests_;
    int initializeCount_ = 0;
    int uninitializeCount_ = 0;
    DWORD pastEndLines_ = 0;
};

// One random trial: the filter, connected to the source it was given and parameterised, and the
// output the reference model expects (width, height, compared bytes, stride of the filter).
struct FilterTrial {
    std::unique_ptr<IIpmImageSource> filter;
    Image expected;
};

struct ReferenceCheck {
    PixelFormat input = PixelFormat::kGray;  // format of the random input images
    DWORD minWidth = 1;
    DWORD maxWidth = 70;
    DWORD minHeight = 1;
    DWORD maxHeight = 40;
    DWORD maxPadding = 7;  // extra bytes behind each input line, 0 ... maxPadding
    int trials = 150;
    uint32_t seed = 20240601;
    bool allowReadPastEnd = false;  // may the filter ask its source for lines past the last one
    // Builds one trial for `input`, which `source` serves; may draw parameters from `rng`.
    std::function<FilterTrial(IIpmImageSource& source, const Image& input, std::mt19937& rng)>
        build;
};

// Runs the trials: initialize, sizes, then the image pulled in random splits (single lines,
// small and large pieces, all at once), every byte compared with the reference and the bytes
// behind each request checked untouched. Failures name the trial, sizes, line and byte.
void expectMatchesReference(const ReferenceCheck& check);

// Pulls `total` lines in the given pieces; answers the lines at the filter's stride, or
// (after a failed call) what was pulled so far.
std::vector<BYTE> pullLines(IIpmImageSource& filter, const std::vector<DWORD>& pieces,
                            HRESULT* lastResult = nullptr);

}  // namespace kvarn::test
