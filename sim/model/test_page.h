// The documents the simulated scanner scans: one side of a sheet as its sensor sees it, sampled
// row by row. A built-in synthetic document (text-like strokes, a photo-like gradient, colour
// patches, fine lines and the page number drawn large, so pages of a batch differ and a back
// side differs from its front), or an image file placed at the bed's top left corner.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kvarn::sim {

class TestPage {
  public:
    virtual ~TestPage() = default;
    // `count` RGB samples of the row at `y` (1/1200 inch from the bed's top edge), taken at the
    // centres of pixels `resolution` per inch wide, the first pixel starting at `x`.
    virtual void sampleRow(uint32_t y, uint32_t x, uint32_t resolution, uint32_t count,
                           uint8_t* rgb) = 0;
};

// The synthetic document with `pageNumber` (from 1) on it; the back side has its own layout.
std::unique_ptr<TestPage> makeSyntheticPage(uint32_t pageNumber, bool backSide);
// An image file (PNM: P5 or P6 with values up to 255; PNG where the simulator is built with
// libpng), `dpi` pixels per inch, white beyond its edges; null when it cannot be read.
std::unique_ptr<TestPage> openImagePage(const std::string& path, uint32_t dpi);

// Centre of pixel `index` of `resolution` per inch, in 1/1200 inch from `origin`.
inline uint32_t sampleAt(uint32_t origin, uint32_t resolution, uint32_t index) {
    return origin +
           static_cast<uint32_t>((uint64_t{2} * index + 1) * 1200 / (2 * uint64_t{resolution}));
}

}  // namespace kvarn::sim
