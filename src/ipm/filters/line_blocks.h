// The block-refill loop of the transform filters that read their source a block of lines at a
// time into a work buffer and hand those lines out across getLinesData calls (byte handling,
// line gap, plane conversions): how many lines a call gets, and the loop that refills the block
// when it is used up and hands its lines out.
#pragma once

#include <algorithm>
#include <cstdint>

#include "ipm/filters/scan_support.h"
#include "kvarn/ipm.h"

namespace kvarn::ipm {

// Where a filter stands in its image. One per filter; the filter's thread only.
class LineBlocks {
  public:
    // A fresh image: no line read or handed out.
    void restart() { *this = LineBlocks{}; }

    // The lines a call asking for nLine gets: none before initialize, at most what is left of
    // `height`; a cut is traced. The call answers E_FAIL when it got fewer than it asked for.
    DWORD linesGranted(DWORD nLine, bool ready, DWORD height) const {
        if (nLine > 0 && !ready) {
            KVARN_TRACE_REFUSAL("getLinesData before initialize");
            return 0;
        }
        if (nLine > height - m_delivered) {
            KVARN_TRACE_REFUSAL("%u lines asked for, %u left", static_cast<unsigned>(nLine),
                                static_cast<unsigned>(height - m_delivered));
            return height - m_delivered;
        }
        return nLine;
    }

    // Source lines read so far.
    DWORD linesRead() const { return m_linesRead; }

    // `lines` source lines into `to`, counted as read when the source gives them.
    HRESULT readLines(IIpmImageSource& source, DWORD lines, BYTE* to) {
        DWORD bytes = 0;
        const HRESULT hr = source.getLinesData(lines, to, &bytes);
        if (hr >= 0)
            m_linesRead += lines;
        return hr;
    }

    // Hands `lines` lines out to `out`, `outLineSize` bytes apart. When the block is used up,
    // `refill(available)` reads the next one and sets how many lines it holds from block line 0;
    // `emit(first, count, out)` writes `count` lines from block line `first`; `drained()` runs
    // when a block's last line has been handed out. Answers the failure of the read that
    // stopped the loop, otherwise the last read's result (S_OK when none was needed).
    template <class Refill, class Emit, class Drained>
    HRESULT deliver(DWORD lines, BYTE* out, uint64_t outLineSize, Refill&& refill, Emit&& emit,
                    Drained&& drained) {
        HRESULT hr = S_OK;
        for (DWORD left = lines; left > 0;) {
            if (m_linesAvailable == 0) {
                uint32_t available = 0;
                hr = refill(available);
                if (hr < 0)
                    return hr;
                m_linesAvailable = available;
                m_readLine = 0;
            }
            const uint32_t count = std::min<uint32_t>(m_linesAvailable, left);
            emit(m_readLine, count, out);
            m_delivered += count;
            out += bytesOf(count, outLineSize);
            left -= count;
            m_readLine += count;
            m_linesAvailable -= count;
            if (m_linesAvailable == 0)
                drained();
        }
        return hr;
    }

    template <class Refill, class Emit>
    HRESULT deliver(DWORD lines, BYTE* out, uint64_t outLineSize, Refill&& refill, Emit&& emit) {
        return deliver(lines, out, outLineSize, refill, emit, [] {});
    }

  private:
    DWORD m_linesRead = 0;
    uint32_t m_readLine = 0;  // block line of the next line handed out
    uint32_t m_linesAvailable = 0;
    DWORD m_delivered = 0;
};

// The result of a getLinesData that got `granted` of the `nLine` lines it asked for and whose
// reads answered `read`.
inline HRESULT grantedResult(HRESULT read, DWORD granted, DWORD nLine) {
    return read >= 0 && granted < nLine ? E_FAIL : read;
}

}  // namespace kvarn::ipm
