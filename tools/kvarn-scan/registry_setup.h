// The library's mode switches for one run of the tool. On Linux the run gets a registry file of
// its own (a copy of the one in use, with the switches added) that goes when the run ends; on
// Windows the values are written under HKEY_LOCAL_MACHINE and put back afterwards.
#pragma once

#include <optional>
#include <string>
#include <vector>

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

  private:
#ifdef _WIN32
    struct Saved {
        std::string name;
        bool existed = false;
        unsigned long type = 0;
        std::vector<unsigned char> data;
    };
    std::vector<Saved> saved_;
#else
    std::string folder_;
    std::string previous_;
    bool hadPrevious_ = false;
#endif
};

}  // namespace kvarn_scan
