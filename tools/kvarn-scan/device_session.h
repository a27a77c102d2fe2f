// One session with a scanner through the library: the mode switches, the simulator's profile,
// the open device port and the commands, with dispose and close at the end.
#pragma once

#include <string>
#include <vector>

#include "kvarn/scanlib.h"
#include "registry_setup.h"
#include "simulator.h"

namespace kvarn_scan {

struct Target {
    std::string device;    // empty: the built-in simulator
    std::string profile;   // simulator profile; empty: as the Stub key's SimProfile says
    bool mirovel = false;  // force the older device generation
};

class DeviceSession {
  public:
    DeviceSession() = default;
    ~DeviceSession();
    DeviceSession(const DeviceSession&) = delete;
    DeviceSession& operator=(const DeviceSession&) = delete;

    // Sets the switches, picks the simulator's profile and opens the port.
    bool open(const Target& target, std::string& error);
    // Runs one command on the session's block; false with `error` unless the status is good.
    bool run(short command, const char* what, std::string& error);

    SCANLIBParam& param() { return param_; }
    // The run's own folder (Linux; removed at the end), where the library's work files can go
    // apart from other runs'; else empty.
    std::string ownFolder() const { return registry_.folder(); }
    // "the built-in simulator (profile duplex)" or "device PATH".
    const std::string& description() const { return description_; }
    // The simulator's calls while the session runs on it, else null.
    const Simulator* simulator() const { return sim_; }
    // On the simulator: plugs its model in afresh, so that the next page is its first page
    // again (the same document). False on a device.
    bool replugSimulator();

  private:
    bool chooseProfile(const Target& target, Switches& switches, std::string& error);

    RegistrySetup registry_;
    SCANLIBParam param_{};
    bool opened_ = false;
    bool initialized_ = false;
    bool simulator_ = false;
    const Simulator* sim_ = nullptr;
    std::string description_;
    std::string model_;  // the simulator model selected
};

}  // namespace kvarn_scan
