// The simulated scanner's device model: identity, capability block, scan source pages, feeder,
// reservation, readiness, reset, button names and scan setup, with sense data for every CHECK
// CONDITION it raises. One device per process; a profile "plugs in" a scanner of its kind.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "command_handler.h"
#include "model/profiles.h"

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

class ScannerModel {
  public:
    static ScannerModel& instance();

    // Power-on state of a scanner of `profile` (feeder loaded with `feederPages`, when given).
    void plugIn(const Profile& profile, std::optional<uint32_t> feederPages = std::nullopt);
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

    std::mutex m_mutex;
    const Profile* m_profile = nullptr;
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
    std::optional<Sense> m_pageError;   // a MODE SELECT page the device refused; STATUS CHECK says
};

}  // namespace kvarn::sim
