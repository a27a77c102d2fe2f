#include "ipm/filters/jpeg_decoder.h"

#include "ipm/filters/jpeg_shim.h"
#include "ipm/trace.h"

namespace kvarn::ipm {

JpegDecoder::~JpegDecoder() {
    kvarnJpegDelete(m_state);
}

int JpegDecoder::JpegDecodeOpen() {
    m_step = State::kFailed;
    if (!m_state)
        m_state = kvarnJpegNew();
    if (!m_state || !kvarnJpegCreate(m_state))
        return 0;
    m_step = State::kHeader;
    m_lineBytes = 0;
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
    return 1;
}

JpegStep JpegDecoder::JpegDecodeStep(JpegLine& line) {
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
                m_lineBytes = static_cast<DWORD>(bytes);
                m_step = State::kLines;
                break;
            }
            case State::kLines: {
                JpegOutput out{};
                kvarnJpegOutput(m_state, &out);
                if (out.scanline >= out.height) {
                    m_step = State::kFinish;
                    break;
                }
                const JpegCall call = kvarnJpegReadLine(m_state);
                if (call != JpegCall::kOk)
                    return call == JpegCall::kSuspended ? JpegStep::kNeedData : fail();
                fillRecord(line);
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
    if (m_state)
        kvarnJpegDestroy(m_state);
    m_step = State::kFailed;
    return 1;
}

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

void JpegDecoder::fillRecord(JpegLine& line) const {
    JpegOutput out{};
    kvarnJpegOutput(m_state, &out);
    JpegHeader h{};
    kvarnJpegHeader(m_state, &h);
    line.width = static_cast<LONG>(out.width);
    line.height = static_cast<LONG>(out.height);
    line.components = out.components;
    line.precision = h.precision;
    line.line = out.line;
    line.lineBytes = m_lineBytes;
}

}  // namespace kvarn::ipm
