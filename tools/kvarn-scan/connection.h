// The tool's way to a scanner, on the caller kit: the library and the simulator it links (on
// Windows the simulator is loaded from the library's system directory), the run's registry copy
// with the mode switches, and the kit's session with the tool's test switches on the simulator.
#pragma once

#include <memory>
#include <string>

#include "kvarn/client/library.h"
#include "kvarn/client/registry_copy.h"
#include "kvarn/client/session.h"
#include "kvarn/client/simulator.h"

namespace kvarn::scan_tool {

struct Target {
    std::string device;    // empty: the built-in simulator
    std::string profile;   // simulator profile; empty: as the Stub key's SimProfile says
    bool mirovel = false;  // force the older device generation
};

// The simulator's calls, or null with `error` when it is missing (loaded once a run).
const client::Simulator* simulator(std::string& error);

class Connection {
  public:
    Connection();
    ~Connection();  // ends the session; writes the simulator's command record when asked for
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The switches, the profile and the port, without a command; false with `error`.
    bool connect(const Target& target, std::string& error);
    // connect, then initialize, device search and mode sense.
    bool open(const Target& target, std::string& error);

    client::Session& session() { return *m_session; }
    const client::Library& library() const { return *m_library; }

  private:
    std::unique_ptr<client::Library> m_library;
    client::RegistryCopy m_registry;
    std::unique_ptr<client::Session> m_session;
    const client::Simulator* m_simulator = nullptr;
};

}  // namespace kvarn::scan_tool
