// The scanner as the eSCL server sees it: what it can do, one job at a time, pages read line by
// line. The server's only door to the library; tests put a model of their own behind it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvarn::escl {

enum class ColourMode { kBlackAndWhite1, kGrayscale8, kRgb24 };

enum class InputSource { kPlaten, kFeeder };

enum class DocumentFormat { kPng, kJpeg };

// Lengths in 1/300 inch, the unit of eSCL.
struct InputCaps {
    bool present = false;
    uint32_t minWidth = 0, maxWidth = 0;
    uint32_t minHeight = 0, maxHeight = 0;
};

struct ScannerInfo {
    std::string make, model, revision, serial;
    std::string uuid;  // stable for the device
    InputCaps platen, feeder;
    bool duplex = false;
    uint32_t feederCapacity = 0;  // sheets; 0: not known
    std::vector<ColourMode> modes;
    uint32_t minResolution = 0, maxResolution = 0;  // dpi, both directions
    std::vector<uint32_t> resolutions;              // offered, ascending, within min..max
    // The formats offered: the server's choice (--document-formats), not the scanner's.
    std::vector<DocumentFormat> formats = {DocumentFormat::kPng, DocumentFormat::kJpeg};
};

// One job's settings once checked against ScannerInfo. Region in 1/300 inch.
struct JobSettings {
    InputSource source = InputSource::kPlaten;
    bool duplex = false;
    ColourMode mode = ColourMode::kRgb24;
    uint32_t xResolution = 300, yResolution = 300;
    uint32_t left = 0, top = 0, width = 0, height = 0;
};

// The size of the page about to be read.
struct PageGeometry {
    uint32_t width = 0, height = 0, rowBytes = 0;
};

enum class FeederState { kNone, kLoaded, kEmpty, kJam, kDoorOpen, kProcessing };

// How a scanner call ended. `reason` words a failure for the log and the job's status.
struct ScanResult {
    enum Kind { kDone, kNotReady, kNoMorePages, kBusy, kRefused, kFault } kind = kDone;
    std::string reason;
    FeederState feeder = FeederState::kNone;  // what a fault says of the feeder, if anything

    bool ok() const { return kind == kDone; }
    static ScanResult done() { return {}; }
    static ScanResult failed(Kind kind, std::string reason,
                             FeederState feeder = FeederState::kNone) {
        return {kind, std::move(reason), feeder};
    }
};

// Not thread-safe: the service calls it under its own lock, one call at a time.
class Scanner {
  public:
    virtual ~Scanner() = default;

    // Read once when the scanner is opened; lives as long as the scanner.
    virtual const ScannerInfo& info() const = 0;
    // The feeder now, asked of the device while no job holds it.
    virtual FeederState feederState() = 0;
    // Reserves the scanner and selects the source: kDone, or kRefused / kNoMorePages (an empty
    // feeder) / kFault with nothing held.
    virtual ScanResult startJob(const JobSettings& settings) = 0;
    // Starts the next page and waits up to about `waitMs` for it: kDone with its geometry,
    // kNotReady (call again), kNoMorePages (feeder empty or flatbed page delivered), kFault.
    virtual ScanResult startPage(PageGeometry& geometry, unsigned waitMs) = 0;
    // Reads up to `maxLines` whole lines of the current page; `lines` tells how many came.
    virtual ScanResult readLines(uint8_t* buffer, uint32_t maxLines, uint32_t& lines) = 0;
    // Ends the job however far it got and releases the scanner.
    virtual void endJob() = 0;
};

}  // namespace kvarn::escl
