// CIpmFillSource with any parameters: it reports width x height pixels of bpp bytes, lines of
// width x bpp bytes, and delivers the pattern as one stream that runs on across lines and calls
// (a one-byte pattern fills every byte, an empty one gives zeros), in any split of nLine;
// initialize starts the stream again.
//
// Input: width, height, bpp (32 bits each, little-endian), the pattern's length (16 bits), the
// pattern; the nLine splits come from a generator seeded with the input.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ipm/filters/test_sources.h"
#include "kit/fuzz_env.h"
#include "kit/fuzz_input.h"

namespace {

using kvarn::fuzz::FuzzInput;
using kvarn::fuzz::SplitMix;
using kvarn::ipm::CIpmFillSource;

constexpr uint64_t kMaxCallBytes = 256 << 10;
constexpr uint64_t kMaxBytes = 512 << 10;

// `count` bytes of the stream the source should deliver, from `offset` on.
std::vector<uint8_t> expectedBytes(const std::vector<uint8_t>& pattern, uint64_t offset,
                                   size_t count) {
    std::vector<uint8_t> out(count, 0);
    if (pattern.empty())
        return out;
    size_t at = static_cast<size_t>(offset % pattern.size());
    for (size_t i = 0; i < count; ++i) {
        out[i] = pattern[at];
        at = at + 1 == pattern.size() ? 0 : at + 1;
    }
    return out;
}

// Pulls up to `lines` lines in random splits; answers the stream bytes taken.
uint64_t pullAndCompare(CIpmFillSource& source, const std::vector<uint8_t>& pattern,
                        uint64_t lineSize, uint64_t lines, SplitMix& splits) {
    const uint64_t perCall = lineSize == 0 ? 16 : kMaxCallBytes / lineSize;
    uint64_t offset = 0;
    for (uint64_t line = 0; line < lines && perCall > 0;) {
        const auto nLine = static_cast<DWORD>(splits.below(std::min(perCall, lines - line) + 1));
        const size_t bytes = static_cast<size_t>(nLine * lineSize);
        std::unique_ptr<BYTE[]> buffer(new BYTE[bytes]);
        DWORD result = 0xFFFFFFFF;
        KVARN_FUZZ_CHECK(source.getLinesData(nLine, buffer.get(), &result) == S_OK,
                         "getLinesData(%u) failed", nLine);
        KVARN_FUZZ_CHECK(result == bytes, "getLinesData(%u) reported %u bytes, not %zu", nLine,
                         result, bytes);
        const std::vector<uint8_t> expected = expectedBytes(pattern, offset, bytes);
        KVARN_FUZZ_CHECK(bytes == 0 || std::memcmp(buffer.get(), expected.data(), bytes) == 0,
                         "bytes %llu to %llu of the stream differ from the pattern",
                         static_cast<unsigned long long>(offset),
                         static_cast<unsigned long long>(offset + bytes));
        offset += bytes;
        line += nLine;
    }
    return offset;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    const DWORD width = input.u32();
    const DWORD height = input.u32();
    const DWORD bpp = input.u32();
    const std::vector<uint8_t> pattern =
        input.bytes(std::min<size_t>(input.u16(), input.remaining()));
    SplitMix splits = SplitMix::fromBytes(data, size);

    CIpmFillSource source;
    const HRESULT hr = source.setParameters(width, height, bpp, static_cast<DWORD>(pattern.size()),
                                            pattern.data());
    const uint64_t lineSize = uint64_t{width} * bpp;
    if (hr != S_OK) {
        KVARN_FUZZ_CHECK(hr == E_INVALIDARG && lineSize > 0xFFFFFFFFu,
                         "setParameters(%u, %u, %u) answered 0x%08x", width, height, bpp,
                         static_cast<unsigned>(hr));
        return 0;
    }
    KVARN_FUZZ_CHECK(source.getImageWidth() == width && source.getImageHeight() == height,
                     "sizes %u x %u are not the parameters' %u x %u", source.getImageWidth(),
                     source.getImageHeight(), width, height);
    KVARN_FUZZ_CHECK(source.getLineBufferSize() == lineSize,
                     "line size %u is not width %u x bpp %u", source.getLineBufferSize(), width,
                     bpp);
    KVARN_FUZZ_CHECK(source.initialize() == S_OK, "initialize failed");
    const uint64_t lines =
        std::min<uint64_t>(height + splits.below(2), lineSize == 0 ? 64 : kMaxBytes / lineSize);
    pullAndCompare(source, pattern, lineSize, lines, splits);
    KVARN_FUZZ_CHECK(source.initialize() == S_OK, "a second initialize failed");
    pullAndCompare(source, pattern, lineSize, std::min<uint64_t>(lines, 2), splits);
    KVARN_FUZZ_CHECK(source.uninitialize() == S_OK, "uninitialize failed");
    return 0;
}
