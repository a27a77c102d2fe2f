// The synthetic document draws a row once and copies it for rows of the same pixels: whatever
// order the rows are asked in, each comes out the same, so no two rows of different pixels share
// a drawing (drawn top down, the upper row's pixels would be served for the lower one, bottom
// up the other way round).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "model/test_page.h"

namespace kvarn::sim {
namespace {

using Rows = std::vector<std::vector<uint8_t>>;

Rows drawRows(TestPage& page, const std::vector<uint32_t>& order, uint32_t y0, uint32_t x,
              uint32_t resolution, uint32_t count) {
    Rows rows(order.size(), std::vector<uint8_t>(3 * size_t{count}));
    for (uint32_t i : order)
        page.sampleRow(sampleAt(y0, resolution, i), x, resolution, count, rows[i].data());
    return rows;
}

TEST(SyntheticPageTest, EveryRowIsTheSameInAnyOrderOfRequests) {
    struct Window {
        uint32_t resolution, x, y, width, height;  // x, y in 1/1200 inch; width, height in pixels
    };
    const Window windows[] = {
        {100, 0, 0, 850, 1320}, {601, 913, 1777, 777, 2400}, {300, 0, 8000, 2550, 1000}};
    std::mt19937 rng(25);
    for (bool back : {false, true}) {
        for (const Window& w : windows) {
            SCOPED_TRACE(::testing::Message() << (back ? "back " : "front ") << w.resolution);
            std::vector<uint32_t> order(w.height);
            for (uint32_t i = 0; i < w.height; ++i)
                order[i] = i;
            auto page = makeSyntheticPage(7, back);
            const Rows topDown = drawRows(*page, order, w.y, w.x, w.resolution, w.width);
            std::reverse(order.begin(), order.end());
            auto fresh = makeSyntheticPage(7, back);
            EXPECT_TRUE(drawRows(*fresh, order, w.y, w.x, w.resolution, w.width) == topDown);
            std::shuffle(order.begin(), order.end(), rng);
            auto another = makeSyntheticPage(7, back);
            EXPECT_TRUE(drawRows(*another, order, w.y, w.x, w.resolution, w.width) == topDown);
            // The page has its layout: rows of several kinds, not all alike.
            std::vector<std::vector<uint8_t>> distinct(topDown);
            std::sort(distinct.begin(), distinct.end());
            EXPECT_GT(std::unique(distinct.begin(), distinct.end()) - distinct.begin(), 8);
        }
    }
}

}  // namespace
}  // namespace kvarn::sim
