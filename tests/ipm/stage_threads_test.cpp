// Stages of different chains made, linked and deleted on different threads at once: the stages'
// shared list of one another must hold.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "ipm/filters/table_lookup.h"
#include "ipm/filters/test_sources.h"

namespace {

using namespace kvarn::ipm;

// fill -> pass-through -> table lookup, deleted from the first stage on even rounds.
void buildAndDropChains(int rounds) {
    const BYTE pattern[] = {9};
    BYTE table[256] = {};
    for (int round = 0; round < rounds; ++round) {
        auto fill = std::make_unique<CIpmFillSource>();
        auto null = std::make_unique<CIpmNull>();
        auto lookup = std::make_unique<CIpmTableLookupG>();
        fill->setParameters(3, 2, 1, 1, pattern);
        null->setImageSource(fill.get());
        lookup->setImageSource(null.get());
        lookup->setParameters(table);
        EXPECT_EQ(lookup->initialize(), S_OK);
        if (round % 2 == 0) {
            fill.reset();
            null.reset();
            EXPECT_EQ(lookup->initialize(), E_POINTER);
        }
    }
}

TEST(StageThreadsTest, ChainsOnSeveralThreadsKeepTheirLinks) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back(buildAndDropChains, 300);
    for (std::thread& t : threads)
        t.join();
}

}  // namespace
