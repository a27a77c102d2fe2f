// The scalers' plans and their vector blocks (scale_kernels.h).
#include <algorithm>
#include <cstring>

#include "ipm/simd/scale_kernels.h"

namespace kvarn::ipm {

namespace {

constexpr uint32_t kBlockBytes = BlockTable::kBlockBytes;
constexpr int kTaps = BlockTable::kTaps;
constexpr uint8_t kZeroLane = 0x80;

// One block as fillBlock lays it out.
struct LaidBlock {
    uint8_t index[kTaps][kBlockBytes];
    uint8_t weight[kTaps][kBlockBytes];
    uint32_t start[kTaps];
    uint32_t used;  // bit k: tap k carries weight
};

struct Tap {
    uint32_t offset;
    uint32_t weight;
};

// Where tap k of a block loads from: the lowest offset it uses, moved back when the 16 bytes
// would pass the end of the line. False when its taps lie too far apart.
bool tapStart(const Tap* taps, uint32_t count, uint32_t sourceSamples, uint32_t& start) {
    uint32_t low = UINT32_MAX, high = 0;
    for (uint32_t j = 0; j < count; ++j) {
        if (taps[j].weight == 0)
            continue;
        low = std::min(low, taps[j].offset);
        high = std::max(high, taps[j].offset);
    }
    if (low == UINT32_MAX) {
        start = 0;
        return true;  // no weight: the tap is skipped
    }
    start = std::min(low, sourceSamples - kBlockBytes);
    return high - start < kBlockBytes;
}

// The taps of the lanes of one block, each lane's taps that carry weight first when
// `compact` (so that a block of two-tap outputs needs two shuffles whichever taps they use).
template <class TapOf>
void blockTaps(Tap (&lanes)[kTaps][kBlockBytes], uint32_t first, uint32_t samples, int taps,
               bool compact, TapOf tapOf) {
    for (uint32_t j = 0; j < samples; ++j) {
        int slot = 0;
        for (int k = 0; k < taps; ++k) {
            const Tap tap = tapOf(first + j, k);
            if (!compact)
                lanes[k][j] = tap;
            else if (tap.weight != 0)
                lanes[slot++][j] = tap;
        }
        for (; compact && slot < taps; ++slot)
            lanes[slot][j] = Tap{0, 0};
    }
}

// Lays out the block of `samples` outputs from `first`; false when a tap does not fit.
template <class TapOf>
bool fillBlock(LaidBlock& block, uint32_t first, uint32_t samples, uint32_t laneBytes, int taps,
               uint32_t sourceSamples, TapOf tapOf) {
    for (bool compact : {true, false}) {
        Tap lanes[kTaps][kBlockBytes];
        blockTaps(lanes, first, samples, taps, compact, tapOf);
        std::memset(&block, 0, sizeof block);
        std::memset(block.index, kZeroLane, sizeof block.index);
        bool fits = true;
        for (int k = 0; k < taps && fits; ++k) {
            uint32_t start = 0;
            fits = tapStart(lanes[k], samples, sourceSamples, start);
            block.start[k] = start;
            for (uint32_t j = 0; j < samples && fits; ++j) {
                const Tap& tap = lanes[k][j];
                if (tap.weight == 0)
                    continue;
                block.used |= 1u << k;
                block.index[k][j * laneBytes] = static_cast<uint8_t>(tap.offset - start);
                for (uint32_t byte = 0; byte < laneBytes; ++byte)
                    block.weight[k][j * laneBytes + byte] =
                        static_cast<uint8_t>(tap.weight >> (8 * byte));
            }
        }
        if (fits)
            return true;
    }
    return false;
}

// Taps a block uses: one past its highest used tap.
int usedTaps(const LaidBlock& block) {
    int taps = 0;
    for (int k = 0; k < kTaps; ++k) {
        if (block.used >> k & 1)
            taps = k + 1;
    }
    return taps;
}

// True when the blocks of every used tap start 16 bytes apart.
bool steadyStarts(const BlockTable& table) {
    for (int k = 0; k < table.taps; ++k) {
        const uint32_t* start = table.startOf(k, 0);
        for (uint32_t b = 1; b < table.count; ++b) {
            if (start[b] != start[0] + kBlockBytes * b)
                return false;
        }
    }
    return true;
}

// The most outputs a block can hold with every tap of every block within 16 bytes: blocks cover
// the outputs whose lanes (all of a block's) end inside the line, the rest is left to the scalar
// loop. Tries every block size from a full block down.
template <class TapOf>
bool buildBlocks(BlockTable& table, uint32_t outputs, uint32_t sourceSamples, uint32_t laneBytes,
                 int taps, TapOf tapOf) {
    table.release();
    const uint32_t lanes = kBlockBytes / laneBytes;
    if (sourceSamples < kBlockBytes || outputs < lanes)
        return true;
    for (uint32_t samples = lanes; samples >= 1; --samples) {
        const uint32_t count = (outputs - lanes) / samples + 1;
        const size_t tables = size_t{count} * kTaps;
        if (!table.index.allocate(tables * kBlockBytes) ||
            !table.weight.allocate(tables * kBlockBytes) || !table.start.allocate(tables))
            return false;
        table.count = count;
        bool fits = true;
        int used = 1;
        for (uint32_t b = 0; b < count && fits; ++b) {
            LaidBlock block;
            fits = fillBlock(block, b * samples, samples, laneBytes, taps, sourceSamples, tapOf);
            used = std::max(used, usedTaps(block));
            for (int k = 0; k < kTaps && fits; ++k) {
                std::memcpy(table.indexOf(k, b), block.index[k], kBlockBytes);
                std::memcpy(table.weightOf(k, b), block.weight[k], kBlockBytes);
                *table.startOf(k, b) = block.start[k];
            }
        }
        if (fits) {
            table.samples = samples;
            table.taps = used;
            table.steady = steadyStarts(table);
            return true;
        }
    }
    table.release();
    return true;
}

// A plan's vector blocks and the VBMI loop's chunks, dropped: its prepare builds them again.
template <class Plan>
void releaseVectorForms(Plan& plan) {
    plan.vector.release();
    plan.vectorTables.release();
    plan.vectorStarts.release();
    plan.vectorChunk = 0;
    plan.vectorChunks = 0;
}

}  // namespace

bool TapPlan::allocate(uint32_t outputSamples, uint32_t sourceLineSamples) {
    samples = outputSamples;
    sourceSamples = sourceLineSamples;
    releasePairs();
    releaseVectorForms(*this);
    return offsets.allocate(size_t{outputSamples} * kTaps) &&
           weights.allocate(size_t{outputSamples} * kTaps);
}

void TapPlan::releasePairs() {
    paired = false;
    evenWeights.release();
    oddWeights.release();
}

void TapPlan::release() {
    releasePairs();
    offsets.release();
    weights.release();
    releaseVectorForms(*this);
    samples = 0;
    sourceSamples = 0;
}

bool LinearPlan::allocate(uint32_t outputSamples) {
    samples = outputSamples;
    releaseVectorForms(*this);
    return first.allocate(outputSamples) && second.allocate(outputSamples) &&
           weight.allocate(outputSamples);
}

void LinearPlan::release() {
    first.release();
    second.release();
    weight.release();
    releaseVectorForms(*this);
    samples = 0;
}

namespace {

// The weights of outputs that each take source samples 2i and 2i + 1 only; false (and none kept)
// when one takes another sample. A sample named by two taps gets their sum.
bool pairWeights(const TapPlan& plan, uint16_t* even, uint16_t* odd) {
    for (uint32_t i = 0; i < plan.samples; ++i) {
        even[i] = 0;
        odd[i] = 0;
        for (int k = 0; k < TapPlan::kTaps; ++k) {
            const size_t at = size_t{i} * TapPlan::kTaps + static_cast<size_t>(k);
            const uint32_t weight = plan.weights[at], offset = plan.offsets[at];
            if (weight == 0)
                continue;
            if (offset == 2 * i)
                even[i] = static_cast<uint16_t>(even[i] + weight);
            else if (offset == 2 * i + 1)
                odd[i] = static_cast<uint16_t>(odd[i] + weight);
            else
                return false;
        }
    }
    return true;
}

bool preparePairs(TapPlan& plan) {
    plan.releasePairs();
    if (plan.samples == 0 || uint64_t{plan.samples} * 2 > plan.sourceSamples)
        return true;
    if (!plan.evenWeights.allocate(plan.samples) || !plan.oddWeights.allocate(plan.samples))
        return false;
    plan.paired = pairWeights(plan, plan.evenWeights.data(), plan.oddWeights.data());
    if (!plan.paired)
        plan.releasePairs();
    return true;
}

}  // namespace

bool prepareTapPlan(TapPlan& plan) {
    if (!preparePairs(plan))
        return false;
    return buildBlocks(plan.vector, plan.samples, plan.sourceSamples, 2, kTaps,
                       [&plan](uint32_t i, int k) {
                           const size_t at = size_t{i} * TapPlan::kTaps + static_cast<size_t>(k);
                           return Tap{plan.offsets[at], plan.weights[at]};
                       });
}

bool prepareLinearPlan(LinearPlan& plan) {
    constexpr uint32_t kLargestDivisor = 16384;
    if (plan.divisor == 0 || plan.divisor > kLargestDivisor) {
        plan.vector.release();
        return true;
    }
    return buildBlocks(plan.vector, plan.samples, plan.sourceSamples, 4, 2,
                       [&plan](uint32_t i, int k) {
                           return k == 0 ? Tap{plan.first[i], plan.divisor - plan.weight[i]}
                                         : Tap{plan.second[i], plan.weight[i]};
                       });
}

}  // namespace kvarn::ipm
