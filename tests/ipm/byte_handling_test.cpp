#include "ipm/filters/byte_handling.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ipm/kit/filter_kit.h"
#include "scale_reference.h"

namespace {

using namespace kvarn::ipm;
using kvarn::test::FilterTrial;
using kvarn::test::Image;
using kvarn::test::MemorySource;
using kvarn::test::PixelFormat;
using kvarn::test::ReferenceCheck;
using kvarn::test::uniformIn;

std::unique_ptr<CIpmByteHandling> byteFilter(IIpmImageSource& source, LONG byte, WORD mode,
                                             LONG compression = 0) {
    auto filter = std::make_unique<CIpmByteHandling>();
    EXPECT_EQ(filter->setImageSource(&source), S_OK);
    EXPECT_EQ(filter->setParameters(byte, mode, compression), S_OK);
    return filter;
}

// Whole lines: the first min(Ls, byte) bytes of each. Planes cut down: plane k from k (W + c)
// to k W, c a third of the difference.
Image referenceCopy(const Image& in, DWORD byte, WORD mode) {
    const DWORD w = in.width, ls = in.stride;
    Image out = Image::blank(w, in.height, mode == 1 ? 3 * w : std::min(ls, byte), byte);
    const DWORD c = (ls - std::min(ls, byte)) / 3;
    for (DWORD y = 0; y < in.height; ++y) {
        for (DWORD i = 0; i < out.rowBytes; ++i)
            out.line(y)[i] = in.line(y)[mode == 1 ? i + (i / w) * c : i];
    }
    return out;
}

TEST(ByteHandlingTest, WholeLinesAndCutPlanesMatchReference) {
    for (WORD mode : {WORD{0}, WORD{1}, WORD{7}}) {
        ReferenceCheck check;
        check.input = PixelFormat::kColor;
        check.maxPadding = 40;
        check.build = [mode](IIpmImageSource& source, const Image& in, std::mt19937& rng) {
            // Planes are only cut here (their room-making layout leaves gaps unwritten).
            const DWORD byte = mode == 1 ? uniformIn(rng, 3 * in.width, in.stride)
                                         : uniformIn(rng, 0, in.stride + 20);
            const WORD m = mode == 1 ? 1 : mode;
            return FilterTrial{byteFilter(source, static_cast<LONG>(byte), m),
                               referenceCopy(in, byte, m)};
        };
        kvarn::test::expectMatchesReference(check);
    }
}

struct Layout {
    DWORD width, sourceLine, byte;
    WORD mode;
    std::vector<DWORD> fromPlanes, toPlanes;  // mode 1: where each plane starts
};

// Worked layouts: whole lines cut or given room, planes moved by a third of the difference each.
TEST(ByteHandlingTest, PaddingCutOrRoomMade) {
    const Layout layouts[] = {
        {1700, 5104, 5100, 0, {0}, {0}},
        {1700, 5100, 5104, 0, {0}, {0}},
        {1700, 5112, 5100, 1, {0, 1704, 3408}, {0, 1700, 3400}},
        {1700, 5100, 5112, 1, {0, 1700, 3400}, {0, 1704, 3408}},
        {1700, 5100, 5100, 1, {0, 1700, 3400}, {0, 1700, 3400}},
    };
    std::mt19937 rng(2);
    for (const Layout& l : layouts) {
        const Image in =
            kvarn::test::randomImage(rng, PixelFormat::kGray, l.sourceLine, 3, l.sourceLine);
        Image source = in;
        source.width = l.width;
        MemorySource memory(source);
        auto filter = byteFilter(memory, static_cast<LONG>(l.byte), l.mode);
        ASSERT_EQ(filter->initialize(), S_OK);
        EXPECT_EQ(filter->getLineBufferSize(), l.byte);
        std::vector<BYTE> out(size_t{3} * l.byte, 0xEE);
        DWORD result = 0;
        ASSERT_EQ(filter->getLinesData(3, out.data(), &result), S_OK);
        EXPECT_EQ(result, 3 * l.byte);
        for (DWORD y = 0; y < 3; ++y) {
            std::vector<BYTE> expected(l.byte, 0xEE);
            const DWORD run = l.mode == 1 ? l.width : std::min(l.sourceLine, l.byte);
            for (size_t k = 0; k < l.fromPlanes.size(); ++k) {
                std::copy_n(in.line(y) + l.fromPlanes[k], run, expected.begin() + l.toPlanes[k]);
            }
            EXPECT_EQ(std::vector<BYTE>(out.begin() + y * l.byte, out.begin() + (y + 1) * l.byte),
                      expected)
                << l.sourceLine << " to " << l.byte << ", mode " << l.mode << ", line " << y;
        }
    }
}

// 512,000-byte blocks for small images, 3,072,000 for large ones; a compressed scan counts as
// large only above 24,576,000 bytes.
TEST(ByteHandlingTest, BlockSizes) {
    EXPECT_EQ(CIpmByteHandling::blockLines(1000, 7000, 5000, false), 3072000u / 7000);
    EXPECT_EQ(CIpmByteHandling::blockLines(1000, 7000, 5000, true), 512000u / 7000);
    EXPECT_EQ(CIpmByteHandling::blockLines(1000, 5000, 7000, false), 3072000u / 7000);
    EXPECT_EQ(CIpmByteHandling::blockLines(100, 5100, 5100, false), 512000u / 5100);
    EXPECT_EQ(CIpmByteHandling::blockLines(4000, 7000, 7000, true), 3072000u / 7000);
    EXPECT_EQ(CIpmByteHandling::blockLines(2, 4000000, 10, false), 1u);
}

TEST(ByteHandlingTest, ZeroLinesWriteNothing) {
    MemorySource source(Image::blank(4, 4, 16, 16));
    auto filter = byteFilter(source, 12, 0);
    ASSERT_EQ(filter->initialize(), S_OK);
    DWORD result = 5;
    EXPECT_EQ(filter->getLinesData(0, nullptr, &result), S_OK);
    EXPECT_EQ(result, 0u);
    EXPECT_TRUE(source.requests().empty());
}

// No source, a negative line size, planes that do not fit, lines past the last one: each refused
// with a code.
TEST(ByteHandlingTest, RefusesWhatItCannotServe) {
    CIpmByteHandling unconnected;
    EXPECT_EQ(unconnected.initialize(), E_POINTER);

    struct Case {
        DWORD width, sourceLine;
        LONG byte;
        WORD mode;
    };
    for (const Case& c : {Case{4, 16, -1, 0}, Case{4, 11, 12, 1}, Case{4, 12, 11, 1}}) {
        MemorySource source(Image::blank(c.width, 2, c.sourceLine, c.sourceLine));
        auto refused = byteFilter(source, c.byte, c.mode);
        EXPECT_EQ(refused->initialize(), E_INVALIDARG);
        EXPECT_EQ(source.uninitializeCount(), 1);
    }

    std::mt19937 rng(3);
    const Image in = kvarn::test::randomImage(rng, PixelFormat::kGray, 10, 4, 10);
    MemorySource source(in);
    auto filter = byteFilter(source, 10, 0);
    ASSERT_EQ(filter->initialize(), S_OK);
    std::vector<BYTE> out(60);
    DWORD result = 0;
    EXPECT_EQ(filter->getLinesData(6, out.data(), &result), E_FAIL);
    EXPECT_EQ(result, 60u);
    EXPECT_EQ(std::vector<BYTE>(out.begin(), out.begin() + 40), in.bytes);
    EXPECT_EQ(source.pastEndLines(), 0u);
}

// The source's failure ends the call with its code; a positive answer of the source is not
// passed on; the filter works again after uninitialize and a new source.
TEST(ByteHandlingTest, SourceFailurePassesOnAndTheFilterRecovers) {
    std::mt19937 rng(4);
    const Image in = kvarn::test::randomImage(rng, PixelFormat::kGray, 5000, 300, 5004);
    MemorySource fresh(in);
    MemorySource source(in);
    source.failLinesAt(2, E_FAIL);
    auto filter = byteFilter(source, 5000, 0);
    ASSERT_EQ(filter->initialize(), S_OK);
    std::vector<BYTE> out(size_t{300} * 5000);
    DWORD result = 0;
    EXPECT_EQ(filter->getLinesData(300, out.data(), &result), E_FAIL);
    EXPECT_EQ(result, 300u * 5000);
    EXPECT_EQ(filter->uninitialize(), S_OK);
    ASSERT_EQ(filter->setImageSource(&fresh), S_OK);
    ASSERT_EQ(filter->initialize(), S_OK);
    EXPECT_EQ(kvarn::test::pullLines(*filter, {300}), referenceCopy(in, 5000, 0).bytes);
}

}  // namespace
