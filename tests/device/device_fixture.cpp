/*
 * Builds and takes down the scanner that the device tests drive, and turns a port mode into
 * registry switches and a simulator option. The log directory and level are written to the
 * registry before the log is configured from it, and the scanner gets the fake clock before a port
 * is opened. The mode functions only change settings, so a test calls them ahead of openPort, or
 * on an open port to provoke a mismatch.
 */
#include "device/device_fixture.h"

#include <cstdio>
#include <filesystem>

#include "diag/log.h"

namespace kvarn::test {

std::string modeName(PortMode mode) {
    switch (mode) {
        case PortMode::kStub:
            return "Stub";
        case PortMode::kFilter:
            return "Filter";
        case PortMode::kFilterLater:
            return "FilterLater";
    }
    return "?";
}

void DeviceTest::SetUp() {
    ASSERT_TRUE(m_sim.loaded());
    m_registry.setString(kDebugKey, "LogDir", m_logDir.str());
    startLog();
    m_scanner = std::make_unique<CScanner>();
    m_scanner->setDeviceTime(&m_time);
}

void DeviceTest::TearDown() {
    // The scanner is null when a test has destroyed it itself or when SetUp stopped at its first
    // assertion.
    if (m_scanner)
        closePort();
    m_scanner.reset();
    libraryLog().reset();
}

void DeviceTest::useMode(PortMode mode) {
    // Both switches are written each time, so a second call in one test leaves nothing of the
    // earlier mode.
    m_registry.setDword(kDebugKey, "bUseStub", mode == PortMode::kStub ? 1 : 0);
    m_registry.setDword(kDebugKey, "bUseDFil", mode == PortMode::kStub ? 0 : 1);
    m_sim->SetOption(KVARN_SIM_OPTION_COMPLETION, mode == PortMode::kFilterLater
                                                      ? KVARN_SIM_COMPLETE_LATER
                                                      : KVARN_SIM_COMPLETE_AT_ONCE);
}

void DeviceTest::usePlain() {
    m_registry.setDword(kDebugKey, "bUseStub", 0);
    m_registry.setDword(kDebugKey, "bUseDFil", 0);
}

void DeviceTest::startLog(DWORD level) {
    m_registry.setDword(kDebugKey, "LogFlagKvarn", level);
    libraryLog().configureFromModulePath("C:\\Kvarn\\KvarnScan.dll");
}

std::string DeviceTest::logText() const {
    return withNewlines(readFile(m_logDir.file("KvarnLog.txt")));
}

void DeviceTest::clearLog() const {
    std::error_code ignored;
    std::filesystem::remove(m_logDir.path() / "KvarnLog.txt", ignored);
}

void DeviceTest::openPort() {
    ASSERT_TRUE(m_scanner->Scanner_Open(kDevicePath, &m_handle));
    ASSERT_NE(m_handle, INVALID_HANDLE_VALUE);
}

void DeviceTest::closePort() {
    m_scanner->Scanner_Close();
    m_handle = INVALID_HANDLE_VALUE;
}

std::string DeviceTest::handleText() const {
    char text[16];
    std::snprintf(text, sizeof text, "%08X",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_handle)));
    return text;
}

}  // namespace kvarn::test
