// A JPEG stream through CIpmJpeg, served by a memory source in byte mode in pulls of random size,
// against libjpeg decoding it under the same rules (8-bit baseline-style gray or colour streams
// only; a warning that means lost image data ends the decode; the end of the stream is an error).
// The lines CIpmJpeg delivers, in any nLine split, must be libjpeg's for the stream fed in the
// same pulls at the same points (libjpeg decodes some damaged streams differently as more or
// fewer bytes wait). Where libjpeg decodes the stream alike in small pieces and all at once,
// without a warning, CIpmJpeg must deliver all of its lines when it decodes the whole image
// (unless libjpeg, fed as CIpmJpeg fed it, stops on the stream), and CIpmImageSourceJpeg, on the
// stream as a file, must find its size when it has a first line and refuse the stream otherwise.
// Any stream: the sizes, the byte counts and results of every call, a failure that lasts until
// the next initialize, which starts again, a kind of stream the library does not decode refused,
// the file's bytes served.
//
// Input: the stream. The pull sizes, the nLine splits, the sizes the memory source reports and a
// failing pull come from a generator seeded with the input. Images above kMaxPixels are skipped
// after reading their header.
#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

#include "ipm/filters/jpeg.h"
#include "ipm/filters/jpeg_shim.h"
#include "kit/fuzz_env.h"
#include "kit/fuzz_input.h"
#include "kit/stream_source.h"

namespace {

using kvarn::fuzz::SplitMix;
using kvarn::fuzz::StreamSource;
using kvarn::ipm::CIpmImageSourceJpeg;
using kvarn::ipm::CIpmJpeg;

constexpr size_t kMaxInput = 64 << 10;
constexpr uint64_t kMaxPixels = 1 << 22;
constexpr uint64_t kMaxCallBytes = 256 << 10;

// ---- The reference: libjpeg with a memory source of its own ----

struct Reference {
    bool accepted = false;  // a header of a kind the library decodes
    bool tooLarge = false;
    bool complete = false;  // every line decoded
    int warnings = 0;
    // Decoded alike a little at a time and all at once, without a warning. libjpeg decodes some
    // damaged streams differently on its fast path (taken when many bytes wait) and its careful
    // one, without a word, so only such a stream has lines the library must decode to the end.
    bool clean = false;
    DWORD width = 0;
    DWORD height = 0;
    DWORD components = 0;
    DWORD lineBytes = 0;
    std::vector<uint8_t> pixels;  // the lines decoded, lineBytes each
    DWORD lines = 0;
};

struct ReferenceError {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    int warnings;
};

[[noreturn]] void referenceExit(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<ReferenceError*>(cinfo->err)->jump, 1);
}

void referenceMessage(j_common_ptr cinfo, int level) {
    if (level >= 0)
        return;
    reinterpret_cast<ReferenceError*>(cinfo->err)->warnings++;
    switch (cinfo->err->msg_code) {
        case JWRN_HIT_MARKER:
        case JWRN_HUFF_BAD_CODE:
        case JWRN_MUST_RESYNC:
        case JWRN_NOT_SEQUENTIAL:
        case JWRN_BOGUS_PROGRESSION:
            referenceExit(cinfo);
        default:
            break;
    }
}

// The stream in pieces of a given size. Running out of bytes is an error, as it is for the
// library, whose decoder needs the same bytes (libjpeg reads up to 25 bits ahead) and whose
// source then has none.
constexpr size_t kCarefulPiece = 256;  // below what libjpeg's fast path asks to have waiting

// libjpeg reads from its own copies of the source's fields between its syncs, so the next piece
// starts where the last one ended, not where next_input_byte was last left.
struct ReferenceSource {
    jpeg_source_mgr pub;
    const uint8_t* next;  // the byte after the last piece
    const uint8_t* end;
    size_t piece;
};

void referenceInit(j_decompress_ptr) {}
boolean referenceFill(j_decompress_ptr cinfo) {
    auto* src = reinterpret_cast<ReferenceSource*>(cinfo->src);
    const auto left = static_cast<size_t>(src->end - src->next);
    if (left == 0)
        ERREXIT(cinfo, JERR_INPUT_EOF);
    src->pub.next_input_byte = src->next;
    src->pub.bytes_in_buffer = std::min(left, src->piece);
    src->next += src->pub.bytes_in_buffer;
    return TRUE;
}
void referenceSkip(j_decompress_ptr cinfo, long count) {
    auto* src = reinterpret_cast<ReferenceSource*>(cinfo->src);
    if (count <= 0)
        return;
    auto n = static_cast<size_t>(count);
    if (n <= src->pub.bytes_in_buffer) {
        src->pub.next_input_byte += n;
        src->pub.bytes_in_buffer -= n;
        return;
    }
    n -= src->pub.bytes_in_buffer;
    if (n > static_cast<size_t>(src->end - src->next))
        ERREXIT(cinfo, JERR_INPUT_EOF);
    src->next += n;
    src->pub.bytes_in_buffer = 0;
}
void referenceTerm(j_decompress_ptr) {}

bool kindDecoded(const jpeg_decompress_struct& d) {
    if (d.progressive_mode || d.arith_code || d.data_precision != 8)
        return false;
    return (d.jpeg_color_space == JCS_GRAYSCALE && d.num_components == 1) ||
           ((d.jpeg_color_space == JCS_YCbCr || d.jpeg_color_space == JCS_RGB) &&
            d.num_components == 3);
}

// Nothing here has a destructor that a longjmp from libjpeg could skip: the vector is resized
// between libjpeg calls, in this frame.
void decodeReference(const uint8_t* data, size_t size, size_t piece, Reference& ref) {
    jpeg_decompress_struct d{};
    ReferenceError error{};
    d.err = jpeg_std_error(&error.pub);
    error.pub.error_exit = referenceExit;
    error.pub.emit_message = referenceMessage;
    if (setjmp(error.jump)) {
        ref.warnings = error.warnings;
        jpeg_destroy_decompress(&d);
        return;
    }
    jpeg_create_decompress(&d);
    d.mem->max_memory_to_use = kvarn::ipm::kJpegMemoryLimit;
    ReferenceSource source{};
    source.pub.next_input_byte = data;
    source.pub.bytes_in_buffer = 0;
    source.next = data;
    source.pub.init_source = referenceInit;
    source.pub.fill_input_buffer = referenceFill;
    source.pub.skip_input_data = referenceSkip;
    source.pub.resync_to_restart = jpeg_resync_to_restart;
    source.pub.term_source = referenceTerm;
    source.end = data + size;
    source.piece = piece;
    d.src = &source.pub;
    jpeg_read_header(&d, TRUE);
    if (uint64_t{d.image_width} * d.image_height > kMaxPixels) {
        ref.tooLarge = true;
        jpeg_destroy_decompress(&d);
        return;
    }
    if (!kindDecoded(d)) {
        jpeg_destroy_decompress(&d);
        return;
    }
    ref.accepted = true;
    // The header's size, which the decode keeps (no scaling, 1 or 3 components out).
    ref.width = d.image_width;
    ref.height = d.image_height;
    ref.components = static_cast<DWORD>(d.num_components);
    jpeg_start_decompress(&d);
    ref.width = d.output_width;
    ref.height = d.output_height;
    ref.components = static_cast<DWORD>(d.output_components);
    ref.lineBytes = ref.width * ref.components;
    ref.pixels.resize(size_t{ref.lineBytes} * ref.height);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = ref.pixels.data() + size_t{d.output_scanline} * ref.lineBytes;
        jpeg_read_scanlines(&d, &row, 1);
        ref.lines = d.output_scanline;
    }
    ref.complete = true;
    ref.warnings = error.warnings;
    jpeg_destroy_decompress(&d);
}

// ---- The reference fed as CIpmJpeg feeds libjpeg ----

// The byte counts of the pulls CIpmJpeg made since the source's last initialize, up to the
// first that failed or gave nothing.
class RecordingSource final : public IIpmImageSource {
  public:
    explicit RecordingSource(StreamSource& source) : m_source(source) {}

    HRESULT initialize() override {
        pieces.clear();
        m_ended = false;
        return m_source.initialize();
    }
    HRESULT uninitialize() override { return m_source.uninitialize(); }
    DWORD getImageHeight() override { return m_source.getImageHeight(); }
    DWORD getImageWidth() override { return m_source.getImageWidth(); }
    DWORD getLineBufferSize() override { return m_source.getLineBufferSize(); }
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override {
        const HRESULT hr = m_source.getLinesData(nLine, pImageBuffer, lpdwResult);
        m_ended = m_ended || hr != S_OK || *lpdwResult == 0;
        if (!m_ended)
            pieces.push_back(*lpdwResult);
        return hr;
    }

    std::vector<DWORD> pieces;

  private:
    StreamSource& m_source;
    bool m_ended = false;
};

// libjpeg's source record fed in given pieces: fill_input_buffer suspends until the next one
// comes, and a skip past the bytes fed drops the next ones as they come.
struct PiecesSource {
    jpeg_source_mgr pub;
    const uint8_t* fedEnd;  // the byte after the last piece fed
    size_t pendingSkip;
};

boolean piecesFill(j_decompress_ptr) {
    return FALSE;
}
void piecesSkip(j_decompress_ptr cinfo, long count) {
    auto* src = reinterpret_cast<PiecesSource*>(cinfo->src);
    if (count <= 0)
        return;
    const auto n = static_cast<size_t>(count);
    if (n <= src->pub.bytes_in_buffer) {
        src->pub.next_input_byte += n;
        src->pub.bytes_in_buffer -= n;
        return;
    }
    src->pendingSkip += n - src->pub.bytes_in_buffer;
    src->pub.next_input_byte = src->fedEnd;
    src->pub.bytes_in_buffer = 0;
}
void piecesFeed(PiecesSource& src, size_t count) {
    const size_t skip = std::min(src.pendingSkip, count);
    src.pendingSkip -= skip;
    if (skip > 0)
        src.pub.next_input_byte = src.fedEnd + skip;
    src.fedEnd += count;
    src.pub.bytes_in_buffer = static_cast<size_t>(src.fedEnd - src.pub.next_input_byte);
}

// Where the entropy-coded data from `start` on ends: the offset of the code byte of the first
// marker (0xFF, fill bytes, then neither a stuffed 0x00 nor a restart's 0xD0 ... 0xD7), or the
// stream's size.
size_t scanEndCode(const uint8_t* data, size_t size, size_t start) {
    for (size_t i = start; i < size; ++i) {
        if (data[i] != 0xFF)
            continue;
        while (i + 1 < size && data[i + 1] == 0xFF)
            ++i;
        if (i + 1 < size && data[i + 1] != 0x00 && (data[i + 1] < 0xD0 || data[i + 1] > 0xD7))
            return i + 1;
    }
    return size;
}

struct Replay {
    std::vector<uint8_t> pixels;  // the lines decoded, lineBytes each
    DWORD lineBytes = 0;
    DWORD lines = 0;
    bool stopped = false;  // libjpeg ended the decode with an error
};

enum class ReplayStep { kHeader, kStart, kLines, kFinish };

// libjpeg fed the pieces as CIpmJpeg feeds its decoder: a piece when the decoder has suspended,
// then, while the decoder is in a single scan whose end has not come, more until
// kJpegFeedAheadBytes wait; the decoder stepped until it suspends again. When the pieces run
// out the decode stops where it is, as CIpmJpeg's does when a pull fails.
//
// Nothing here has a destructor that a longjmp from libjpeg could skip: the vector is the
// caller's and grows between libjpeg calls.
void replayPieces(const uint8_t* data, size_t size, const std::vector<DWORD>& pieces, Replay& out) {
    jpeg_decompress_struct d{};
    ReferenceError error{};
    d.err = jpeg_std_error(&error.pub);
    error.pub.error_exit = referenceExit;
    error.pub.emit_message = referenceMessage;
    if (setjmp(error.jump)) {
        out.stopped = true;
        jpeg_destroy_decompress(&d);
        return;
    }
    jpeg_create_decompress(&d);
    d.mem->max_memory_to_use = kvarn::ipm::kJpegMemoryLimit;
    PiecesSource source{};
    source.pub.next_input_byte = data;
    source.pub.bytes_in_buffer = 0;
    source.pub.init_source = referenceInit;
    source.pub.fill_input_buffer = piecesFill;
    source.pub.skip_input_data = piecesSkip;
    source.pub.resync_to_restart = jpeg_resync_to_restart;
    source.pub.term_source = referenceTerm;
    source.fedEnd = data;
    d.src = &source.pub;
    ReplayStep step = ReplayStep::kHeader;
    size_t next = 0;
    size_t scanEnd = size;
    bool needData = true;
    for (;;) {
        if (needData) {
            if (next == pieces.size())
                break;
            piecesFeed(source, pieces[next++]);
            while (step == ReplayStep::kLines && next < pieces.size() &&
                   source.pub.bytes_in_buffer < kvarn::ipm::kJpegFeedAheadBytes &&
                   static_cast<size_t>(source.fedEnd - data) <= scanEnd &&
                   !jpeg_has_multiple_scans(&d) && !jpeg_input_complete(&d))
                piecesFeed(source, pieces[next++]);
            needData = false;
        }
        if (step == ReplayStep::kHeader) {
            needData = jpeg_read_header(&d, TRUE) == JPEG_SUSPENDED;
            if (!needData && !kindDecoded(d))
                break;
            if (!needData)
                step = ReplayStep::kStart;
        } else if (step == ReplayStep::kStart) {
            needData = !jpeg_start_decompress(&d);
            if (!needData) {
                out.lineBytes = d.output_width * static_cast<DWORD>(d.output_components);
                const auto at = static_cast<size_t>(d.src->next_input_byte - data);
                scanEnd = scanEndCode(data, size, at);
                step = ReplayStep::kLines;
            }
        } else if (step == ReplayStep::kLines) {
            if (d.output_scanline >= d.output_height) {
                step = ReplayStep::kFinish;
                continue;
            }
            out.pixels.resize(size_t{out.lineBytes} * (out.lines + 1));
            JSAMPROW row = out.pixels.data() + size_t{out.lineBytes} * out.lines;
            needData = jpeg_read_scanlines(&d, &row, 1) != 1;
            if (!needData)
                out.lines++;
        } else {
            needData = !jpeg_finish_decompress(&d);
            if (!needData)
                break;
        }
    }
    jpeg_destroy_decompress(&d);
}

// The lines CIpmJpeg delivered, lineSize bytes each, against libjpeg's for the pieces CIpmJpeg
// pulled.
void checkLinesAsFed(const uint8_t* data, size_t size, const std::vector<DWORD>& pieces,
                     const std::vector<uint8_t>& delivered, DWORD lineSize, DWORD lines,
                     Replay& replay) {
    replayPieces(data, size, pieces, replay);
    if (lines == 0)
        return;
    KVARN_FUZZ_CHECK(lines <= replay.lines, "line %u delivered, libjpeg fed alike decodes %u",
                     lines, replay.lines);
    KVARN_FUZZ_CHECK(replay.lineBytes <= lineSize, "lines of %u bytes delivered in %u",
                     replay.lineBytes, lineSize);
    for (DWORD i = 0; i < lines; ++i) {
        KVARN_FUZZ_CHECK(
            std::memcmp(delivered.data() + size_t{i} * lineSize,
                        replay.pixels.data() + size_t{i} * replay.lineBytes, replay.lineBytes) == 0,
            "line %u differs from libjpeg's fed alike", i);
    }
}

// ---- CIpmImageSourceJpeg ----

void checkFileSource(const uint8_t* data, size_t size, const Reference& ref, SplitMix& splits) {
    const std::string path = kvarn::fuzz::processFolder() + "/input.jpg";
    kvarn::fuzz::writeWholeFile(path, data, size);
    const size_t descriptors = kvarn::fuzz::openDescriptorCount();
    {
        CIpmImageSourceJpeg source;
        KVARN_FUZZ_CHECK(source.setParameters(path.c_str()) == S_OK, "setParameters failed");
        const HRESULT hr = source.initialize();
        // A damaged stream the library takes or refuses, as libjpeg's path goes.
        const bool taken = ref.accepted && ref.lines > 0;
        const bool either = ref.accepted && !ref.clean;
        KVARN_FUZZ_CHECK(hr == (taken ? S_OK : E_FAIL) || (either && hr == S_OK),
                         "the file source answered 0x%08x for a stream it should %s",
                         static_cast<unsigned>(hr), taken ? "take" : "refuse");
        if (hr == S_OK) {
            const DWORD lineSize = ref.components == 3 ? 3 * ref.width : ref.width;
            KVARN_FUZZ_CHECK(source.getImageWidth() == ref.width &&
                                 source.getImageHeight() == ref.height &&
                                 source.getLineBufferSize() == lineSize,
                             "the file source found %u x %u, %u bytes a line, not %u x %u",
                             source.getImageWidth(), source.getImageHeight(),
                             source.getLineBufferSize(), ref.width, ref.height);
            BYTE one[4] = {};
            DWORD count = sizeof one;
            KVARN_FUZZ_CHECK(source.getLinesData(1, one, &count) == E_INVALIDARG && count == 0,
                             "a line request was not refused");
            // The file's bytes in random reads, then nothing.
            std::vector<uint8_t> served;
            for (;;) {
                const auto want = static_cast<DWORD>(1 + splits.below(4096));
                std::unique_ptr<BYTE[]> chunk(new BYTE[want]);
                count = want;
                KVARN_FUZZ_CHECK(
                    source.getLinesData(0, chunk.get(), &count) == S_OK && count <= want,
                    "a byte read failed or gave too much");
                if (count == 0)
                    break;
                served.insert(served.end(), chunk.get(), chunk.get() + count);
            }
            KVARN_FUZZ_CHECK(served.size() == size && std::memcmp(served.data(), data, size) == 0,
                             "the file source served other bytes than the file's");
        }
        KVARN_FUZZ_CHECK(source.uninitialize() == S_OK, "uninitialize failed");
    }
    KVARN_FUZZ_CHECK(kvarn::fuzz::openDescriptorCount() == descriptors,
                     "a file descriptor was left open");
}

// ---- CIpmJpeg ----

// The shape the memory source reports: mostly the reference's, sometimes another.
StreamSource::Shape sourceShape(const Reference& ref, SplitMix& splits) {
    const uint64_t choice = splits.below(8);
    if (ref.accepted && choice < 6) {
        const DWORD padding = choice == 5 ? static_cast<DWORD>(splits.below(9)) : 0;
        return {ref.height, ref.width, ref.lineBytes + padding};
    }
    // A line size that may be too small for the decoded lines.
    const auto width = static_cast<DWORD>(1 + splits.below(64));
    return {static_cast<DWORD>(1 + splits.below(64)), width,
            static_cast<DWORD>(1 + splits.below(3 * width))};
}

// Pulls up to `lines` lines in random nLine splits, kept in `kept`. Answers the lines delivered;
// `failed` tells whether a call failed.
DWORD pullLines(CIpmJpeg& jpeg, const Reference& ref, DWORD lines, SplitMix& splits, bool& failed,
                std::vector<uint8_t>& kept) {
    const DWORD lineSize = jpeg.getLineBufferSize();
    const uint64_t perCall = std::max<uint64_t>(1, kMaxCallBytes / std::max<DWORD>(lineSize, 1));
    DWORD delivered = 0;
    failed = false;
    while (delivered < lines && !failed) {
        const auto nLine =
            static_cast<DWORD>(1 + splits.below(std::min<uint64_t>(perCall, lines - delivered)));
        const size_t bytes = size_t{nLine} * lineSize;
        std::unique_ptr<BYTE[]> buffer(new BYTE[bytes]);
        DWORD result = 0xFFFFFFFF;
        const HRESULT hr = jpeg.getLinesData(nLine, buffer.get(), &result);
        KVARN_FUZZ_CHECK(result % std::max<DWORD>(lineSize, 1) == 0 && result <= bytes,
                         "getLinesData(%u) reported %u bytes, lines are %u", nLine, result,
                         lineSize);
        const DWORD got = lineSize == 0 ? 0 : result / lineSize;
        KVARN_FUZZ_CHECK(hr == S_OK ? got == nLine : got < nLine,
                         "getLinesData(%u) answered 0x%08x with %u lines", nLine,
                         static_cast<unsigned>(hr), got);
        KVARN_FUZZ_CHECK(ref.accepted || got == 0, "lines of a stream it should refuse");
        kept.insert(kept.end(), buffer.get(), buffer.get() + size_t{got} * lineSize);
        delivered += got;
        failed = hr != S_OK;
    }
    return delivered;
}

void checkDecode(const uint8_t* data, size_t size, const Reference& ref, SplitMix& splits) {
    const StreamSource::Shape shape = sourceShape(ref, splits);
    StreamSource source(std::vector<uint8_t>(data, data + size), shape, splits, true);
    const bool sourceFails = splits.below(4) == 0;
    if (sourceFails)
        source.failPull(splits.below(8), splits.below(2) ? E_FAIL : E_OUTOFMEMORY);
    RecordingSource recorder(source);
    CIpmJpeg jpeg;
    KVARN_FUZZ_CHECK(jpeg.setImageSource(&recorder) == S_OK && jpeg.setParameters() == S_OK,
                     "setImageSource or setParameters failed");
    KVARN_FUZZ_CHECK(jpeg.initialize() == S_OK, "initialize failed");
    KVARN_FUZZ_CHECK(jpeg.getImageHeight() == shape.height && jpeg.getImageWidth() == shape.width &&
                         jpeg.getLineBufferSize() == shape.lineSize,
                     "the sizes are not the source's");
    DWORD none = 7;
    BYTE unused = 0;
    KVARN_FUZZ_CHECK(jpeg.getLinesData(0, &unused, &none) == S_OK && none == 0,
                     "getLinesData(0) did something");

    const DWORD lines = ref.accepted ? std::min(shape.height, ref.height) : shape.height;
    bool failed = false;
    std::vector<uint8_t> kept;
    const DWORD delivered = pullLines(jpeg, ref, lines, splits, failed, kept);
    Replay replay;
    checkLinesAsFed(data, size, recorder.pieces, kept, shape.lineSize, delivered, replay);
    const bool fits = ref.accepted && ref.lineBytes <= shape.lineSize;
    if (ref.complete && ref.clean && fits && !sourceFails && !replay.stopped) {
        KVARN_FUZZ_CHECK(!failed && delivered == lines,
                         "%u lines of %u delivered where the reference decodes all", delivered,
                         lines);
    }
    // After a failure, or past the image's last line, a request fails.
    if (failed || (delivered == ref.height && fits)) {
        std::unique_ptr<BYTE[]> buffer(new BYTE[std::max<DWORD>(shape.lineSize, 1)]);
        DWORD result = 0xFFFFFFFF;
        const HRESULT hr = jpeg.getLinesData(1, buffer.get(), &result);
        KVARN_FUZZ_CHECK(hr != S_OK && result == 0,
                         "a request after %s was served (0x%08x, %u bytes)",
                         failed ? "a failure" : "the last line", static_cast<unsigned>(hr), result);
    }
    // initialize starts again from the top.
    KVARN_FUZZ_CHECK(jpeg.initialize() == S_OK, "a second initialize failed");
    source.failPull(UINT64_MAX, S_OK);
    kept.clear();
    const DWORD again = pullLines(jpeg, ref, std::min<DWORD>(lines, 2), splits, failed, kept);
    Replay second;
    checkLinesAsFed(data, size, recorder.pieces, kept, shape.lineSize, again, second);
    KVARN_FUZZ_CHECK(jpeg.uninitialize() == S_OK, "uninitialize failed");
    KVARN_FUZZ_CHECK(source.uninitializeCalls >= 1, "the source was not uninitialized");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxInput)
        return 0;
    Reference ref, whole;
    decodeReference(data, size, kCarefulPiece, ref);
    if (ref.tooLarge)
        return 0;
    decodeReference(data, size, size, whole);
    ref.clean = ref.warnings == 0 && whole.warnings == 0 && ref.lines == whole.lines &&
                ref.complete == whole.complete && ref.pixels == whole.pixels;
    SplitMix splits = SplitMix::fromBytes(data, size);
    checkFileSource(data, size, ref, splits);
    checkDecode(data, size, ref, splits);
    return 0;
}
