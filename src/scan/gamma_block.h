// The gamma tables the device receives with SEND: three tables (red, green, blue) of N one-byte
// entries in one block of movable global memory, zero-filled and kept locked while owned.
//
// Owned by the scanner object; built on the thread that builds the scan's chain, and only read
// (by SEND and the chain's table lookup) until the next build or release.
#pragma once

#include <cstdint>

#include "ipm/global_buffer.h"
#include "kvarn/scanlib.h"

namespace kvarn::scan {

// What the tables are made from: the request's gamma and tables, the device's gamma type, and
// the colour mode and reverse flag that decide the inversion.
struct GammaRequest {
    int16_t gamma = 100;                 // fGamma.num: 0 = the caller's tables, 100 = linear
    const void* callerTables = nullptr;  // kCallerGammaBytes: three 256-entry tables
    uint16_t GammaType = 255;
    int16_t cMode = 0;
    int16_t reverseImage = 0;
};

inline constexpr DWORD kCallerGammaBytes = 3 * 256;

// Entries per table: 256 for gamma type 128 or 255, else 1024.
DWORD gammaEntriesFor(uint16_t gammaType);

class GammaBlock {
  public:
    // Frees any previous block and builds the tables of `request`. STATUS_MEMORYERROR when the
    // memory cannot be had, STATUS_INVALIDPARAM when the caller's tables are missing; there is
    // no block after a failure.
    uint16_t build(const GammaRequest& request);
    void release();

    // The block, valid until the next build or release.
    const BYTE* data() const { return m_block.data(); }
    // 3 x entries(): the length SEND carries.
    DWORD size() const { return static_cast<DWORD>(m_block.size()); }
    DWORD entries() const { return m_entries; }
    explicit operator bool() const { return static_cast<bool>(m_block); }

  private:
    ipm::GlobalBuffer m_block;
    DWORD m_entries = 0;
};

}  // namespace kvarn::scan
