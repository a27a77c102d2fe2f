/*
 * Runs one libjpeg decode as a state machine that stops wherever bytes run short and resumes
 * there. m_step names the phase, from the header through start, row allocation and lines to the
 * finish; m_state holds libjpeg's object and the waiting bytes. JpegDecodeOpen must come first,
 * then feeds and steps alternate. Feeding also looks for markers, from which mayFeedAhead tells
 * whether more scan data must follow. An error sets m_step to kFailed, and only JpegDecodeOpen
 * leads out of it.
 */
#include "ipm/filters/jpeg_decoder.h"

#include <cstring>

#include "ipm/filters/jpeg_shim.h"
#include "ipm/trace.h"

namespace kvarn::ipm {

JpegDecoder::~JpegDecoder() {
    kvarnJpegDelete(m_state);
}

int JpegDecoder::JpegDecodeOpen() {
    // Stays in force if the open fails: steps then answer kFailed without using m_state, which may
    // be null.
    m_step = State::kFailed;
    if (!m_state)
        m_state = kvarnJpegNew();
    if (!m_state || !kvarnJpegCreate(m_state))
        return 0;
    m_step = State::kHeader;
    m_lineBytes = 0;
    m_watchingScan = m_scanEndFed = m_afterFF = false;
    return 1;
}

int JpegDecoder::JpegDecodeFeed(const BYTE* pBytes, size_t count) {
    if (!m_state || !kvarnJpegCreated(m_state))
        return 0;
    if (!kvarnJpegAppend(m_state, pBytes, count)) {
        traceParam("JPEG data refused: %d bytes wait already",
                   static_cast<int>(kvarnJpegWaitingBytes(m_state)));
        return 0;
    }
    // Runs after the append succeeded, so refused bytes do not count as fed.
    watchForScanEnd(pBytes, count);
    return 1;
}

// A suspended libjpeg call leaves m_step alone, so the next step repeats it with more bytes. A
// completed phase before the lines goes on to the next one within the same call.
JpegStep JpegDecoder::JpegDecodeStep(JpegLine& line, BYTE* pInto, size_t room) {
    for (;;) {
        switch (m_step) {
            case State::kHeader: {
                const JpegCall call = kvarnJpegReadHeader(m_state);
                if (call != JpegCall::kOk)
                    return call == JpegCall::kSuspended ? JpegStep::kNeedData : fail();
                if (!acceptsHeader())
                    return fail();
                m_step = State::kStart;
                break;
            }
            case State::kStart: {
                const JpegCall call = kvarnJpegStart(m_state);
                if (call != JpegCall::kOk)
                    return call == JpegCall::kSuspended ? JpegStep::kNeedData : fail();
                m_step = State::kAllocate;
                break;
            }
            case State::kAllocate: {
                JpegOutput out{};
                kvarnJpegOutput(m_state, &out);
                if (out.components != 1 && out.components != 3)
                    return fail();
                const size_t bytes = size_t{out.width} * static_cast<size_t>(out.components);
                if (kvarnJpegAllocateLine(m_state, bytes) != JpegCall::kOk)
                    return fail();
                // The cast loses nothing, as kvarnJpegAllocateLine refuses more than 0xFFFFFFFF
                // bytes.
                m_lineBytes = static_cast<DWORD>(bytes);
                m_step = State::kLines;
                // What waits now follows the scan header: entropy-coded data on.
                m_watchingScan = true;
                // Bytes fed together with the header were appended while the watch was off.
                // Without this search an end marker among them would be missed, and mayFeedAhead
                // could send the caller past the stream's end.
                size_t waiting = 0;
                const BYTE* next = kvarnJpegWaiting(m_state, &waiting);
                watchForScanEnd(next, waiting);
                break;
            }
            case State::kLines: {
                JpegOutput out{};
                kvarnJpegOutput(m_state, &out);
                if (out.scanline >= out.height) {
                    m_step = State::kFinish;
                    break;
                }
                BYTE* into = pInto && m_lineBytes <= room ? pInto : nullptr;
                const JpegCall call = kvarnJpegReadLine(m_state, into);
                if (call != JpegCall::kOk)
                    return call == JpegCall::kSuspended ? JpegStep::kNeedData : fail();
                fillRecord(line, into);
                return JpegStep::kLine;
            }
            case State::kFinish: {
                const JpegCall call = kvarnJpegFinish(m_state);
                if (call != JpegCall::kOk)
                    return call == JpegCall::kSuspended ? JpegStep::kNeedData : fail();
                m_step = State::kDone;
                return JpegStep::kFinished;
            }
            case State::kDone:
                return JpegStep::kFinished;
            case State::kFailed:
                return JpegStep::kFailed;
        }
    }
}

int JpegDecoder::JpegDecodeClose() {
    // Ends libjpeg's object but keeps m_state and its input buffer for the next open.
    if (m_state)
        kvarnJpegDestroy(m_state);
    m_step = State::kFailed;
    return 1;
}

size_t JpegDecoder::waitingBytes() const {
    return m_state ? kvarnJpegWaitingBytes(m_state) : 0;
}

// The stored flags are tested before libjpeg is asked. If that query fails, the answer is false
// and the next JpegDecodeStep reports kFailed.
bool JpegDecoder::mayFeedAhead() {
    if (m_step != State::kLines || !m_watchingScan || m_scanEndFed)
        return false;
    bool inScan = false;
    if (kvarnJpegInSingleScan(m_state, &inScan) != JpegCall::kOk) {
        m_step = State::kFailed;
        return false;
    }
    return inScan;
}

// In entropy-coded data a 0xFF byte is followed by a stuffed 0x00, a restart marker's second
// byte (0xD0 ... 0xD7) or more 0xFF fill bytes; anything else is a marker that ends the scan.
void JpegDecoder::watchForScanEnd(const BYTE* pBytes, size_t count) {
    if (!m_watchingScan)
        return;
    size_t i = 0;
    while (i < count && !m_scanEndFed) {
        // The flag carries over between feeds: when one chunk ends in FF and the next starts with
        // D9, the pair still counts as the scan's end. FF 00 and FF D3 clear the flag and the
        // search goes on; FF FF D9 ends it.
        if (m_afterFF) {
            const BYTE b = pBytes[i++];
            if (b == 0xFF)
                continue;
            m_afterFF = false;
            m_scanEndFed = b != 0x00 && (b < 0xD0 || b > 0xD7);
            continue;
        }
        const void* ff = std::memchr(pBytes + i, 0xFF, count - i);
        if (!ff)
            return;
        i = static_cast<size_t>(static_cast<const BYTE*>(ff) - pBytes) + 1;
        m_afterFF = true;
    }
}

// The failed call may have destroyed libjpeg's object already; a second destroy is harmless. Bytes
// still waiting are dropped.
JpegStep JpegDecoder::fail() {
    kvarnJpegDestroy(m_state);
    m_step = State::kFailed;
    return JpegStep::kFailed;
}

// The stream kinds this decoder takes; what it refuses would need the whole image in memory
// (progressive) or has no gray or RGB form (CMYK, 12-bit).
bool JpegDecoder::acceptsHeader() {
    JpegHeader h{};
    kvarnJpegHeader(m_state, &h);
    const char* refusal = nullptr;
    // The first match is the one traced, so a progressive CMYK stream is reported as progressive.
    if (h.progressive) {
        refusal = "progressive";
    } else if (h.arithmetic) {
        refusal = "arithmetic-coded";
    } else if (h.precision != 8) {
        refusal = "not 8-bit";
    } else if (!h.grayOrColour) {
        refusal = "neither gray nor colour";
    }
    if (refusal)
        traceParam("JPEG stream refused: %s", refusal);
    return refusal == nullptr;
}

void JpegDecoder::fillRecord(JpegLine& line, const BYTE* decoded) const {
    JpegOutput out{};
    kvarnJpegOutput(m_state, &out);
    JpegHeader h{};
    kvarnJpegHeader(m_state, &h);
    line.width = static_cast<LONG>(out.width);
    line.height = static_cast<LONG>(out.height);
    line.components = out.components;
    line.precision = h.precision;
    // The decoder's own row holds a single line, so a pointer to it is good only until the next
    // step, close or open.
    line.line = decoded ? decoded : out.line;
    line.lineBytes = m_lineBytes;
}

}  // namespace kvarn::ipm
