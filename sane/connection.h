// The backend's one connection to the library: a session of the caller kit with the device open,
// and the button watch. The library has one scanner object and one port per process, so every
// handle of the device shares this connection; the handle that holds the scanner (its owner) is
// the only one that sends commands until it lets go.
#pragma once

#include <sane/sane.h>

#include <atomic>
#include <memory>
#include <string>

#include "kvarn/client/button_watch.h"
#include "kvarn/client/session.h"

namespace kvarn::sane {

// A device name of the backend: "sim", "sim-<profile>" or a device path.
struct Target {
    std::string name;
    bool simulator = false;
    std::string profile;  // empty: the profile the registry names
};

// Parses `name`; false for an empty name or an unknown simulator profile.
bool parseTarget(const std::string& name, const client::Simulator& simulator, Target& target);

struct Identity {
    std::string vendor;
    std::string model;
    std::string type;
};

class Connection {
  public:
    Connection(const client::Library& library, const client::Simulator& simulator,
               client::RegistryCopy& registry);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Switches the library to the target, opens the port and runs initialize, device search and
    // mode sense.
    SANE_Status open(const Target& target);
    void close();

    // The SANE status of the last command.
    SANE_Status lastStatus() const;

    client::Session& session() { return m_session; }
    const client::Library& library() const { return m_library; }
    SCANLIBParam& param() { return m_session.param(); }
    const client::Capabilities& capabilities() const { return m_session.capabilities(); }
    const SCANLIBParam& modeSense() const { return m_session.modeSense(); }
    const Identity& identity() const { return m_identity; }
    const Target& target() const { return m_target; }
    client::ButtonWatch& button() { return m_button; }

    // The scanner for `handle`: true when it holds it now (it may already have).
    bool claim(const void* handle);
    // Lets go of the scanner if `handle` holds it.
    void letGo(const void* handle);
    bool heldBy(const void* handle) const { return m_owner.load() == handle; }

  private:
    const client::Library& m_library;
    client::Session m_session;
    client::ButtonWatch m_button;
    Target m_target;
    Identity m_identity;
    std::atomic<const void*> m_owner{nullptr};
};

}  // namespace kvarn::sane
