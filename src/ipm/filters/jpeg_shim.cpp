// libjpeg behind setjmp, in C style: see jpeg_shim.h. No function here may hold a local with a
// destructor, nor call anything that does while libjpeg can still longjmp over it.
#include "ipm/filters/jpeg_shim.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ipm/trace.h"

#include <jerror.h>
#include <jpeglib.h>

namespace kvarn::ipm {

namespace {

constexpr size_t kInitialBufferSize = 4096;

struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;  // set by the guarded call that is running
};

// libjpeg's source record fed from memory: the decoder reads `buffer` from next_input_byte and,
// when it runs short, suspends (fill answers FALSE) until more bytes are appended.
struct MemorySource {
    jpeg_source_mgr pub;
    JOCTET* buffer;
    size_t capacity;
    bool startOfFile;
    size_t pendingSkip;  // bytes libjpeg skipped that have not arrived yet
};

}  // namespace

struct KvarnJpegState {
    jpeg_decompress_struct cinfo;
    ErrorManager error;
    MemorySource source;
    JSAMPARRAY line;
    bool created;
};

namespace {

MemorySource& sourceOf(j_decompress_ptr cinfo) {
    return *reinterpret_cast<MemorySource*>(cinfo->src);
}

// ---- Error manager ----

// Messages go to the trace, formatted only while it is written.
void traceMessage(j_common_ptr cinfo) {
    if (!traceLogEnabled())
        return;
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    traceParam("libjpeg: %s", text);
}

[[noreturn]] void errorExit(j_common_ptr cinfo) {
    (*cinfo->err->output_message)(cinfo);
    std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

// Warnings that mean image data was lost or replaced by filler: a decode that goes on after them
// hands out lines that are not the image's, so they end it as errors do.
bool losesImageData(int code) {
    switch (code) {
        case JWRN_HIT_MARKER:
        case JWRN_HUFF_BAD_CODE:
        case JWRN_MUST_RESYNC:
        case JWRN_NOT_SEQUENTIAL:
        case JWRN_BOGUS_PROGRESSION:
            return true;
        default:
            return false;
    }
}

// libjpeg's rule for which messages to show, with data-losing warnings made errors.
void emitMessage(j_common_ptr cinfo, int level) {
    jpeg_error_mgr* err = cinfo->err;
    if (level < 0) {
        if (losesImageData(err->msg_code))
            errorExit(cinfo);
        if (err->num_warnings == 0 || err->trace_level >= 3)
            (*err->output_message)(cinfo);
        err->num_warnings++;
    } else if (err->trace_level >= level) {
        (*err->output_message)(cinfo);
    }
}

// ---- Memory source ----

void initSource(j_decompress_ptr cinfo) {
    sourceOf(cinfo).startOfFile = true;
}

boolean fillInputBuffer(j_decompress_ptr cinfo) {
    sourceOf(cinfo).startOfFile = false;
    return FALSE;  // suspend until more bytes are appended
}

void skipInputData(j_decompress_ptr cinfo, long numBytes) {
    if (numBytes <= 0)
        return;
    MemorySource& src = sourceOf(cinfo);
    size_t n = static_cast<size_t>(numBytes);
    if (n > src.pub.bytes_in_buffer) {
        src.pendingSkip += n - src.pub.bytes_in_buffer;
        n = src.pub.bytes_in_buffer;
    }
    src.pub.next_input_byte += n;
    src.pub.bytes_in_buffer -= n;
}

void termSource(j_decompress_ptr) {}

void resetSource(MemorySource& src) {
    src.pub.next_input_byte = src.buffer;
    src.pub.bytes_in_buffer = 0;
    src.pendingSkip = 0;
    src.startOfFile = false;
}

void installSource(KvarnJpegState* state) {
    MemorySource& src = state->source;
    src.pub.init_source = initSource;
    src.pub.fill_input_buffer = fillInputBuffer;
    src.pub.skip_input_data = skipInputData;
    src.pub.resync_to_restart = jpeg_resync_to_restart;
    src.pub.term_source = termSource;
    resetSource(src);
    state->cinfo.src = &src.pub;
}

// Room for `bytes` waiting bytes at the start of the buffer.
bool reserve(MemorySource& src, size_t bytes) {
    if (bytes <= src.capacity)
        return true;
    if (bytes > kJpegMaxWaitingBytes)
        return false;
    size_t capacity = src.capacity ? src.capacity : kInitialBufferSize;
    while (capacity < bytes)
        capacity *= 2;
    void* grown = std::realloc(src.buffer, capacity);
    if (!grown)
        return false;
    src.buffer = static_cast<JOCTET*>(grown);
    src.capacity = capacity;
    return true;
}

void destroyObject(KvarnJpegState* state) {
    if (state->created)
        jpeg_destroy_decompress(&state->cinfo);
    state->created = false;
    state->line = nullptr;
    resetSource(state->source);
}

// `call` (a JpegCall) on a created object, with libjpeg's errors caught: an error destroys the
// object and answers kFailed, as does an object not created. This frame stays live while `call`
// runs, so libjpeg's longjmp lands in it.
template <class Call>
JpegCall guarded(KvarnJpegState* state, Call call) {
    if (!state->created)
        return JpegCall::kFailed;
    if (setjmp(state->error.jump)) {
        destroyObject(state);
        return JpegCall::kFailed;
    }
    return call();
}

// A call that libjpeg may suspend for more data.
JpegCall okOrSuspended(bool done) {
    return done ? JpegCall::kOk : JpegCall::kSuspended;
}

}  // namespace

extern "C" {

KvarnJpegState* kvarnJpegNew() {
    return static_cast<KvarnJpegState*>(std::calloc(1, sizeof(KvarnJpegState)));
}

void kvarnJpegDelete(KvarnJpegState* state) {
    if (!state)
        return;
    destroyObject(state);
    std::free(state->source.buffer);
    std::free(state);
}

bool kvarnJpegCreate(KvarnJpegState* state) {
    destroyObject(state);
    if (!reserve(state->source, kInitialBufferSize))
        return false;
    state->cinfo.err = jpeg_std_error(&state->error.pub);
    state->error.pub.error_exit = errorExit;
    state->error.pub.emit_message = emitMessage;
    state->error.pub.output_message = traceMessage;
    if (setjmp(state->error.jump)) {
        // jpeg_create_decompress leaves no object behind when it fails.
        state->created = false;
        return false;
    }
    jpeg_create_decompress(&state->cinfo);
    state->created = true;
    state->cinfo.mem->max_memory_to_use = kJpegMemoryLimit;
    installSource(state);
    return true;
}

void kvarnJpegDestroy(KvarnJpegState* state) {
    destroyObject(state);
}

bool kvarnJpegCreated(const KvarnJpegState* state) {
    return state->created;
}

// Skipped bytes are dropped first: from the waiting ones, then from the new ones. The new bytes go
// behind the waiting ones; the waiting bytes move to the start of the buffer only when the room
// behind them runs out.
bool kvarnJpegAppend(KvarnJpegState* state, const uint8_t* bytes, size_t count) {
    MemorySource& src = state->source;
    size_t waiting = src.pub.bytes_in_buffer;
    if (src.pendingSkip >= waiting + count) {
        src.pendingSkip -= waiting + count;
        src.pub.next_input_byte = src.buffer;
        src.pub.bytes_in_buffer = 0;
        return true;
    }
    const size_t skipWaiting = src.pendingSkip < waiting ? src.pendingSkip : waiting;
    const size_t skipNew = src.pendingSkip - skipWaiting;
    size_t offset = static_cast<size_t>(src.pub.next_input_byte - src.buffer) + skipWaiting;
    waiting -= skipWaiting;
    bytes += skipNew;
    count -= skipNew;
    src.pendingSkip = skipNew;
    src.pub.next_input_byte = src.buffer + offset;
    src.pub.bytes_in_buffer = waiting;
    if (offset + waiting + count > src.capacity) {
        if (waiting > 0 && offset > 0)
            std::memmove(src.buffer, src.buffer + offset, waiting);
        offset = 0;
        src.pub.next_input_byte = src.buffer;
        if (!reserve(src, waiting + count)) {
            src.pub.next_input_byte = src.buffer;
            return false;  // the new bytes not taken, their skip still pending
        }
    }
    if (count > 0)
        std::memcpy(src.buffer + offset + waiting, bytes, count);
    src.pendingSkip = 0;
    src.pub.next_input_byte = src.buffer + offset;
    src.pub.bytes_in_buffer = waiting + count;
    return true;
}

size_t kvarnJpegWaitingBytes(const KvarnJpegState* state) {
    return state->source.pub.bytes_in_buffer;
}

const uint8_t* kvarnJpegWaiting(const KvarnJpegState* state, size_t* count) {
    *count = state->source.pub.bytes_in_buffer;
    return state->source.pub.next_input_byte;
}

JpegCall kvarnJpegInSingleScan(KvarnJpegState* state, bool* inScan) {
    *inScan = false;
    return guarded(state, [=] {
        *inScan = !jpeg_has_multiple_scans(&state->cinfo) && !jpeg_input_complete(&state->cinfo);
        return JpegCall::kOk;
    });
}

JpegCall kvarnJpegReadHeader(KvarnJpegState* state) {
    return guarded(state, [=] {
        return okOrSuspended(jpeg_read_header(&state->cinfo, TRUE) != JPEG_SUSPENDED);
    });
}

JpegCall kvarnJpegStart(KvarnJpegState* state) {
    return guarded(state, [=] { return okOrSuspended(jpeg_start_decompress(&state->cinfo) != 0); });
}

JpegCall kvarnJpegAllocateLine(KvarnJpegState* state, size_t bytes) {
    if (bytes > 0xFFFFFFFFu)
        return JpegCall::kFailed;
    return guarded(state, [=] {
        j_common_ptr common = reinterpret_cast<j_common_ptr>(&state->cinfo);
        state->line = (*state->cinfo.mem->alloc_sarray)(common, JPOOL_IMAGE,
                                                        static_cast<JDIMENSION>(bytes), 1);
        return JpegCall::kOk;
    });
}

// The line exists only on a created object.
JpegCall kvarnJpegReadLine(KvarnJpegState* state, uint8_t* into) {
    if (!state->line)
        return JpegCall::kFailed;
    JSAMPROW row = into ? into : state->line[0];
    return guarded(state, [=]() mutable {
        return okOrSuspended(jpeg_read_scanlines(&state->cinfo, &row, 1) == 1);
    });
}

JpegCall kvarnJpegFinish(KvarnJpegState* state) {
    return guarded(state,
                   [=] { return okOrSuspended(jpeg_finish_decompress(&state->cinfo) != 0); });
}

void kvarnJpegHeader(const KvarnJpegState* state, JpegHeader* header) {
    const jpeg_decompress_struct& c = state->cinfo;
    header->width = c.image_width;
    header->height = c.image_height;
    header->components = c.num_components;
    header->precision = c.data_precision;
    header->progressive = c.progressive_mode != 0;
    header->arithmetic = c.arith_code != 0;
    header->grayOrColour = (c.jpeg_color_space == JCS_GRAYSCALE && c.num_components == 1) ||
                           ((c.jpeg_color_space == JCS_YCbCr || c.jpeg_color_space == JCS_RGB) &&
                            c.num_components == 3);
}

void kvarnJpegOutput(const KvarnJpegState* state, JpegOutput* output) {
    const jpeg_decompress_struct& c = state->cinfo;
    output->width = c.output_width;
    output->height = c.output_height;
    output->components = c.output_components;
    output->scanline = c.output_scanline;
    output->line = state->line ? state->line[0] : nullptr;
}

}  // extern "C"

}  // namespace kvarn::ipm
