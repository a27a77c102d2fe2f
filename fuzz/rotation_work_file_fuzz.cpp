// The rotation work file through CIpmImageSourceRotate, set up as the scan path sets it up (and
// with other boundaries and headers): files of the right size, cut short, too long or of any
// length. Each request of random nLine answers S_OK with the lines of the pixel table (angle 0:
// row d + k, column x; 90: row Hs - 1 - x, column d + k; 180: row Hs - 1 - d - k, column
// Ws - 1 - x; 270: row x, column Ws - 1 - d - k), exactly when the file holds every pixel byte
// those lines need (a bitonal image: every pixel byte of the image); otherwise HFILE_ERROR, the
// reading position kept (gray and colour report the request's bytes, bitonal leaves the count
// alone). A request past the last line fails (E_FAIL, no bytes). initialize starts again; no
// descriptor stays open.
//
// Input: colour mode, angle, boundary, header (choose), width and height (16 bits each), how the
// file is sized (a byte), then the file's bytes. The nLine splits and the bytes that fill a file
// to its size come from a generator seeded with the input.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ipm/filters/rotate.h"
#include "kit/fuzz_env.h"
#include "kit/fuzz_input.h"

namespace {

using kvarn::fuzz::FuzzInput;
using kvarn::fuzz::SplitMix;
using kvarn::ipm::CIpmImageSourceRotate;

constexpr uint64_t kMaxFile = 256 << 10;
constexpr uint64_t kMaxCallBytes = 512 << 10;

struct Layout {
    LONG mode = 2;
    LONG angle = 0;
    LONG boundary = 1;
    LONG header = 0;
    LONG width = 1;   // Ws
    LONG height = 1;  // Hs

    bool valid() const {
        return (mode == 0 || mode == 2 || mode == 5) &&
               (angle == 0 || angle == 90 || angle == 180 || angle == 270) && boundary >= 1 &&
               header >= 0 && width >= 1 && height >= 1;
    }
    bool turned() const { return angle == 90 || angle == 270; }
    uint64_t lineBytes(uint64_t pixels) const {
        return mode == 0 ? (pixels - 1) / 8 + 1 : mode == 5 ? 3 * pixels : pixels;
    }
    uint64_t sourceLine() const { return lineBytes(static_cast<uint64_t>(width)); }
    uint64_t fileLine() const {
        const uint64_t bits = mode == 0 ? 1 : mode == 2 ? 8 : 24;
        const auto b = static_cast<uint64_t>(boundary);
        return b * ((bits * static_cast<uint64_t>(width) + 8 * b - 1) / (8 * b));
    }
    uint64_t bytesPerPixel() const { return mode == 5 ? 3 : 1; }
    DWORD outWidth() const { return static_cast<DWORD>(turned() ? height : width); }
    DWORD outHeight() const { return static_cast<DWORD>(turned() ? width : height); }
    uint64_t outLine() const { return lineBytes(outWidth()); }
    // Bytes up to the end of the image's last pixel byte.
    uint64_t wholeImageEnd() const {
        return static_cast<uint64_t>(header) + (static_cast<uint64_t>(height) - 1) * fileLine() +
               sourceLine();
    }
};

// The file as the filter should read it.
class RotationModel {
  public:
    RotationModel(const Layout& l, const std::vector<uint8_t>& file) : m_l(l), m_file(file) {}

    // Whether the file holds every byte that output lines d ... d + n - 1 need.
    bool holds(DWORD d, DWORD n) const {
        const uint64_t h = static_cast<uint64_t>(m_l.header);
        const uint64_t lastRow = h + (static_cast<uint64_t>(m_l.height) - 1) * m_l.fileLine();
        uint64_t end = 0;
        if (m_l.mode == 0) {
            end = m_l.wholeImageEnd();
        } else if (m_l.angle == 0) {
            end = h + (uint64_t{d} + n - 1) * m_l.fileLine() + m_l.sourceLine();
        } else if (m_l.angle == 180) {
            end =
                h + (static_cast<uint64_t>(m_l.height) - 1 - d) * m_l.fileLine() + m_l.sourceLine();
        } else if (m_l.angle == 90) {
            end = lastRow + (uint64_t{d} + n) * m_l.bytesPerPixel();
        } else {
            end = lastRow + (static_cast<uint64_t>(m_l.width) - d) * m_l.bytesPerPixel();
        }
        return end <= m_file.size();
    }

    // Output line `line`.
    std::vector<uint8_t> line(DWORD index) const {
        const DWORD w = m_l.outWidth();
        std::vector<uint8_t> out(m_l.outLine(), 0);
        if (m_l.mode == 0 && m_l.angle == 0) {  // the row's bytes as stored, padding bits too
            const uint64_t rowStart =
                static_cast<uint64_t>(m_l.header) + uint64_t{index} * m_l.fileLine();
            std::memcpy(out.data(), m_file.data() + rowStart, out.size());
            return out;
        }
        const auto ws = static_cast<DWORD>(m_l.width), hs = static_cast<DWORD>(m_l.height);
        for (DWORD x = 0; x < w; ++x) {
            DWORD row = 0, column = 0;
            switch (m_l.angle) {
                case 0:
                    row = index, column = x;
                    break;
                case 90:
                    row = hs - 1 - x, column = index;
                    break;
                case 180:
                    row = hs - 1 - index, column = ws - 1 - x;
                    break;
                default:
                    row = x, column = ws - 1 - index;
                    break;
            }
            const uint64_t rowStart =
                static_cast<uint64_t>(m_l.header) + uint64_t{row} * m_l.fileLine();
            if (m_l.mode == 0) {
                const uint8_t byte = m_file[static_cast<size_t>(rowStart + column / 8)];
                if (byte & (0x80u >> column % 8))
                    out[x / 8] = static_cast<uint8_t>(out[x / 8] | 0x80u >> x % 8);
            } else {
                const uint64_t b = m_l.bytesPerPixel();
                std::memcpy(out.data() + x * b,
                            m_file.data() + static_cast<size_t>(rowStart + column * b),
                            static_cast<size_t>(b));
            }
        }
        return out;
    }

  private:
    const Layout& m_l;
    const std::vector<uint8_t>& m_file;
};

// Pulls from line 0 until `lines` are out (or `failures` failed requests), against the model.
void pullAndCompare(CIpmImageSourceRotate& rotate, const Layout& l, const RotationModel& model,
                    DWORD lines, SplitMix& splits) {
    const DWORD lineSize = rotate.getLineBufferSize();
    const uint64_t perCall = std::max<uint64_t>(1, kMaxCallBytes / lineSize);
    DWORD d = 0;
    int failures = 0;
    while (d < lines && failures < 3) {
        const auto nLine =
            static_cast<DWORD>(1 + splits.below(std::min<uint64_t>(perCall, lines - d)));
        const size_t bytes = size_t{nLine} * lineSize;
        std::unique_ptr<BYTE[]> buffer(new BYTE[bytes]);
        DWORD result = 0x5A5A5A5A;
        const HRESULT hr = rotate.getLinesData(nLine, buffer.get(), &result);
        if (!model.holds(d, nLine)) {
            const DWORD count = l.mode == 0 ? 0x5A5A5A5A : static_cast<DWORD>(bytes);
            KVARN_FUZZ_CHECK(hr == HFILE_ERROR && result == count,
                             "lines %u + %u need bytes past the file's end: answered 0x%08x, "
                             "%u bytes",
                             d, nLine, static_cast<unsigned>(hr), result);
            ++failures;
            continue;
        }
        KVARN_FUZZ_CHECK(hr == S_OK && result == bytes,
                         "lines %u + %u answered 0x%08x, %u bytes, not S_OK, %zu", d, nLine,
                         static_cast<unsigned>(hr), result, bytes);
        for (DWORD k = 0; k < nLine; ++k) {
            const std::vector<uint8_t> expected = model.line(d + k);
            KVARN_FUZZ_CHECK(
                std::memcmp(buffer.get() + size_t{k} * lineSize, expected.data(), lineSize) == 0,
                "output line %u differs from the file's pixels", d + k);
        }
        d += nLine;
    }
    if (d == l.outHeight()) {
        BYTE byte = 0;
        DWORD result = 0x5A5A5A5A;
        KVARN_FUZZ_CHECK(rotate.getLinesData(1, &byte, &result) == E_FAIL && result == 0,
                         "a request past the last line was served");
    }
}

std::vector<uint8_t> sizedFile(FuzzInput& in, const Layout& l, SplitMix& splits) {
    const uint8_t sizing = in.byte();
    const std::string_view rest = in.rest();
    std::vector<uint8_t> file(rest.begin(), rest.end());
    if (!l.valid() || sizing % 4 == 0)
        return file;  // as given
    const uint64_t whole =
        static_cast<uint64_t>(l.header) + static_cast<uint64_t>(l.height) * l.fileLine();
    uint64_t size = whole;  // 1: exact
    if (sizing % 4 == 2)
        size = whole + 1 + splits.below(64);  // long
    else if (sizing % 4 == 3)
        size = whole - std::min<uint64_t>(whole, 1 + splits.below(l.fileLine() + 2));  // short
    if (size > kMaxFile)
        return file;
    const size_t given = file.size();
    file.resize(static_cast<size_t>(size));
    for (size_t i = given; i < file.size(); ++i)
        file[i] = static_cast<uint8_t>(splits.next());
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    Layout l;
    l.mode = in.choose({2, 5, 0});
    l.angle = in.choose({0, 90, 180, 270});
    l.boundary = in.choose({1, 1, 4, 2, 3, 8, 0});
    l.header = in.choose({0, 0, 54, 1, 7});
    l.width = in.u16();
    l.height = in.u16();
    // The image and the whole bitonal image in memory stay within the caps.
    if (l.valid() && static_cast<uint64_t>(l.height) * l.fileLine() > kMaxFile)
        return 0;
    if (l.valid() && static_cast<uint64_t>(l.header) > kMaxFile)
        return 0;
    SplitMix splits = SplitMix::fromBytes(data, size);
    const std::vector<uint8_t> file = sizedFile(in, l, splits);
    const std::string path = kvarn::fuzz::processFolder() + "/Scan.raw";
    kvarn::fuzz::writeWholeFile(path, file.data(), file.size());
    const size_t descriptors = kvarn::fuzz::openDescriptorCount();
    {
        CIpmImageSourceRotate rotate;
        const HRESULT set = rotate.setParameters(l.mode, l.width, l.height, l.boundary, l.header,
                                                 l.angle, path.c_str());
        KVARN_FUZZ_CHECK(set == (l.valid() ? S_OK : E_INVALIDARG), "setParameters answered 0x%08x",
                         static_cast<unsigned>(set));
        const HRESULT hr = rotate.initialize();
        KVARN_FUZZ_CHECK(hr == (l.valid() ? S_OK : E_FAIL), "initialize answered 0x%08x",
                         static_cast<unsigned>(hr));
        if (hr == S_OK) {
            KVARN_FUZZ_CHECK(rotate.getImageWidth() == l.outWidth() &&
                                 rotate.getImageHeight() == l.outHeight() &&
                                 rotate.getLineBufferSize() == l.outLine(),
                             "sizes %u x %u, %u bytes a line, not the turned image's",
                             rotate.getImageWidth(), rotate.getImageHeight(),
                             rotate.getLineBufferSize());
            const RotationModel model(l, file);
            pullAndCompare(rotate, l, model, l.outHeight(), splits);
            KVARN_FUZZ_CHECK(rotate.initialize() == S_OK, "a second initialize failed");
            pullAndCompare(rotate, l, model, std::min<DWORD>(l.outHeight(), 3), splits);
        }
        KVARN_FUZZ_CHECK(rotate.uninitialize() == S_OK, "uninitialize failed");
        BYTE byte = 0;
        DWORD result = 0x5A5A5A5A;
        KVARN_FUZZ_CHECK(rotate.getLinesData(1, &byte, &result) == E_FAIL && result == 0,
                         "a request after uninitialize was served");
    }
    KVARN_FUZZ_CHECK(kvarn::fuzz::openDescriptorCount() == descriptors,
                     "a file descriptor was left open");
    return 0;
}
