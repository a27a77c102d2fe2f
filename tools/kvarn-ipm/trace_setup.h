// --trace DIR: the registry values that switch the filter trace log and the raw dumps on for
// this run, under the tool's own sub key, so that the scanner driver's settings stay untouched.
#pragma once

#include <string>

namespace kvarn::ipmtool {

inline constexpr const char* kTraceSubKey = "KvarnIpmTool";

class TraceSetup {
  public:
    TraceSetup() = default;
    ~TraceSetup();
    TraceSetup(const TraceSetup&) = delete;
    TraceSetup& operator=(const TraceSetup&) = delete;

    // Writes LogDir = directory, LogFlagIPM = RawFlagIPM = 1 and a dump counter of 1 for every
    // filter family, then calls IPMLogStart and IPMRawStart.
    bool enable(const std::string& directory, std::string& error);

  private:
    std::string m_registryFolder;  // Linux: holds the registry file of this run; removed after
    bool m_keysWritten = false;    // Windows: the keys, deleted afterwards
};

}  // namespace kvarn::ipmtool
