// The sizes of one scan: the image the caller reads (TWAIN), the window the device scans
// (Actual), what the device delivers (Acquire) and the steps of the chain between them.
//
// Plain functions of their inputs: no device, no scanner object. They run on the thread that
// runs the command and write only through the log they are given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "diag/log.h"
#include "kvarn/scanlib.h"
#include "scan/device_mode.h"

namespace kvarn::scan {

// The pixel format family of a colour mode; the numbers are the class values of the log and of
// the chain's comparisons.
enum class ColourClass : int16_t { None = -1, Bitonal = 0, Gray = 2, Colour = 5 };

ColourClass colourClassOf(int16_t cMode);

// Bytes of a row of `width` pixels: (width + 7) / 8, width or 3 x width; 0 for class None.
// Empty when the count does not fit 32 bits.
std::optional<uint32_t> rowBytesOf(ColourClass colourClass, uint64_t width);

struct SizeSet {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t rowBytes = 0;
    bool operator==(const SizeSet&) const = default;
};

// The work file "Scan.raw" in the caller's work directory, with a backslash between unless the
// folder ends in one. Empty when the folder is missing or empty, or when the path would not fit
// its buffer of kWorkFilePathBuffer characters with the terminator. Reads at most that many
// characters of `workDir`.
inline constexpr size_t kWorkFilePathBuffer = 256;
std::optional<std::string> workFilePath(const char* workDir);

// Turns the request in `param` into the TWAIN size: either the area from a fixed output size
// (fWidth and fHeight both set) or the output size from the area, exchanged for 90 and 270
// degrees; then fRowbytes, fTotalLines and the word at 0x1cc. Logs the request and the size
// (level 3). A bad request sets `param.status` to STATUS_INVALIDPARAM with an error line; sizes
// that do not fit their 32-bit fields are refused so and leave the block as it was. Returns the
// status; the block's status and sense words are otherwise left as the dispatcher set them.
uint16_t CalculateTWAINParam(SCANLIBParam& param, CKvarnLog& log);

// The size sets the chain is built from.
struct FirmParam {
    uint16_t status = STATUS_GOOD;  // STATUS_INVALIDPARAM (zero sense) when the sizes are unusable
    ColourClass colourClass = ColourClass::None;
    SizeSet actual;        // the scan window at the accepted resolution
    SizeSet acquire;       // Actual with row padding and line-gap lines: what the device sends
    SizeSet preLinear;     // after rotation
    SizeSet afterLinear;   // after scaling
    SizeSet intermediate;  // output of the first of two scalers
    uint32_t boundaryPadding = 0;  // bytes of padding at the end of each device row
    uint32_t gapLines = 0;         // extra lines of the colour line gap
};

// Computes the size sets from the scanner's copy of the request after GET WINDOW (`accepted`),
// the caller's colour mode as given, the TWAIN size and the device-side values; logs them
// (level 3) or, when they are unusable, writes the error line.
FirmParam CalculateFirmParam(const SCANLIBScanRequest& accepted, int16_t requestedCMode,
                             const SizeSet& target, const DeviceModeValues& device, CKvarnLog& log);

// The six request lines of the parameter logs (level 3).
void logScanRequest(const SCANLIBScanRequest& request, CKvarnLog& log);

}  // namespace kvarn::scan
