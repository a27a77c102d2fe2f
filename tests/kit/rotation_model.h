// A w x h image of `bpp` bytes a pixel turned by a multiple of 90 degrees clockwise, pixel by
// pixel: what a rotated scan must deliver.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvarn::test {

inline std::vector<uint8_t> rotatedImage(const std::vector<uint8_t>& in, uint32_t w, uint32_t h,
                                         uint32_t bpp, int angle) {
    if (angle == 0)
        return in;
    std::vector<uint8_t> out(in.size());
    const uint32_t ow = (angle == 90 || angle == 270) ? h : w;
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            uint32_t ox = x, oy = y;
            if (angle == 90) {
                ox = h - 1 - y;
                oy = x;
            } else if (angle == 180) {
                ox = w - 1 - x;
                oy = h - 1 - y;
            } else if (angle == 270) {
                ox = y;
                oy = w - 1 - x;
            }
            std::copy_n(&in[(static_cast<size_t>(y) * w + x) * bpp], bpp,
                        &out[(static_cast<size_t>(oy) * ow + ox) * bpp]);
        }
    }
    return out;
}

}  // namespace kvarn::test
