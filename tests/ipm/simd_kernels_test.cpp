// Every kernel at every CPU level this processor has, against a reference model (a direct
// per-byte transcription) and against the portable kernel: random runs of 1 ... 10,000 bytes or
// pixels at random offsets, guard bytes around each run checked untouched.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "ipm/every_cpu_level.h"
#include "ipm/simd/bitonal_kernels.h"
#include "ipm/simd/lookup_kernels.h"

namespace kvarn::simd {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes randomBytes(std::mt19937& rng, size_t n) {
    Bytes bytes(n);
    for (uint8_t& b : bytes)
        b = static_cast<uint8_t>(rng());
    return bytes;
}

// Lengths where the vector loops and their tails meet, then random ones up to 10,000.
std::vector<size_t> runLengths(std::mt19937& rng) {
    std::vector<size_t> lengths = {1,   2,   7,   8,   9,   15,  16,  17,   31,   32,  33,
                                   63,  64,  65,  127, 128, 129, 191, 192,  193,  255, 256,
                                   257, 383, 384, 385, 447, 448, 449, 9999, 10000};
    std::uniform_int_distribution<size_t> any(1, 10000);
    // With the 31 fixed lengths this makes 91.
    for (int k = 0; k < 60; ++k)
        lengths.push_back(any(rng));
    return lengths;
}

// `size` bytes at a random offset (so no alignment is assumed) with guard bytes on both sides.
class GuardedRun {
  public:
    // The run starts 64 to 127 bytes into the buffer. Members are initialised in the order they
    // are declared, so m_offset and m_size must stay ahead of m_buffer, whose size is computed
    // from them.
    GuardedRun(std::mt19937& rng, const Bytes& content)
        : m_offset(kGuard + rng() % 64),
          m_size(content.size()),
          m_buffer(m_offset + m_size + kGuard, kGuardByte) {
        std::copy(content.begin(), content.end(), data());
    }
    uint8_t* data() { return m_buffer.data() + m_offset; }
    Bytes bytes() const {
        return Bytes(m_buffer.begin() + static_cast<ptrdiff_t>(m_offset),
                     m_buffer.begin() + static_cast<ptrdiff_t>(m_offset + m_size));
    }
    bool guardsIntact() const {
        // Checks the whole buffer outside the run, including the random part of the offset in
        // front of it.
        for (size_t i = 0; i < m_buffer.size(); ++i) {
            if ((i < m_offset || i >= m_offset + m_size) && m_buffer[i] != kGuardByte)
                return false;
        }
        return true;
    }

  private:
    static constexpr size_t kGuard = 64;
    static constexpr uint8_t kGuardByte = 0xA5;
    size_t m_offset;
    size_t m_size;
    Bytes m_buffer;
};

// The kernel's bytes over `input`, the guards checked.
Bytes mapped(std::mt19937& rng, LookupKernel kernel, const Bytes& input, const Bytes& table) {
    // The kernel works in place on a copy, so the caller can hand the same input to every level.
    GuardedRun run(rng, input);
    kernel(run.data(), input.size(), table.data());
    EXPECT_TRUE(run.guardsIntact()) << input.size() << " bytes";
    return run.bytes();
}

TEST(SimdKernelTest, LookupsMatchTheReferenceAndThePortableKernel) {
    struct Form {
        const char* name;
        LookupKernel (*kernelFor)(CpuLevel);
        // Number of 256-byte tables laid end to end, used in turn by successive bytes.
        size_t tables;
    } forms[] = {{"gray", grayLookupKernel, 1}, {"colour", colorLookupKernel, 3}};
    std::mt19937 rng(11);
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        for (size_t length : runLengths(rng)) {
            const Bytes table = randomBytes(rng, 256 * form.tables);
            const Bytes input = randomBytes(rng, length);
            Bytes expected(length);
            // For colour, byte 4 uses table 4 % 3 = 1 and so reads table[256 + input[4]]. Lengths
            // need not be multiples of 3: 10,000 bytes end after the first byte of a pixel.
            for (size_t i = 0; i < length; ++i)
                expected[i] = table[256 * (i % form.tables) + input[i]];
            ASSERT_EQ(mapped(rng, form.kernelFor(CpuLevel::kPortable), input, table), expected)
                << length;
            test::atEveryCpuLevel([&](CpuLevel level) {
                ASSERT_EQ(mapped(rng, form.kernelFor(level), input, table), expected) << length;
            });
        }
    }
}

// Pixel x sets bit 7 - x % 8 of byte x / 8 when gray >= threshold, as signed integers.
Bytes referencePack(const Bytes& gray, int32_t threshold) {
    // Rounded up, so 9 pixels take 2 bytes; the unused low bits of the last byte stay 0, and the
    // kernels must leave them so too.
    Bytes bits((gray.size() + 7) / 8, 0);
    for (size_t x = 0; x < gray.size(); ++x) {
        if (int32_t{gray[x]} >= threshold)
            bits[x / 8] |= static_cast<uint8_t>(0x80 >> x % 8);
    }
    return bits;
}

Bytes packed(std::mt19937& rng, ThresholdKernel kernel, const Bytes& gray, int32_t threshold) {
    // Filled with a mixed pattern beforehand, so a kernel that merges bits into old output, or
    // leaves the spare bits of the last byte unset, gives a mismatch.
    GuardedRun bits(rng, Bytes((gray.size() + 7) / 8, 0x3C));
    // The input gets guards as well, and its bytes are compared afterwards, because packing must
    // only read it.
    GuardedRun in(rng, gray);
    kernel(in.data(), bits.data(), gray.size(), threshold);
    EXPECT_TRUE(bits.guardsIntact() && in.guardsIntact()) << gray.size() << " pixels";
    EXPECT_EQ(in.bytes(), gray) << "the gray input was changed";
    return bits.bytes();
}

TEST(SimdKernelTest, ThresholdPackMatchesTheReferenceForEveryThreshold) {
    std::mt19937 rng(12);
    // Limits outside the byte range: every pixel reaches the negative ones and none reaches 256 or
    // more. A kernel that cut the threshold to a byte would treat 256 as 0 and set every bit.
    std::vector<int32_t> thresholds = {std::numeric_limits<int32_t>::min(), -1, 256, 1000,
                                       std::numeric_limits<int32_t>::max()};
    for (int32_t t = 0; t <= 255; ++t)
        thresholds.push_back(t);
    // Drawn once for all thresholds. There are 261 thresholds and 91 widths, so k % 91 visits each
    // width at least twice.
    const std::vector<size_t> widths = runLengths(rng);
    for (size_t k = 0; k < thresholds.size(); ++k) {
        const int32_t threshold = thresholds[k];
        // Every width against some thresholds, every threshold against some widths.
        for (size_t width : {widths[k % widths.size()], widths[(k * 7 + 3) % widths.size()]}) {
            // Values next to the threshold are the ones a wrong compare gets wrong.
            Bytes gray = randomBytes(rng, width);
            // About half the pixels become threshold - 1, threshold or threshold + 1. The sum is
            // 64-bit because the extreme thresholds would overflow 32 bits; the cast then wraps
            // it, so threshold 0 gives 255, 0 or 1.
            for (uint8_t& g : gray) {
                if (rng() % 2 == 0)
                    g = static_cast<uint8_t>(int64_t{threshold} + int64_t(rng() % 3) - 1);
            }
            const Bytes expected = referencePack(gray, threshold);
            ASSERT_EQ(packed(rng, thresholdKernel(CpuLevel::kPortable), gray, threshold), expected)
                << "threshold " << threshold << ", width " << width;
            test::atEveryCpuLevel([&](CpuLevel level) {
                ASSERT_EQ(packed(rng, thresholdKernel(level), gray, threshold), expected)
                    << "threshold " << threshold << ", width " << width;
            });
        }
    }
}

TEST(SimdKernelTest, InvertMatchesTheReferenceAndThePortableKernel) {
    std::mt19937 rng(13);
    for (size_t length : runLengths(rng)) {
        const Bytes input = randomBytes(rng, length);
        Bytes expected(length);
        for (size_t i = 0; i < length; ++i)
            expected[i] = static_cast<uint8_t>(~input[i]);
        // Each call inverts a fresh guarded copy; inverting one shared buffer in place would undo
        // the previous kernel's work.
        const auto inverted = [&](InvertKernel kernel) {
            GuardedRun run(rng, input);
            kernel(run.data(), length);
            EXPECT_TRUE(run.guardsIntact()) << length << " bytes";
            return run.bytes();
        };
        ASSERT_EQ(inverted(invertKernel(CpuLevel::kPortable)), expected) << length;
        test::atEveryCpuLevel(
            [&](CpuLevel level) { ASSERT_EQ(inverted(invertKernel(level)), expected) << length; });
    }
}

}  // namespace
}  // namespace kvarn::simd
