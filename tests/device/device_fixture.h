// A CScanner in a private registry, with the simulator behind its port, a log file of its own and
// a device clock the test controls.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "device/fake_device_time.h"
#include "device/scanner.h"
#include "kit/test_env.h"
#include "sim/sim_module.h"

namespace kvarn::test {

enum class PortMode { kStub, kFilter, kFilterLater };

std::string modeName(PortMode mode);

inline constexpr const char* kDevicePath = "\\\\.\\KvarnScanner0";

class DeviceTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Registry switches (and the simulator's completion) for a port variant.
    void useMode(PortMode mode);
    void usePlain();
    // Reads the log settings as the library does at load, from the registry as it is now.
    void startLog(DWORD level = 2);
    // The log with line ends as "\n" (the library writes it in text mode).
    std::string logText() const;
    void clearLog() const;
    bool logHas(const std::string& text) const { return logText().find(text) != std::string::npos; }

    void openPort();
    void closePort();
    std::string handleText() const;

    ScopedEnv m_systemDir{"KVARN_SYSTEM_DIR", KVARN_BIN_DIR};
    ScopedRegistry m_registry;
    TempDir m_logDir;
    SimModule m_sim{"zero"};
    FakeDeviceTime m_time;
    std::unique_ptr<CScanner> m_scanner;
    HANDLE m_handle = INVALID_HANDLE_VALUE;
};

}  // namespace kvarn::test
