// CIpmBmpSourceC on any file. A 24-bit uncompressed BMP whose pixel data follows the headers and
// holds every row is taken, anything else refused with E_FAIL. A taken file is delivered top
// row first, each row as the file holds it with blue-green-red turned to red-green-blue, lines
// past the last zero, whatever nLine the caller asks for; initialize starts again from the top.
//
// Input: the file. The nLine splits come from a generator seeded with the input.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ipm/filters/test_sources.h"
#include "kit/fuzz_env.h"
#include "kit/fuzz_input.h"

namespace {

using kvarn::fuzz::SplitMix;
using kvarn::ipm::CIpmBmpSourceC;

constexpr size_t kMaxFile = 1 << 20;
// Bytes asked for in one call at most, and lines pulled in all at most.
constexpr uint64_t kMaxCallBytes = 256 << 10;
constexpr uint64_t kMaxLines = 1 << 16;

uint32_t le32(std::string_view file, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(file[at])) |
           static_cast<uint32_t>(static_cast<uint8_t>(file[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(file[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(file[at + 3])) << 24;
}

// The file as the source should see it, computed straight from its bytes.
struct BmpModel {
    bool taken = false;
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t stride = 0;

    explicit BmpModel(std::string_view file) {
        constexpr size_t kHeaders = 54;
        if (file.size() < kHeaders || file.substr(0, 2) != "BM" || le32(file, 10) != kHeaders ||
            (le32(file, 28) & 0xFFFF) != 24 || le32(file, 30) != 0) {
            return;
        }
        const auto w = static_cast<int32_t>(le32(file, 18));
        const auto h = static_cast<int32_t>(le32(file, 22));
        if (w <= 0 || h <= 0)
            return;
        width = static_cast<uint32_t>(w);
        height = static_cast<uint32_t>(h);
        stride = (3ull * width + 3) / 4 * 4;
        taken = kHeaders + (height - 1ull) * stride + 3ull * width <= file.size();
    }

    // Output line `line`: file row height - 1 - line, blue and red exchanged; zero past the end.
    std::vector<uint8_t> line(std::string_view file, uint64_t index) const {
        std::vector<uint8_t> out(3ull * width, 0);
        if (index >= height)
            return out;
        const uint64_t start = 54 + (height - 1 - index) * stride;
        for (uint32_t x = 0; x < width; ++x) {
            out[3 * x] = static_cast<uint8_t>(file[start + 3 * x + 2]);
            out[3 * x + 1] = static_cast<uint8_t>(file[start + 3 * x + 1]);
            out[3 * x + 2] = static_cast<uint8_t>(file[start + 3 * x]);
        }
        return out;
    }
};

// Pulls lines from `first` on in calls of random nLine and compares them with the model.
uint64_t pullAndCompare(CIpmBmpSourceC& source, const BmpModel& model, std::string_view file,
                        uint64_t first, uint64_t count, SplitMix& splits) {
    const uint64_t lineSize = 3ull * model.width;
    const uint64_t perCall = lineSize == 0 ? 1 : std::max<uint64_t>(1, kMaxCallBytes / lineSize);
    uint64_t next = first;
    while (next < first + count) {
        const auto nLine =
            static_cast<DWORD>(splits.below(std::min(perCall, first + count - next) + 1));
        // Exactly the bytes asked for, so that a write past them is seen.
        const size_t bytes = static_cast<size_t>(nLine * lineSize);
        std::unique_ptr<BYTE[]> buffer(new BYTE[bytes]);
        DWORD result = 0xFFFFFFFF;
        const HRESULT hr = source.getLinesData(nLine, buffer.get(), &result);
        KVARN_FUZZ_CHECK(hr == S_OK, "getLinesData(%u) answered 0x%08x", nLine,
                         static_cast<unsigned>(hr));
        KVARN_FUZZ_CHECK(result == bytes, "getLinesData(%u) reported %u bytes, not %zu", nLine,
                         result, bytes);
        for (DWORD i = 0; i < nLine; ++i, ++next) {
            const std::vector<uint8_t> expected = model.line(file, next);
            KVARN_FUZZ_CHECK(
                std::memcmp(buffer.get() + i * lineSize, expected.data(), expected.size()) == 0,
                "line %llu differs from the file's row", static_cast<unsigned long long>(next));
        }
    }
    return next;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxFile)
        return 0;
    const std::string_view file(reinterpret_cast<const char*>(data), size);
    const std::string path = kvarn::fuzz::processFolder() + "/input.bmp";
    kvarn::fuzz::writeWholeFile(path, data, size);
    const size_t descriptors = kvarn::fuzz::openDescriptorCount();
    SplitMix splits = SplitMix::fromBytes(data, size);
    const BmpModel model(file);
    {
        CIpmBmpSourceC source;
        KVARN_FUZZ_CHECK(source.setParameters(path.c_str()) == S_OK, "setParameters failed");
        const HRESULT hr = source.initialize();
        KVARN_FUZZ_CHECK(hr == (model.taken ? S_OK : E_FAIL),
                         "initialize answered 0x%08x for a file it should %s",
                         static_cast<unsigned>(hr), model.taken ? "take" : "refuse");
        if (hr == S_OK) {
            KVARN_FUZZ_CHECK(
                source.getImageWidth() == model.width && source.getImageHeight() == model.height &&
                    source.getLineBufferSize() == 3ull * model.width,
                "sizes %u x %u, %u bytes a line, are not the file's", source.getImageWidth(),
                source.getImageHeight(), source.getLineBufferSize());
            // Every line, a few past the last, then again from the top after initialize.
            const uint64_t lines = std::min<uint64_t>(model.height + splits.below(3), kMaxLines);
            pullAndCompare(source, model, file, 0, lines, splits);
            KVARN_FUZZ_CHECK(source.initialize() == S_OK, "a second initialize failed");
            pullAndCompare(source, model, file, 0, std::min<uint64_t>(lines, 2), splits);
        }
        KVARN_FUZZ_CHECK(source.uninitialize() == S_OK, "uninitialize failed");
        // Read after uninitialize: no data, but no fault either.
        const DWORD lineSize = source.getLineBufferSize();
        if (lineSize <= kMaxCallBytes) {
            std::unique_ptr<BYTE[]> buffer(new BYTE[lineSize]);
            DWORD result = 0;
            source.getLinesData(1, buffer.get(), &result);
        }
    }
    KVARN_FUZZ_CHECK(kvarn::fuzz::openDescriptorCount() == descriptors,
                     "a file descriptor was left open");
    return 0;
}
