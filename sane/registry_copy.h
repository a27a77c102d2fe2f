// The library's mode switches for the backend's sessions. The library reads them from the
// registry; the backend points KVARN_REGISTRY at a copy of the registry in use (0600, in a folder
// of its own) with the switches appended as a later Debug section, which overrides the same
// values above it. sane_exit puts the variable back and removes the copy.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kvarn::sane {

class RegistryCopy {
  public:
    using Values = std::vector<std::pair<std::string, uint32_t>>;

    RegistryCopy() = default;
    ~RegistryCopy();
    RegistryCopy(const RegistryCopy&) = delete;
    RegistryCopy& operator=(const RegistryCopy&) = delete;

    // Takes effect for the library's next registry read; false with `error` when it cannot.
    bool apply(const Values& debugValues, std::string& error);

  private:
    bool start(std::string& error);

    std::string original_;  // the registry in use, as UTF-8 text
    std::string folder_;
    std::string file_;
    std::string previous_;
    bool hadPrevious_ = false;
};

}  // namespace kvarn::sane
