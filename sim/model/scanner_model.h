// The simulated scanner's device model: identity, capability block, scan source pages, feeder,
// reservation, readiness, reset, button names and scan setup, with sense data for every CHECK
// CONDITION it raises. One device per process; a profile "plugs in" a scanner of its kind.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "command_handler.h"
#include "model/device_stream.h"
#include "model/profiles.h"
#include "model/scan_window.h"

namespace kvarn::sim {

struct Sense {
    uint8_t key = 0;
    uint8_t code = 0;
    uint8_t qualifier = 0;
};

// What the device has been told and holds, as the control interface reports it.
struct DeviceSnapshot {
    const Profile* profile = nullptr;
    bool feederSelected = false;
    bool duplex = false;
    bool reverse = false;
    uint16_t measurementUnit = 0;
    bool reserved = false;
    uint32_t feederPages = 0;
    uint32_t wakeups = 0;
    uint32_t initializations = 0;
    std::vector<uint8_t> buttonName;
};

// Capability values a host may set over its profile's (registry values of the Stub key), so
// one profile serves every layout of device data.
struct CapabilityOverrides {
    std::optional<uint8_t> lineGap, boundaryType, boundary, gammaType, windowOption;
    bool operator==(const CapabilityOverrides&) const = default;
    void applyTo(Capabilities& caps) const;
};

// Scan settings a host gives through its registry (or a test directly).
struct ScanSettings {
    std::string image;        // file of the front sides; empty: the synthetic document
    uint32_t imageDpi = 300;  // pixels per inch of that file
    uint32_t readDelayMs = 0;
    uint32_t repeatLines = 0;  // pages are their first lines over and over (PageRenderer)
    uint16_t resolution = 0;   // non-zero: the resolution the device accepts for any request
    bool operator==(const ScanSettings&) const = default;
};

// The scan side of the device, as the control interface reports it.
struct ScanSnapshot {
    std::optional<ScanGeometry> geometry;  // the accepted window
    bool scanning = false;                 // from SCAN until the last byte is read
    uint32_t pageNumber = 0;               // number on the page of the last SCAN
    bool backSide = false;
    uint32_t pages = 0;          // SCAN commands that started a page since plug-in
    uint32_t reads = 0;          // READ commands answered with data in this page
    uint64_t bytesSent = 0;      // READ bytes of this page
    std::vector<uint8_t> gamma;  // the last SEND block
};

class ScannerModel {
  public:
    static ScannerModel& instance();

    // Power-on state of a scanner of `profile` (feeder loaded with `feederPages`, when given).
    void plugIn(const Profile& profile, std::optional<uint32_t> feederPages = std::nullopt,
                const CapabilityOverrides& overrides = {});
    const Profile& profile();

    // The command phase: the two status bytes the device answers `command.opener`.
    StatusReply command(const Command& command);
    // The data of a data-in command that was answered with good status.
    std::vector<uint8_t> dataIn(const Command& command);
    // The data of a data-out command that was answered with good status.
    void dataOut(const Command& command, const uint8_t* data, size_t size);
    // The opener's handle was closed: a reservation it holds ends.
    void closed(OpenerId opener);

    // Control interface.
    DeviceSnapshot snapshot();
    void setFeederPages(uint32_t pages);
    void useScanSettings(const ScanSettings& settings);
    uint32_t readDelayMs();
    ScanSnapshot scanSnapshot();
    // Line `y` of the last page scanned, before the transfer's layout (PageRenderer); answers
    // the line's size, 0 without a page or for a line outside it.
    uint32_t pageLine(uint32_t y, uint8_t* buffer, uint32_t size);

  private:
    ScannerModel();
    StatusReply good() const;
    StatusReply checkCondition(OpenerId opener, Sense sense);
    StatusReply modeSelect(const Command& command);
    void takeSourcePage(const uint8_t* data);
    void takeUnitPage(const uint8_t* data);
    size_t sourcePageLength() const;
    void resetSettings();
    std::vector<uint8_t> requestSenseData(OpenerId opener);
    StatusReply scanCommand(const Command& command);
    StatusReply startScan(OpenerId opener);
    std::shared_ptr<TestPage> makePage() const;
    void takeWindow(const uint8_t* data, size_t size);
    void resetScan();

    std::mutex m_mutex;
    const Profile* m_profile = nullptr;
    Capabilities m_caps;  // the profile's, with the host's overrides
    bool m_feederSelected = false;
    bool m_duplex = false;
    bool m_reverse = false;
    uint16_t m_measurementUnit = 0;
    std::optional<OpenerId> m_reservedBy;
    uint32_t m_feederPages = 0;
    uint32_t m_wakeups = 0;
    uint32_t m_initializations = 0;
    std::vector<uint8_t> m_buttonName;
    std::map<OpenerId, Sense> m_sense;  // each opener's, for its next REQUEST SENSE
    std::optional<Sense> m_pageError;   // a data-out block the device refused; STATUS CHECK says

    ScanSettings m_scanSettings;
    std::optional<ScanGeometry> m_geometry;
    std::vector<uint8_t> m_gamma;      // the tables the device applies
    std::vector<uint8_t> m_sentGamma;  // the last SEND block as it came
    std::unique_ptr<DeviceStream> m_stream;
    uint32_t m_pages = 0;
    uint32_t m_pageNumber = 0;
    bool m_backSide = false;
    bool m_backPending = false;  // the sheet of a duplex front side waits for its back
    uint32_t m_reads = 0;
    // The last page, made again for the control interface's reference lines.
    std::optional<PageRenderer> m_reference;
};

}  // namespace kvarn::sim
