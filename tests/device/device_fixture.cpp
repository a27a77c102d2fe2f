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
    ASSERT_TRUE(sim_.loaded());
    registry_.setString(kDebugKey, "LogDir", logDir_.str());
    startLog();
    scanner_ = std::make_unique<CScanner>();
    scanner_->SetDeviceTime(&time_);
}

void DeviceTest::TearDown() {
    if (scanner_)
        closePort();
    scanner_.reset();
    KvarnLog().reset();
}

void DeviceTest::useMode(PortMode mode) {
    registry_.setDword(kDebugKey, "bUseStub", mode == PortMode::kStub ? 1 : 0);
    registry_.setDword(kDebugKey, "bUseDFil", mode == PortMode::kStub ? 0 : 1);
    sim_->SetOption(KVARN_SIM_OPTION_COMPLETION, mode == PortMode::kFilterLater
                                                     ? KVARN_SIM_COMPLETE_LATER
                                                     : KVARN_SIM_COMPLETE_AT_ONCE);
}

void DeviceTest::usePlain() {
    registry_.setDword(kDebugKey, "bUseStub", 0);
    registry_.setDword(kDebugKey, "bUseDFil", 0);
}

void DeviceTest::startLog(DWORD level) {
    registry_.setDword(kDebugKey, "LogFlagKvarn", level);
    KvarnLog().configureFromModulePath("C:\\Kvarn\\KvarnScan.dll");
}

std::string DeviceTest::logText() const {
    return withNewlines(readFile(logDir_.file("KvarnLog.txt")));
}

void DeviceTest::clearLog() const {
    std::error_code ignored;
    std::filesystem::remove(logDir_.path() / "KvarnLog.txt", ignored);
}

void DeviceTest::openPort() {
    ASSERT_TRUE(scanner_->Scanner_Open(kDevicePath, &handle_));
    ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
}

void DeviceTest::closePort() {
    scanner_->Scanner_Close();
    handle_ = INVALID_HANDLE_VALUE;
}

std::string DeviceTest::handleText() const {
    char text[16];
    std::snprintf(text, sizeof text, "%08X",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle_)));
    return text;
}

}  // namespace kvarn::test
