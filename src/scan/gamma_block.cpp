// Gamma tables: linear, from a gamma value, or the caller's 256-entry tables widened to the
// device's table length.
#include "scan/gamma_block.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kvarn::scan {

namespace {

constexpr DWORD kCallerEntries = 256;
constexpr DWORD kTables = 3;
constexpr int16_t kLinearGamma = 100;
constexpr int16_t kGrayMode = 2;

void fillLinear(BYTE* table, DWORD entries) {
    const DWORD step = entries / kCallerEntries;
    for (DWORD i = 0; i < entries; ++i)
        table[i] = static_cast<BYTE>(i / step);
}

// The power curve gives 0..255 for a positive gamma; a negative one gives larger values (and
// infinity for entry 0), which stop at 255 rather than leave the byte's range.
BYTE curveByte(double value) {
    if (!(value > 0.0))
        return 0;
    if (value >= 255.0)
        return 255;
    return static_cast<BYTE>(value);
}

void fillCurve(BYTE* table, DWORD entries, int16_t gamma) {
    const double exponent = 100.0 / static_cast<double>(gamma);
    const double last = static_cast<double>(entries - 1);
    for (DWORD i = 0; i < entries; ++i) {
        table[i] = curveByte(std::ceil(std::pow(static_cast<double>(i) / last, exponent) * 255.0));
    }
}

// Each caller entry spreads over four device entries, stepping linearly towards the next one.
void widenCallerTable(const BYTE* source, BYTE* table) {
    for (DWORD j = 1; j <= kCallerEntries; ++j) {
        const unsigned from = source[j - 1];
        const unsigned to = source[std::min<DWORD>(j, kCallerEntries - 1)];
        for (unsigned l = 0; l < 4; ++l)
            table[4 * (j - 1) + l] = static_cast<BYTE>(((4 - l) * from + l * to) >> 2);
    }
}

void invert(BYTE* bytes, DWORD count) {
    for (DWORD i = 0; i < count; ++i)
        bytes[i] = static_cast<BYTE>(~bytes[i]);
}

}  // namespace

DWORD gammaEntriesFor(uint16_t gammaType) {
    return gammaType == 128 || gammaType == 255 ? 256 : 1024;
}

void GammaBlock::release() {
    m_block.release();
    m_entries = 0;
}

uint16_t GammaBlock::build(const GammaRequest& request) {
    release();
    const DWORD entries = gammaEntriesFor(request.GammaType);
    if (!m_block.allocate(kTables * entries))
        return STATUS_MEMORYERROR;
    m_entries = entries;
    BYTE* block = m_block.data();
    const bool inverted = request.cMode == kGrayMode && request.reverseImage == 0;

    if (request.cMode == 0) {
        for (DWORD t = 0; t < kTables; ++t)
            fillLinear(block + t * entries, entries);
        return STATUS_GOOD;
    }
    if (request.gamma == 0) {
        if (!request.callerTables) {
            release();
            return STATUS_INVALIDPARAM;
        }
        const auto* source = static_cast<const BYTE*>(request.callerTables);
        if (entries == kCallerEntries) {
            std::memcpy(block, source, kCallerGammaBytes);
        } else {
            for (DWORD t = 0; t < kTables; ++t)
                widenCallerTable(source + t * kCallerEntries, block + t * entries);
        }
        if (inverted)
            invert(block, kTables * entries);
        return STATUS_GOOD;
    }
    if (request.gamma == kLinearGamma) {
        fillLinear(block, entries);
    } else {
        fillCurve(block, entries, request.gamma);
    }
    if (inverted)
        invert(block, entries);
    for (DWORD t = 1; t < kTables; ++t)
        std::memcpy(block + t * entries, block, entries);
    return STATUS_GOOD;
}

}  // namespace kvarn::scan
