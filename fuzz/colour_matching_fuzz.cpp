// Colour-matching files through CIpmColorMatching. A file whose 60-byte header gives a table of
// at most 196,608 bytes is taken (S_OK), as far as it goes when it is cut short (the bytes it lacks
// count as 0); a longer table is refused (E_FAIL) and leaves a table of zeros. The four gamma
// values of the header reach the caller's four words and nothing beyond them. Lines pulled through
// the filter, in random nLine splits, at every CPU level, equal a per-pixel model: X + offset +
// floor((X mod 8) x slope / 8), cut to 0 ... 255, from the cell of the pixel's top 5 bits. After
// uninitialize the table is gone: lines then come back E_POINTER until setParameters loads one
// again.
//
// Input: width (16 bits, at most 1024), height (at most 64) and line padding (a byte each), then
// the file.
// The pixels and the nLine splits come from a generator seeded with the input.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ipm/filters/color_management.h"
#include "ipm/simd/cpu.h"
#include "kit/fuzz_env.h"
#include "kit/fuzz_input.h"
#include "kit/stream_source.h"

namespace {

using kvarn::fuzz::FuzzInput;
using kvarn::fuzz::SplitMix;
using kvarn::fuzz::StreamSource;
using kvarn::ipm::CIpmColorMatching;

constexpr size_t kMaxFile = 256 << 10;
constexpr DWORD kMaxWidth = 1024;
constexpr DWORD kMaxHeight = 64;
constexpr size_t kCells = 32 * 32 * 32;
constexpr size_t kTableBytes = 2 * 3 * kCells;

uint32_t le(const std::vector<uint8_t>& file, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | file[at + static_cast<size_t>(i)];
    return v;
}

struct FileModel {
    HRESULT result = E_FAIL;
    bool headerRead = false;
    WORD gamma[4] = {};
    std::vector<int8_t> table = std::vector<int8_t>(kTableBytes, 0);

    // A file cut short reads as if the bytes it lacks were 0.
    explicit FileModel(const std::vector<uint8_t>& file) {
        std::vector<uint8_t> header(
            file.begin(), file.begin() + std::min<long>(static_cast<long>(file.size()), 60));
        header.resize(60, 0);
        headerRead = true;
        for (size_t i = 0; i < 4; ++i)
            gamma[i] = static_cast<WORD>(le(header, 46 + 2 * i, 2));
        const uint32_t length = le(header, 56, 4);
        if (length > kTableBytes)
            return;
        const size_t present = file.size() > 60 ? std::min<size_t>(file.size() - 60, length) : 0;
        if (present > 0)
            std::memcpy(table.data(), file.data() + 60, present);
        result = S_OK;
    }

    void correct(uint8_t* pixel) const {
        const size_t cell = static_cast<size_t>(pixel[0] >> 3) * 1024 +
                            static_cast<size_t>(pixel[1] >> 3) * 32 +
                            static_cast<size_t>(pixel[2] >> 3);
        uint8_t out[3];
        for (size_t c = 0; c < 3; ++c) {
            const int x = pixel[c];
            const int offset = table[3 * cell + c];
            const int slope = table[3 * kCells + 3 * cell + c];
            out[c] = static_cast<uint8_t>(std::clamp(x + offset + ((x % 8) * slope >> 3), 0, 255));
        }
        std::memcpy(pixel, out, 3);
    }
};

void pullAndCompare(CIpmColorMatching& filter, const std::vector<uint8_t>& image,
                    const FileModel& model, DWORD width, DWORD height, DWORD lineSize,
                    SplitMix& splits) {
    DWORD line = 0;
    while (line < height) {
        const auto nLine = static_cast<DWORD>(1 + splits.below(height - line));
        const size_t bytes = size_t{nLine} * lineSize;
        std::unique_ptr<BYTE[]> buffer(new BYTE[bytes]);
        DWORD result = 0;
        const HRESULT hr = filter.getLinesData(nLine, buffer.get(), &result);
        KVARN_FUZZ_CHECK(hr == S_OK && result == bytes,
                         "getLinesData(%u) answered 0x%08x, %u bytes", nLine,
                         static_cast<unsigned>(hr), result);
        for (DWORD y = 0; y < nLine && width > 0; ++y) {
            std::vector<uint8_t> expected(
                image.begin() + static_cast<long>((line + y) * lineSize),
                image.begin() + static_cast<long>((line + y) * lineSize + 3 * width));
            for (DWORD x = 0; x < width; ++x)
                model.correct(expected.data() + 3 * x);
            KVARN_FUZZ_CHECK(std::memcmp(buffer.get() + size_t{y} * lineSize, expected.data(),
                                         expected.size()) == 0,
                             "line %u differs from the model's", line + y);
        }
        line += nLine;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const DWORD width = in.u16() % (kMaxWidth + 1);
    const DWORD height = in.byte() % (kMaxHeight + 1);
    const DWORD lineSize = 3 * width + in.byte() % 8;
    const std::string_view rest = in.rest();
    if (rest.size() > kMaxFile)
        return 0;
    const std::vector<uint8_t> file(rest.begin(), rest.end());
    const std::string path = kvarn::fuzz::processFolder() + "/colour.clm";
    kvarn::fuzz::writeWholeFile(path, file.data(), file.size());
    SplitMix splits = SplitMix::fromBytes(data, size);
    const std::vector<kvarn::simd::CpuLevel> levels = kvarn::simd::availableCpuLevels();
    const kvarn::simd::ScopedCpuLevel level(levels[splits.below(levels.size())]);

    std::vector<uint8_t> image(size_t{height} * lineSize);
    for (auto& b : image)
        b = static_cast<uint8_t>(splits.next());
    const FileModel model(file);
    const size_t descriptors = kvarn::fuzz::openDescriptorCount();

    StreamSource source(image, {height, width, lineSize}, splits, false);
    CIpmColorMatching filter;
    KVARN_FUZZ_CHECK(filter.setImageSource(&source) == S_OK, "setImageSource failed");
    // Sentinels either side of the caller's four words.
    WORD words[6] = {0xA5A5, 0x1111, 0x2222, 0x3333, 0x4444, 0x5A5A};
    const HRESULT hr = filter.setParameters(path.c_str(), words + 1);
    KVARN_FUZZ_CHECK(hr == model.result, "setParameters answered 0x%08x, not 0x%08x",
                     static_cast<unsigned>(hr), static_cast<unsigned>(model.result));
    KVARN_FUZZ_CHECK(words[0] == 0xA5A5 && words[5] == 0x5A5A,
                     "setParameters wrote beyond the four gamma values");
    if (model.headerRead) {
        KVARN_FUZZ_CHECK(std::memcmp(words + 1, model.gamma, sizeof model.gamma) == 0,
                         "the gamma values are not the file's");
    }
    KVARN_FUZZ_CHECK(kvarn::fuzz::openDescriptorCount() == descriptors,
                     "the colour-matching file was left open");
    KVARN_FUZZ_CHECK(filter.initialize() == S_OK, "initialize failed");
    KVARN_FUZZ_CHECK(filter.getImageWidth() == width && filter.getImageHeight() == height &&
                         filter.getLineBufferSize() == lineSize,
                     "the sizes are not the source's");
    pullAndCompare(filter, image, model, width, height, lineSize, splits);
    KVARN_FUZZ_CHECK(filter.uninitialize() == S_OK, "uninitialize failed");

    // Without a table the lines come back refused.
    KVARN_FUZZ_CHECK(filter.setImageSource(&source) == S_OK && filter.initialize() == S_OK,
                     "a second initialize failed");
    if (height > 0) {
        std::unique_ptr<BYTE[]> buffer(new BYTE[std::max<DWORD>(lineSize, 1)]);
        DWORD result = 0;
        KVARN_FUZZ_CHECK(filter.getLinesData(1, buffer.get(), &result) == E_POINTER,
                         "lines were served without a table");
    }
    KVARN_FUZZ_CHECK(filter.uninitialize() == S_OK, "the second uninitialize failed");
    return 0;
}
