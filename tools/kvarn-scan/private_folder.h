// A folder of the run's own (Linux): mode 0700 from mkdtemp, removed with everything in it when
// the object goes, and also when the process is ended by Ctrl-C, SIGTERM or SIGHUP, which then
// exits with 128 + the signal number. One such folder at a time.
#pragma once

#include <string>

namespace kvarn_scan {

class PrivateFolder {
  public:
    PrivateFolder() = default;
    ~PrivateFolder();
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    // Makes "<temporary folder>/<stem>XXXXXX"; false with `error` when it cannot.
    bool create(const std::string& stem, std::string& error);
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Removes the run's folder now, from a signal handler too (async-signal-safe); the folder
// object then has nothing left to remove.
void removeRunFolderNow();

}  // namespace kvarn_scan
