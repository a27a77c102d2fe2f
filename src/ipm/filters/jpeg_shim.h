// The only code that calls libjpeg. libjpeg reports an error by calling an exit routine that must
// not return; ours longjmps back to the setjmp of the guarded call that is running, and that call
// destroys the decompression object and answers kFailed. A longjmp across a C++ destructor is
// undefined, so these functions are C-style: their frames, and those of the callbacks libjpeg runs
// inside them, hold only trivially destructible locals, and nothing above them in the stack is
// skipped but libjpeg's own C frames.
//
// One KvarnJpegState per decoder; no state is shared, so decoders may run side by side (one thread
// each). libjpeg's messages go to the filter trace, never to stdout or stderr.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvarn::ipm {

enum class JpegCall : int {
    kOk,         // done
    kSuspended,  // libjpeg needs more bytes: feed and call again
    kFailed,     // libjpeg stopped with an error; the decompression object is gone
};

// What libjpeg read from the frame header (valid after kvarnJpegReadHeader answered kOk).
struct JpegHeader {
    uint32_t width;
    uint32_t height;
    int components;
    int precision;
    bool progressive;
    bool arithmetic;
    bool grayOrColour;  // gray, YCbCr or RGB, the colour spaces that decode to gray or RGB
};

// The output side (valid after kvarnJpegStart answered kOk).
struct JpegOutput {
    uint32_t width;
    uint32_t height;
    int components;
    uint32_t scanline;    // lines read so far
    const uint8_t* line;  // the decoder's own row
};

struct KvarnJpegState;

extern "C" {

// A zeroed state with no decompression object; null without memory.
KvarnJpegState* kvarnJpegNew();
// Destroys the decompression object if there is one and frees the state.
void kvarnJpegDelete(KvarnJpegState* state);

// A fresh decompression object (an old one is destroyed first) reading from the memory source,
// which starts empty. False when libjpeg could not create it.
bool kvarnJpegCreate(KvarnJpegState* state);
// Destroys the decompression object, if any, and empties the memory source.
void kvarnJpegDestroy(KvarnJpegState* state);
bool kvarnJpegCreated(const KvarnJpegState* state);

// Appends `count` bytes behind the waiting ones, first dropping what libjpeg asked to skip. False,
// taking nothing, when the waiting bytes would pass kJpegMaxWaitingBytes or memory is short.
bool kvarnJpegAppend(KvarnJpegState* state, const uint8_t* bytes, size_t count);
size_t kvarnJpegWaitingBytes(const KvarnJpegState* state);

// The guarded libjpeg calls, in the order a decode runs them.
JpegCall kvarnJpegReadHeader(KvarnJpegState* state);
JpegCall kvarnJpegStart(KvarnJpegState* state);
JpegCall kvarnJpegAllocateLine(KvarnJpegState* state, size_t bytes);
// The next line into `into` (room for the output line), or into the decoder's own row when null.
JpegCall kvarnJpegReadLine(KvarnJpegState* state, uint8_t* into);
JpegCall kvarnJpegFinish(KvarnJpegState* state);

// The bytes libjpeg has not read yet.
const uint8_t* kvarnJpegWaiting(const KvarnJpegState* state, size_t* count);
// True while the decode reads a single scan whose end libjpeg has not reached: every byte it
// still needs comes from the scan's entropy-coded data and the marker after it.
JpegCall kvarnJpegInSingleScan(KvarnJpegState* state, bool* inScan);

void kvarnJpegHeader(const KvarnJpegState* state, JpegHeader* header);
void kvarnJpegOutput(const KvarnJpegState* state, JpegOutput* output);

}  // extern "C"

// Bytes the memory source may hold for libjpeg at once: far more than the longest marker
// segment (64 KB) or entropy-coded unit it can wait for.
inline constexpr size_t kJpegMaxWaitingBytes = size_t{1} << 20;
// libjpeg's own memory for one decode (the whole-image buffers of a multi-scan stream included).
inline constexpr long kJpegMemoryLimit = 256L << 20;

}  // namespace kvarn::ipm
