// The backend's one connection to the library: the mode switches, the open device port and the
// library's sequence from initialize to dispose. The library has one scanner object and one port
// per process, so every handle of the device shares this connection; the handle that reserved
// the scanner owns it until it releases it.
#pragma once

#include <sane/sane.h>

#include <memory>
#include <string>

#include "button_watch.h"
#include "kvarn/scanlib.h"
#include "registry_copy.h"

namespace kvarn::sane {

// A device name of the backend: "sim", "sim-<profile>" or a device path.
struct Target {
    std::string name;
    bool simulator = false;
    std::string profile;  // empty: the profile the registry names
};

// Parses `name`; false for an empty name or an unknown simulator profile.
bool parseTarget(const std::string& name, Target& target);

struct Identity {
    std::string vendor;
    std::string model;
    std::string type;
};

class Connection {
  public:
    Connection() = default;
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Switches the library to the target, opens the port and runs initialize, device search and
    // mode sense.
    SANE_Status open(const Target& target, RegistryCopy& registry);
    void close();

    // Runs one command on the connection's block; false unless the status is good.
    bool run(short command, const char* what);
    // The SANE status of the last command.
    SANE_Status lastStatus() const;

    SCANLIBParam& param() { return param_; }
    // The capability block of mode sense.
    const SCANLIBParam& capabilities() const { return capabilities_; }
    const Identity& identity() const { return identity_; }
    const Target& target() const { return target_; }
    ButtonWatch& button() { return button_; }

    // The reservation: which handle holds the scanner (null: none).
    const void* owner() const { return owner_; }
    void setOwner(const void* owner) { owner_ = owner; }

  private:
    bool selectProfile(const Target& target, bool& olderGeneration);

    Target target_;
    SCANLIBParam param_{};
    SCANLIBParam capabilities_{};
    Identity identity_;
    ButtonWatch button_;
    const void* owner_ = nullptr;
    bool opened_ = false;
    bool initialized_ = false;
};

}  // namespace kvarn::sane
