// An image as tests compare it: rows without padding, top row first.
#pragma once

#include <cstdint>
#include <vector>

namespace kvarn::test {

struct Picture {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;
};

}  // namespace kvarn::test
