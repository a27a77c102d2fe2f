// One session with a scanner through the library: the mode switches in the registry copy, the
// simulator's profile, the open device port, initialize / device search / mode sense, the
// reservation with the flatbed or feeder selection, and at the end release, dispose and close,
// and a private work folder for the library's work files (Scan.raw) removed at the end.
// The library has one scanner object and one port per process: one open session at a time.
// Calls from one thread at a time; the library, simulator and registry copy given must outlive it.
#pragma once

#include <functional>
#include <string>

#include "kvarn/client/library.h"
#include "kvarn/client/private_folder.h"
#include "kvarn/client/registry_copy.h"
#include "kvarn/client/scan_request.h"
#include "kvarn/client/simulator.h"

namespace kvarn::client {

struct Target {
    std::string device;    // a device path; empty: the simulator
    std::string profile;   // the simulator's profile; empty: the one the registry names
    bool mirovel = false;  // force the older device generation
    // On the simulator: called once its profile is plugged in, before the port opens (faults,
    // options); false with `error` stops the connect.
    std::function<bool(const Simulator& simulator, std::string& error)> prepareSimulator;
};

// The name of the simulator's port.
inline constexpr const char* kSimulatorPort = "\\\\.\\KvarnSim";

struct Identity {
    std::string vendor, model, revision;  // of the device search, blanks cut
};

class Session {
  public:
    // `simulator` may be null for a session on a device.
    Session(const Library& library, const Simulator* simulator, RegistryCopy& registry);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Sets the switches, selects the simulator's profile and opens the port; false with `error`.
    bool connect(const Target& target, std::string& error);
    // Initialize, device search and mode sense; false with `error`.
    bool initialize(std::string& error);
    bool open(const Target& target, std::string& error) {
        return connect(target, error) && initialize(error);
    }
    // Runs one command on the session's block; false with `error` ("<what> failed: <result>")
    // unless the status is good.
    bool run(short command, const char* what, std::string& error);

    // Reserves the scanner (unless held) and selects `source`; false with `error`, then not held
    // and the block's result words those of the failed command.
    bool reserve(Source source, std::string& error);
    // Ends the reservation (nothing when none is held).
    void release();
    bool reserved() const { return m_reserved; }
    Source reservedSource() const { return m_source; }
    // Before a sheet after the first: whether the feeder has one; false with `error` when the
    // check fails for another reason than an empty feeder.
    bool feederHasPaper(bool& paper, std::string& error);

    // Release, dispose, close the port, remove the work folder. Also when the object goes.
    void close();

    SCANLIBParam& param() { return m_param; }
    const SCANLIBParam& param() const { return m_param; }
    const Library& library() const { return m_library; }
    const Simulator* simulator() const { return m_onSimulator ? m_simulator : nullptr; }
    const SCANLIBParam& modeSense() const { return m_modeSense; }
    const Capabilities& capabilities() const { return m_caps; }
    const Identity& identity() const { return m_identity; }
    // "the built-in simulator (profile duplex)" or "device PATH".
    const std::string& description() const { return m_description; }
    // The session's private folder (0700) for the library's work files, from connect to close.
    const std::string& workFolder() const { return m_work.path(); }
    // On the simulator: plugs its model in afresh (the next page is its first page again).
    bool replugSimulator();

  private:
    bool chooseProfile(const Target& target, Switches& switches, std::string& error);

    const Library& m_library;
    const Simulator* m_simulator;
    RegistryCopy& m_registry;
    SCANLIBParam m_param{};
    SCANLIBParam m_modeSense{};
    Capabilities m_caps;
    Identity m_identity;
    PrivateFolder m_work;
    std::string m_description;
    std::string m_model;
    Source m_source = Source::kFlatbed;
    bool m_onSimulator = false;
    bool m_opened = false;
    bool m_initialized = false;
    bool m_reserved = false;
};

}  // namespace kvarn::client
