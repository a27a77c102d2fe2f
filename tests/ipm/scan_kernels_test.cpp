// The per-CPU loops of the scan-path filters against their portable forms, on random plans and
// lengths (tails and chunks whose taps lie too far apart included), and the division the vector
// forms rest on.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "ipm/filters/line_gap.h"
#include "ipm/filters/line_to_dot.h"
#include "ipm/filters/linear.h"
#include "ipm/simd/cpu.h"
#include "ipm/simd/scale_kernels.h"
#include "scale_reference.h"

namespace {

using namespace kvarn::ipm;
using kvarn::test::uniformIn;

// trunc(float(n + 0.5) x float(1 / d)), as the vector loops divide.
DWORD floatQuotient(DWORD n, DWORD d) {
    return static_cast<DWORD>((static_cast<float>(n) + 0.5f) * (1.0f / static_cast<float>(d)));
}

TEST(ScanKernelsTest, SinglePrecisionQuotientIsExactForEveryNumerator) {
    for (DWORD v = 0; v <= 2550000; ++v)
        ASSERT_EQ(floatQuotient(v, 10000), v / 10000) << v;
    for (DWORD d : {1u, 2u, 3u, 7u, 100u, 200u, 255u, 999u, 5100u, 8191u, 12345u, 16383u, 16384u}) {
        for (DWORD n = 0; n <= 255 * d; ++n)
            ASSERT_EQ(floatQuotient(n, d), n / d) << n << " / " << d;
    }
}

std::vector<BYTE> randomBytes(std::mt19937& rng, size_t n) {
    std::vector<BYTE> bytes(n);
    for (BYTE& b : bytes)
        b = static_cast<BYTE>(rng());
    return bytes;
}

// Three percentages summing to 100, some of them 0.
void randomWeights(std::mt19937& rng, uint8_t (&w)[3]) {
    const DWORD a = uniformIn(rng, 0, 100), b = uniformIn(rng, 0, 100 - a);
    w[0] = static_cast<uint8_t>(a);
    w[1] = static_cast<uint8_t>(b);
    w[2] = static_cast<uint8_t>(100 - a - b);
    if (uniformIn(rng, 0, 3) == 0)
        std::swap(w[uniformIn(rng, 0, 2)], w[uniformIn(rng, 0, 2)]);
}

// Taps around a base that moves by `step` samples an output, within a source line.
TapPlan randomPlan(std::mt19937& rng, uint32_t sourceSamples, uint32_t samples, uint32_t step,
                   bool twoTaps) {
    TapPlan plan;
    EXPECT_TRUE(plan.allocate(samples, sourceSamples));
    for (uint32_t i = 0; i < samples; ++i) {
        uint32_t offsets[3];
        uint8_t weights[3];
        const uint32_t base = std::min<uint32_t>(i * step / 4, sourceSamples - 1);
        for (uint32_t k = 0; k < 3; ++k)
            offsets[k] = std::min<uint32_t>(base + k * uniformIn(rng, 0, 3), sourceSamples - 1);
        randomWeights(rng, weights);
        if (twoTaps) {
            weights[0] = static_cast<uint8_t>(weights[0] + weights[2]);
            weights[2] = 0;
        }
        plan.set(i, offsets, weights);
    }
    return plan;
}

// The sums the area kernels compute, written out.
std::vector<uint16_t> filteredRow(const TapPlan& plan, const std::vector<BYTE>& row) {
    std::vector<uint16_t> out(plan.samples);
    for (uint32_t i = 0; i < plan.samples; ++i) {
        for (uint32_t k = 0; k < 3; ++k)
            out[i] = static_cast<uint16_t>(out[i] +
                                           plan.weights[i * 3 + k] * row[plan.offsets[i * 3 + k]]);
    }
    return out;
}

TEST(ScanKernelsTest, AreaKernelsOfEveryLevelMatchTheirSums) {
    std::mt19937 rng(11);
    kvarn::test::forEachCpuLevel([&] {
        const AreaKernels k = areaKernels(kvarn::simd::activeCpuLevel());
        for (int trial = 0; trial < 300; ++trial) {
            const uint32_t sourceSamples = uniformIn(rng, 1, 700);
            const uint32_t samples = uniformIn(rng, 1, 300);
            // Steps of 1/4 to 40 samples: the widest leave the vector blocks out.
            const uint32_t step = uniformIn(rng, 1, trial % 10 == 0 ? 160 : 12);
            for (bool twoTaps : {false, true}) {
                TapPlan rows = randomPlan(rng, sourceSamples, samples, step, twoTaps);
                ASSERT_TRUE(k.prepare(rows));
                const std::vector<BYTE> row = randomBytes(rng, sourceSamples);
                std::vector<uint16_t> got(samples + 1, 7), want = filteredRow(rows, row);
                want.push_back(7);
                k.filterRow(rows, row.data(), got.data());
                ASSERT_EQ(got, want) << "filterRow, trial " << trial << ", " << rows.vector.count
                                     << " blocks of " << rows.vector.samples;
            }

            uint8_t w8[3];
            randomWeights(rng, w8);
            const int32_t w[3] = {w8[0], w8[1], w8[2]};
            const size_t count = uniformIn(rng, 0, 200);
            std::vector<uint16_t> r[3];
            for (auto& v : r) {
                v.resize(count + 1);
                for (uint16_t& x : v)
                    x = static_cast<uint16_t>(uniformIn(rng, 0, 25500));
            }
            std::vector<BYTE> gotLine(count + 1, 7), wantLine(count + 1, 7);
            k.combineRows(r[0].data(), r[1].data(), r[2].data(), w, count, gotLine.data());
            for (size_t i = 0; i < count; ++i)
                wantLine[i] =
                    static_cast<BYTE>((w[0] * r[0][i] + w[1] * r[1][i] + w[2] * r[2][i]) / 10000);
            ASSERT_EQ(gotLine, wantLine) << "combineRows, trial " << trial;
        }
    });
}

TEST(ScanKernelsTest, LinearKernelsOfEveryLevelMatchTheirQuotients) {
    std::mt19937 rng(12);
    kvarn::test::forEachCpuLevel([&] {
        const LinearKernels k = linearKernels(kvarn::simd::activeCpuLevel());
        for (int trial = 0; trial < 300; ++trial) {
            // Widths up to 20,000 pixels: divisors above what the vector loop takes, too.
            const uint32_t s = uniformIn(rng, 1, trial % 20 == 0 ? 20000 : 400);
            const uint32_t d = uniformIn(rng, 1, trial % 20 == 1 ? 20000 : 400);
            LinearPlan plan;
            ASSERT_TRUE(plan.allocate(d));
            plan.sourceSamples = s;
            plan.divisor = d;
            for (uint32_t j = 0; j < d; ++j) {
                const uint64_t pos = uint64_t{j} * s;
                plan.first[j] = static_cast<uint32_t>(pos / d);
                plan.second[j] = std::min<uint32_t>(plan.first[j] + 1, s - 1);
                plan.weight[j] = static_cast<uint32_t>(pos % d);
            }
            ASSERT_TRUE(k.prepare(plan));
            const std::vector<BYTE> src = randomBytes(rng, s);
            std::vector<BYTE> got(d + 1, 7), want(d + 1, 7);
            k.scaleSamples(plan, src.data(), got.data());
            for (uint32_t j = 0; j < d; ++j) {
                const uint64_t f = plan.weight[j];
                want[j] =
                    static_cast<BYTE>(((d - f) * src[plan.first[j]] + f * src[plan.second[j]]) / d);
            }
            ASSERT_EQ(got, want) << "scaleSamples " << s << " -> " << d;

            const size_t count = uniformIn(rng, 0, 300);
            const auto previous = randomBytes(rng, count), current = randomBytes(rng, count);
            const uint32_t wc = uniformIn(rng, 0, trial % 3 == 0 ? 40000 : 300);
            const uint32_t wp = uniformIn(rng, wc == 0 ? 1 : 0, 300);
            std::vector<BYTE> gotLine(count + 1, 7), wantLine(count + 1, 7);
            k.blendLines(previous.data(), current.data(), gotLine.data(), count, wc, wp);
            for (size_t i = 0; i < count; ++i)
                wantLine[i] = static_cast<BYTE>(
                    (uint64_t{wc} * current[i] + uint64_t{wp} * previous[i]) / (uint64_t{wc} + wp));
            ASSERT_EQ(gotLine, wantLine) << "blendLines " << wc << ", " << wp;
        }
    });
}

TEST(ScanKernelsTest, ColourLoopsOfEveryLevelMatchThePortableOnes) {
    std::mt19937 rng(13);
    kvarn::test::forEachCpuLevel([&] {
        const DegapLine degap = selectDegapLine();
        const ConvertLine toPixels = selectPlanesToPixels(), toPlanes = selectPixelsToPlanes();
        for (size_t width = 0; width < 300; width += uniformIn(rng, 1, 9)) {
            const auto r = randomBytes(rng, 3 * width), g = randomBytes(rng, 3 * width),
                       b = randomBytes(rng, 3 * width);
            std::vector<BYTE> got(3 * width + 1, 7), want(3 * width + 1, 7);
            degap(r.data(), g.data(), b.data(), got.data(), width);
            degapLinePortable(r.data(), g.data(), b.data(), want.data(), width);
            ASSERT_EQ(got, want) << "degap, width " << width;
            toPixels(r.data(), got.data(), width);
            planesToPixelsPortable(r.data(), want.data(), width);
            ASSERT_EQ(got, want) << "planes to pixels, width " << width;
            toPlanes(r.data(), got.data(), width);
            pixelsToPlanesPortable(r.data(), want.data(), width);
            ASSERT_EQ(got, want) << "pixels to planes, width " << width;
        }
    });
}

}  // namespace
