// Ctrl-C during a scan. While an InterruptScope lives, the first Ctrl-C (or SIGTERM, SIGHUP;
// on Windows a console control event) only asks the scan to stop: its loops look at
// stopRequested() and end, so the scanner is released and closed and the partial file removed
// on the normal way out. A second one ends the process at once, removing the partial file and
// the run's own folder first.
#pragma once

#include <atomic>
#include <string>

namespace kvarn::scan_tool {

class InterruptScope {
  public:
    InterruptScope();
    ~InterruptScope();  // the previous handlers come back
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;
};

// Whether a stop was asked for (it stays asked for after the scope ends).
bool stopRequested();
// The same as a flag, for the caller kit's page reader.
const std::atomic<bool>& stopFlag();
// The exit status of a stopped run: 128 + the signal, so 130 for Ctrl-C.
int stopExitStatus();

// The file a second Ctrl-C removes before the process ends; empty: none.
void setPartialFile(const std::string& path);

}  // namespace kvarn::scan_tool
