// Gamma tables against a direct transcription of their formulas.
#include "scan/gamma_block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using kvarn::scan::GammaBlock;
using kvarn::scan::GammaRequest;

GammaRequest gammaRequest(int16_t gamma, uint16_t gammaType, int16_t cMode,
                          int16_t reverseImage = 1, const void* tables = nullptr) {
    GammaRequest r;
    r.gamma = gamma;
    r.callerTables = tables;
    r.GammaType = gammaType;
    r.cMode = cMode;
    r.reverseImage = reverseImage;
    return r;
}

std::vector<uint8_t> blockOf(const GammaBlock& block) {
    return {block.data(), block.data() + block.size()};
}

// One table of N entries for gamma g, entry by entry as the formula reads.
std::vector<uint8_t> referenceTable(int n, int g) {
    std::vector<uint8_t> table(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        if (g == 100) {
            table[static_cast<size_t>(i)] = static_cast<uint8_t>(i / (n / 256));
        } else {
            double v = std::ceil(std::pow(double(i) / double(n - 1), 100.0 / double(g)) * 255.0);
            table[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
        }
    }
    return table;
}

std::vector<uint8_t> threeOf(const std::vector<uint8_t>& table) {
    std::vector<uint8_t> block(table);
    block.insert(block.end(), table.begin(), table.end());
    block.insert(block.end(), table.begin(), table.end());
    return block;
}

std::vector<uint8_t> inverted(std::vector<uint8_t> bytes) {
    for (auto& b : bytes)
        b = static_cast<uint8_t>(255 - b);
    return bytes;
}

TEST(GammaBlock, TableLengthFollowsTheGammaType) {
    GammaBlock block;
    for (int type : {0, 1, 127, 129, 254, 256, 0xFFFF}) {
        ASSERT_EQ(block.build(gammaRequest(100, static_cast<uint16_t>(type), 5)), STATUS_GOOD);
        EXPECT_EQ(block.entries(), 1024u) << type;
        EXPECT_EQ(block.size(), 3072u);
    }
    for (int type : {128, 255}) {
        ASSERT_EQ(block.build(gammaRequest(100, static_cast<uint16_t>(type), 5)), STATUS_GOOD);
        EXPECT_EQ(block.entries(), 256u) << type;
        EXPECT_EQ(block.size(), 768u);
    }
    block.release();
    EXPECT_FALSE(block);
    EXPECT_EQ(block.size(), 0u);
}

TEST(GammaBlock, WorkedExamples) {
    GammaBlock block;
    ASSERT_EQ(block.build(gammaRequest(100, 0, 5)), STATUS_GOOD);
    for (unsigned i = 0; i < 3 * 1024; ++i)
        ASSERT_EQ(block.data()[i], (i % 1024) / 4) << i;
    ASSERT_EQ(block.build(gammaRequest(220, 255, 5)), STATUS_GOOD);
    EXPECT_EQ(block.data()[0], 0);
    EXPECT_EQ(block.data()[255], 255);
    EXPECT_GT(block.data()[128], 128);  // a gamma above 1 lifts the middle
}

TEST(GammaBlock, CurveMatchesTheFormulaForEveryLengthAndGamma) {
    GammaBlock block;
    const int gammas[] = {1, 2, 10, 45, 99, 100, 101, 150, 180, 220, 250, 1000, 32767};
    for (uint16_t type : {uint16_t{255}, uint16_t{0}}) {
        for (int g : gammas) {
            const auto table = threeOf(referenceTable(type == 255 ? 256 : 1024, g));
            // Inverted for gray unless the request is reversed; colour never.
            const struct {
                int16_t cMode, reverse;
                bool invert;
            } modes[] = {{5, 0, false}, {5, 1, false}, {2, 0, true}, {2, 1, false}, {35, 0, false}};
            for (const auto& m : modes) {
                SCOPED_TRACE(testing::Message() << "type " << type << " gamma " << g << " mode "
                                                << m.cMode << " reverse " << m.reverse);
                ASSERT_EQ(
                    block.build(gammaRequest(static_cast<int16_t>(g), type, m.cMode, m.reverse)),
                    STATUS_GOOD);
                EXPECT_EQ(blockOf(block), m.invert ? inverted(table) : table);
            }
        }
    }
}

// A negative gamma gives values past 255 (and infinity for entry 0); they stop at 255.
TEST(GammaBlock, NegativeGammaStaysInTheByteRange) {
    GammaBlock block;
    ASSERT_EQ(block.build(gammaRequest(-50, 255, 5)), STATUS_GOOD);
    EXPECT_EQ(blockOf(block), std::vector<uint8_t>(768, 255));
    ASSERT_EQ(block.build(gammaRequest(-50, 0, 2, 0)), STATUS_GOOD);
    EXPECT_EQ(blockOf(block), std::vector<uint8_t>(3072, 0));
}

std::vector<uint8_t> widened(const std::vector<uint8_t>& tables) {
    std::vector<uint8_t> block(3 * 1024);
    for (int t = 0; t < 3; ++t) {
        const uint8_t* T = tables.data() + 256 * t;
        for (int j = 1; j <= 256; ++j) {
            for (int l = 0; l < 4; ++l) {
                block[static_cast<size_t>(1024 * t + 4 * (j - 1) + l)] =
                    static_cast<uint8_t>(((4 - l) * T[j - 1] + l * T[std::min(j, 255)]) / 4);
            }
        }
    }
    return block;
}

TEST(GammaBlock, CallerTablesCopiedOrWidened) {
    std::mt19937 random(13);
    std::vector<uint8_t> tables(768);
    for (auto& b : tables)
        b = static_cast<uint8_t>(random());
    tables[255] = 0;  // the last entry of red steps towards itself, not into green
    tables[256] = 255;
    GammaBlock block;
    const struct {
        uint16_t type;
        int16_t cMode, reverse;
        std::vector<uint8_t> expected;
    } cases[] = {
        {255, 5, 0, tables},           {128, 2, 1, tables},
        {255, 2, 0, inverted(tables)}, {0, 5, 0, widened(tables)},
        {0, 2, 1, widened(tables)},    {80, 2, 0, inverted(widened(tables))},
        {0, 35, 0, widened(tables)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " " << c.cMode << " " << c.reverse);
        ASSERT_EQ(block.build(gammaRequest(0, c.type, c.cMode, c.reverse, tables.data())),
                  STATUS_GOOD);
        EXPECT_EQ(blockOf(block), c.expected);
    }
}

// Bitonal data gets linear tables whatever the gamma, and no caller tables are read.
TEST(GammaBlock, BitonalIsLinearAndNotInverted) {
    GammaBlock block;
    for (int gamma : {0, 220, 100}) {
        ASSERT_EQ(block.build(gammaRequest(static_cast<int16_t>(gamma), 0, 0, 0)), STATUS_GOOD);
        EXPECT_EQ(blockOf(block), threeOf(referenceTable(1024, 100))) << gamma;
    }
}

TEST(GammaBlock, MissingCallerTablesAreRefusedAndLeaveNoBlock) {
    GammaBlock block;
    ASSERT_EQ(block.build(gammaRequest(100, 0, 5)), STATUS_GOOD);
    EXPECT_EQ(block.build(gammaRequest(0, 0, 5)), STATUS_INVALIDPARAM);
    EXPECT_FALSE(block);
    EXPECT_EQ(block.size(), 0u);
    EXPECT_EQ(block.entries(), 0u);
}

}  // namespace
