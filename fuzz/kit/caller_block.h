// The bytes of the parameter block that belong to the caller: no command may write them.
#pragma once

#include <cstddef>
#include <utility>

#include "kvarn/scanlib.h"

namespace kvarn::fuzz {

struct Range {
    size_t offset;
    size_t size;
};

#define KVARN_FIELD_RANGE(field)                                                  \
    Range {                                                                       \
        offsetof(SCANLIBParam, field), sizeof(std::declval<SCANLIBParam>().field) \
    }
#define KVARN_REQUEST_RANGE(field)                                                 \
    Range {                                                                        \
        offsetof(SCANLIBParam, fScannerCmd) + offsetof(SCANLIBScanRequest, field), \
            sizeof(std::declval<SCANLIBScanRequest>().field)                       \
    }

// Unused gaps (the unused half of each resolution word among them), the caller's pointers and
// the sizes of the buffers they point to: no command writes them.
inline const Range kCallerBytes[] = {
    KVARN_FIELD_RANGE(gap000),
    KVARN_REQUEST_RANGE(fResolution.xUnused),
    KVARN_REQUEST_RANGE(fResolution.yUnused),
    KVARN_REQUEST_RANGE(gap08),
    KVARN_REQUEST_RANGE(gap1d),
    KVARN_REQUEST_RANGE(gap38),
    KVARN_REQUEST_RANGE(gap56),
    KVARN_REQUEST_RANGE(fGammaData),
    KVARN_REQUEST_RANGE(gap78),
    KVARN_REQUEST_RANGE(gap84),
    KVARN_REQUEST_RANGE(gap8a),
    KVARN_REQUEST_RANGE(fszWorkDir),
    KVARN_FIELD_RANGE(gap12a),
    KVARN_FIELD_RANGE(gap134),
    KVARN_FIELD_RANGE(gap15c),
    KVARN_FIELD_RANGE(fICCProfileName),
    KVARN_FIELD_RANGE(gap178),
    KVARN_FIELD_RANGE(gap17c),
    KVARN_FIELD_RANGE(fDataBuffer),
    KVARN_FIELD_RANGE(fTransferSize),
    KVARN_FIELD_RANGE(gap1c0),
    KVARN_FIELD_RANGE(gap1d0),
    KVARN_FIELD_RANGE(gap1ee),
    KVARN_FIELD_RANGE(fScanSetupData),
    KVARN_FIELD_RANGE(fScanSetupSize),
    KVARN_FIELD_RANGE(gap1fc),
    KVARN_FIELD_RANGE(fButtonNameData),
    KVARN_FIELD_RANGE(fButtonNameSize),
    {offsetof(SCANLIBParam, fButtonNameSize) + 4,
     sizeof(SCANLIBParam) - offsetof(SCANLIBParam, fButtonNameSize) - 4},
};

struct CallerMask {
    bool caller[sizeof(SCANLIBParam)] = {};
    // Pointers and buffer sizes: the caller's too, but the pokes of the input leave them alone.
    bool tied[sizeof(SCANLIBParam)] = {};
    CallerMask() {
        for (const Range& range : kCallerBytes) {
            for (size_t i = 0; i < range.size; ++i)
                caller[range.offset + i] = true;
        }
        const Range tiedRanges[] = {
            KVARN_REQUEST_RANGE(fGammaData),    KVARN_REQUEST_RANGE(fszWorkDir),
            KVARN_FIELD_RANGE(fICCProfileName), KVARN_FIELD_RANGE(fDataBuffer),
            KVARN_FIELD_RANGE(fTransferSize),   KVARN_FIELD_RANGE(fScanSetupData),
            KVARN_FIELD_RANGE(fScanSetupSize),  KVARN_FIELD_RANGE(fButtonNameData),
            KVARN_FIELD_RANGE(fButtonNameSize)};
        for (const Range& range : tiedRanges) {
            for (size_t i = 0; i < range.size; ++i)
                tied[range.offset + i] = true;
        }
    }
};

inline const CallerMask& callerMask() {
    static const CallerMask kMask;
    return kMask;
}

}  // namespace kvarn::fuzz
