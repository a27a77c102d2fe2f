/*
 * Drives an image filter through random trials and compares its output byte by byte with a model's
 * result. expectMatchesReference draws a size, puts a random image into a MemorySource, lets the
 * caller's build function attach a filter to it, and hands both to runTrial with a random split of
 * the height. runTrial initializes the filter, checks its sizes, pulls the pieces in order and
 * uninitializes it, while the source records what it is asked for. The kit draws from one seeded
 * generator, so an added or removed draw changes everything that comes after it.
 */
#include "ipm/kit/filter_kit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kvarn::test {

namespace {

// Every request buffer gets this many extra bytes of a known value at its end, so a write past the
// requested lines shows up as a changed byte.
constexpr size_t kGuardBytes = 32;
constexpr BYTE kGuardByte = 0xA5;

DWORD uniform(std::mt19937& rng, DWORD low, DWORD high) {
    // The distribution requires low <= high, so an upper bound below `low` is raised to it and the
    // answer is `low`.
    return std::uniform_int_distribution<DWORD>(low, std::max(low, high))(rng);
}

// Pieces that add up to `lines`: all at once, one by one, small pieces or any sizes.
std::vector<DWORD> randomSplit(std::mt19937& rng, DWORD lines) {
    std::vector<DWORD> pieces;
    // Mode 1 has no branch of its own: the piece keeps its initial value of 1. No mode yields a
    // piece of 0, which matters because MemorySource reads a request for 0 lines as byte mode.
    // Zero lines give an empty list.
    const DWORD mode = uniform(rng, 0, 3);
    if (mode == 0) {
        if (lines > 0)
            pieces.push_back(lines);
        return pieces;
    }
    for (DWORD left = lines; left > 0;) {
        DWORD piece = 1;
        if (mode == 2)
            piece = uniform(rng, 1, std::min<DWORD>(left, 8));
        if (mode == 3)
            piece = uniform(rng, 1, left);
        pieces.push_back(piece);
        left -= piece;
    }
    return pieces;
}

std::string describe(const Image& image) {
    std::ostringstream text;
    text << image.width << " x " << image.height << ", " << image.rowBytes << " bytes at stride "
         << image.stride;
    return text.str();
}

// One trial pulled to the end. The first difference ends it.
::testing::AssertionResult runTrial(FilterTrial& trial, const MemorySource& source,
                                    const std::vector<DWORD>& pieces, std::mt19937& rng,
                                    bool allowReadPastEnd) {
    IIpmImageSource& filter = *trial.filter;
    const Image& expected = trial.expected;
    const HRESULT init = filter.initialize();
    if (init != S_OK)
        return ::testing::AssertionFailure() << "initialize answered " << init;
    if (filter.getImageWidth() != expected.width || filter.getImageHeight() != expected.height ||
        filter.getLineBufferSize() != expected.stride) {
        return ::testing::AssertionFailure()
               << "sizes " << filter.getImageWidth() << " x " << filter.getImageHeight()
               << " at stride " << filter.getLineBufferSize() << ", expected "
               << describe(expected);
    }
    DWORD y = 0;
    for (DWORD piece : pieces) {
        const size_t bytes = static_cast<size_t>(piece) * expected.stride;
        std::vector<BYTE> buffer(bytes + kGuardBytes, kGuardByte);
        // Random contents make it unlikely that a byte the filter failed to write equals the
        // reference by chance, as a zeroed buffer could for black pixels.
        for (size_t i = 0; i < bytes; ++i)
            buffer[i] = static_cast<BYTE>(rng());
        // A filter that answers S_OK without setting the result leaves this value behind and fails
        // the size comparison below.
        DWORD result = 0xDEADBEEF;
        const HRESULT hr = filter.getLinesData(piece, buffer.data(), &result);
        if (hr != S_OK || result != bytes) {
            return ::testing::AssertionFailure()
                   << "getLinesData(" << piece << ") at line " << y << " answered " << hr
                   << " with " << result << " bytes, expected " << bytes;
        }
        for (size_t i = bytes; i < buffer.size(); ++i) {
            if (buffer[i] != kGuardByte) {
                return ::testing::AssertionFailure()
                       << "getLinesData(" << piece << ") at line " << y << " wrote byte "
                       << i - bytes << " past the request";
            }
        }
        // y runs on across pieces, so the pieces may not add up to more than expected.height:
        // line(y) has no bounds check. Bytes from rowBytes up to the stride are not compared, so a
        // filter may leave anything there.
        for (DWORD k = 0; k < piece; ++k, ++y) {
            const BYTE* got = buffer.data() + static_cast<size_t>(k) * expected.stride;
            const BYTE* want = expected.line(y);
            for (DWORD b = 0; b < expected.rowBytes; ++b) {
                if (got[b] != want[b]) {
                    return ::testing::AssertionFailure()
                           << "line " << y << " byte " << b << ": got " << int(got[b])
                           << ", reference " << int(want[b]) << " (piece of " << piece << " lines)";
                }
            }
        }
    }
    // Checked after the last piece, because only then is the count complete for the whole image.
    if (!allowReadPastEnd && source.pastEndLines() != 0) {
        return ::testing::AssertionFailure()
               << "asked its source for " << source.pastEndLines() << " lines past the end";
    }
    const HRESULT uninit = filter.uninitialize();
    if (uninit != S_OK)
        return ::testing::AssertionFailure() << "uninitialize answered " << uninit;
    return ::testing::AssertionSuccess();
}

}  // namespace

DWORD pixelBytes(PixelFormat format, DWORD width) {
    switch (format) {
        case PixelFormat::kBitonal:
            // Rounds up to whole bytes: 33 pixels give 32 / 8 + 1 = 5. Width 0 needs its own case,
            // since the unsigned width - 1 would wrap to a huge number.
            return width == 0 ? 0 : (width - 1) / 8 + 1;
        case PixelFormat::kGray:
            return width;
        case PixelFormat::kColor:
        case PixelFormat::kColorPlanes:
            return 3 * width;
        case PixelFormat::kCompressed:
            return 0;
    }
    return 0;
}

Image Image::blank(DWORD width, DWORD height, DWORD rowBytes, DWORD stride) {
    Image image;
    image.width = width;
    image.height = height;
    image.rowBytes = rowBytes;
    image.stride = stride;
    // The cast makes the product size_t; two DWORDs would multiply in 32 bits.
    image.bytes.assign(static_cast<size_t>(height) * stride, 0);
    return image;
}

Image Image::blank(PixelFormat format, DWORD width, DWORD height) {
    const DWORD row = pixelBytes(format, width);
    return blank(width, height, row, row);
}

Image randomImage(std::mt19937& rng, PixelFormat format, DWORD width, DWORD height, DWORD stride) {
    Image image = Image::blank(width, height, pixelBytes(format, width), stride);
    for (BYTE& b : image.bytes)
        b = static_cast<BYTE>(rng());
    return image;
}

void putLe16(std::vector<BYTE>& bytes, size_t at, uint32_t value) {
    bytes[at] = static_cast<BYTE>(value);
    bytes[at + 1] = static_cast<BYTE>(value >> 8);
}

void putLe32(std::vector<BYTE>& bytes, size_t at, uint32_t value) {
    // The low half goes first and putLe16 drops the bits above 16, so 0x12345678 is stored as 78
    // 56 34 12.
    putLe16(bytes, at, value);
    putLe16(bytes, at + 2, value >> 16);
}

std::vector<BYTE> bmpFile(const Image& rgb) {
    // BMP lines are padded to a multiple of 4 bytes: width 5 has 15 pixel bytes and takes (15 + 3)
    // / 4 * 4 = 16.
    const DWORD stride = (3 * rgb.width + 3) / 4 * 4;
    // The two headers take 14 + 40 = 54 bytes. Header fields not set below, and the line padding,
    // keep the 0 given here.
    std::vector<BYTE> file(54 + size_t{stride} * rgb.height, 0);
    file[0] = 'B';
    file[1] = 'M';
    putLe32(file, 2, static_cast<uint32_t>(file.size()));
    putLe32(file, 10, 54);
    putLe32(file, 14, 40);
    putLe32(file, 18, rgb.width);
    putLe32(file, 22, rgb.height);
    putLe16(file, 26, 1);
    putLe16(file, 28, 24);
    for (DWORD y = 0; y < rgb.height; ++y) {
        // A positive height means bottom-up storage, so the top line, y = 0, goes to the last row
        // of the file.
        BYTE* row = file.data() + 54 + size_t{rgb.height - 1 - y} * stride;
        for (DWORD x = 0; x < rgb.width; ++x) {
            // BMP stores blue first, so the outer two bytes of each pixel change places.
            row[3 * x] = rgb.line(y)[3 * x + 2];
            row[3 * x + 1] = rgb.line(y)[3 * x + 1];
            row[3 * x + 2] = rgb.line(y)[3 * x];
        }
    }
    return file;
}

void writeFile(const std::string& path, const std::vector<BYTE>& bytes) {
    // Binary mode keeps bytes equal to a line feed from being expanded on Windows. The stream is a
    // temporary, so the file is closed before the function returns and can be read at once.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

MemorySource::MemorySource(Image image) : m_image(std::move(image)) {}

HRESULT MemorySource::initialize() {
    m_calls.push_back("initialize");
    ++m_initializeCount;
    // Both read positions go back to the start, even when a failure is answered. The call counter
    // and the past-end count carry on, so failLinesAt numbers stay valid across a second
    // initialize.
    m_nextLine = 0;
    m_nextByte = 0;
    return m_initializeResult;
}

HRESULT MemorySource::uninitialize() {
    m_calls.push_back("uninitialize");
    ++m_uninitializeCount;
    return S_OK;
}

DWORD MemorySource::getImageHeight() {
    m_calls.push_back("getImageHeight");
    return m_image.height;
}

DWORD MemorySource::getImageWidth() {
    m_calls.push_back("getImageWidth");
    return m_image.width;
}

DWORD MemorySource::getLineBufferSize() {
    m_calls.push_back("getLineBufferSize");
    return m_image.stride;
}

void MemorySource::failLinesAt(int call, HRESULT hr, DWORD reportedBytes) {
    // The failure happens once: the counter moves past `call`, and the request after it gets the
    // data that the failed one would have received.
    m_failCall = call;
    m_failResult = hr;
    m_failBytes = reportedBytes;
}

HRESULT MemorySource::getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) {
    m_calls.push_back("getLinesData(" + std::to_string(nLine) + ")");
    // Byte and line requests share this counter. A failed call appears in m_calls but not in
    // m_requests.
    if (m_lineCalls++ == m_failCall) {
        *lpdwResult = m_failBytes;
        return m_failResult;
    }
    if (nLine == 0) {  // byte mode: up to *lpdwResult bytes of the stream
        // *lpdwResult is the buffer size on entry and the bytes delivered on return. At the end of
        // the stream the count is 0, still with S_OK. This position is separate from the line
        // position.
        const size_t count = std::min<size_t>(*lpdwResult, m_image.bytes.size() - m_nextByte);
        std::memcpy(pImageBuffer, m_image.bytes.data() + m_nextByte, count);
        m_nextByte += count;
        *lpdwResult = static_cast<DWORD>(count);
        return S_OK;
    }
    m_requests.push_back(nLine);
    // m_nextLine also advances past the end, so with 7 lines a first request for 10 serves 7,
    // zeroes 3 and adds 3 to the past-end count, and still succeeds.
    for (DWORD i = 0; i < nLine; ++i, ++m_nextLine) {
        BYTE* out = pImageBuffer + static_cast<size_t>(i) * m_image.stride;
        if (m_nextLine < m_image.height) {
            std::memcpy(out, m_image.line(m_nextLine), m_image.stride);
        } else {
            std::memset(out, 0, m_image.stride);
            ++m_pastEndLines;
        }
    }
    *lpdwResult = nLine * m_image.stride;
    return S_OK;
}

void expectMatchesReference(const ReferenceCheck& check) {
    ASSERT_TRUE(check.build) << "ReferenceCheck::build is not set";
    // A fixed seed repeats the same run with the same standard library. A trial depends on all
    // draws before it, including those made by build, so it can't be repeated by starting at its
    // number.
    std::mt19937 rng(check.seed);
    for (int t = 0; t < check.trials; ++t) {
        // The first trials take the smallest and the largest sizes.
        DWORD width = uniform(rng, check.minWidth, check.maxWidth);
        DWORD height = uniform(rng, check.minHeight, check.maxHeight);
        if (t == 0) {
            width = check.minWidth;
            height = check.minHeight;
        } else if (t == 1) {
            width = check.maxWidth;
            height = check.maxHeight;
        }
        // Padding varies by trial, so a filter that takes the input stride for the pixel width is
        // caught.
        const DWORD stride = pixelBytes(check.input, width) + uniform(rng, 0, check.maxPadding);
        // Declared before the trial so that it outlives the filter connected to it, also when an
        // assertion returns early.
        MemorySource source(randomImage(rng, check.input, width, height, stride));
        FilterTrial trial = check.build(source, source.image(), rng);
        ASSERT_TRUE(trial.filter) << "build gave no filter";
        const std::vector<DWORD> pieces = randomSplit(rng, trial.expected.height);
        std::ostringstream split;
        for (DWORD p : pieces)
            split << p << ' ';
        // A fatal assertion leaves only this function: the first failing trial ends the check, but
        // the calling test continues.
        ASSERT_TRUE(runTrial(trial, source, pieces, rng, check.allowReadPastEnd))
            << "trial " << t << " of seed " << check.seed << ": input " << describe(source.image())
            << ", expected " << describe(trial.expected) << ", pieces " << split.str();
        trial.filter.reset();
    }
}

std::vector<BYTE> pullLines(IIpmImageSource& filter, const std::vector<DWORD>& pieces,
                            HRESULT* lastResult) {
    // The caller initializes the filter beforehand and uninitializes it afterwards; neither
    // happens here.
    const DWORD stride = filter.getLineBufferSize();
    std::vector<BYTE> out;
    HRESULT hr = S_OK;
    for (DWORD piece : pieces) {
        std::vector<BYTE> buffer(static_cast<size_t>(piece) * stride);
        DWORD result = 0;
        hr = filter.getLinesData(piece, buffer.data(), &result);
        if (hr != S_OK)
            break;
        // The whole buffer is appended whatever byte count the filter reported. A failed piece
        // adds nothing, and an empty list of pieces answers S_OK.
        out.insert(out.end(), buffer.begin(), buffer.end());
    }
    if (lastResult)
        *lastResult = hr;
    return out;
}

}  // namespace kvarn::test
