// The library's mode switches for one run of the tool. On Linux the run gets a registry file of
// its own: a copy of the one in use (0600, in a folder of its own) with the switches set through
// the registry layer, so the copy keeps the original's encoding; it goes when the run ends, also
// on Ctrl-C and SIGTERM. On Windows the values are written under HKEY_LOCAL_MACHINE and put back
// afterwards, and the keys the run created go again when nothing else was put in them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include "private_folder.h"
#endif

namespace kvarn_scan {

struct Switches {
    bool useDFil = false;         // the device-filter library (the simulator) serves the port
    std::optional<bool> mirovel;  // the older device generation; unset: as the registry says
};

class RegistrySetup {
  public:
    RegistrySetup() = default;
    ~RegistrySetup();
    RegistrySetup(const RegistrySetup&) = delete;
    RegistrySetup& operator=(const RegistrySetup&) = delete;

    // Takes effect for the library's next registry read. False with `error` when it cannot.
    bool apply(const Switches& switches, std::string& error);
    // The run's own folder that holds the copy (Linux), else empty.
    std::string folder() const;

  private:
#ifdef _WIN32
    struct Saved {
        std::string name;
        bool existed = false;
        unsigned long type = 0;
        std::vector<unsigned char> data;
    };
    std::vector<Saved> saved_;
    std::vector<std::string> createdKeys_;  // the keys apply() made, outermost first
#else
    bool copyRegistry(std::string& error);

    std::unique_ptr<PrivateFolder> folder_;
    std::string previous_;
    bool hadPrevious_ = false;
#endif
};

}  // namespace kvarn_scan
