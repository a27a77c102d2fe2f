// The simulator as a host meets it without using the control interface: after a reset it is the
// scanner the Stub key describes, and it follows that key.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kit/test_env.h"
#include "kvarn/sim_model.h"
#include "protocol/entry_points.h"
#include "sim/sim_module.h"

namespace kvarn::test {

using namespace protocol;
namespace {

struct Reply {
    int status = -1;
    int flags = -1;
    std::vector<uint8_t> data;
};

class SimDefaultModelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sim_.loaded());
        createFile_ = sim_.entry<PFN_CreateFileA>("DFilCreateFile");
        closeHandle_ = sim_.entry<PFN_CloseHandle>("DFilCloseHandle");
        ioControl_ = sim_.entry<PFN_DeviceIoControl>("DFilDeviceIoControl");
        readFile_ = sim_.entry<PFN_ReadFile>("DFilReadFile");
        getState_ = sim_.entry<PFN_KvarnSim_GetDeviceState>("KvarnSim_GetDeviceState");
        ASSERT_TRUE(createFile_ && closeHandle_ && ioControl_ && readFile_ && getState_);
    }
    void TearDown() override {
        if (device_ != INVALID_HANDLE_VALUE)
            closeHandle_(device_);
    }
    // Resets the simulator with the registry as it is now, and opens it.
    void powerOn() {
        sim_->Reset();
        device_ = createFile_("\\\\.\\KvarnScanner", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(device_, INVALID_HANDLE_VALUE);
    }
    // One command with a data-in phase of `length` bytes (none for 0).
    Reply send(uint8_t opcode, uint32_t length = 0) {
        BYTE lengths[5] = {2, BYTE(length), BYTE(length >> 8), BYTE(length >> 16),
                           BYTE(length >> 24)};
        IO_BLOCK block{0, sizeof lengths, lengths, uint32_t(opcode) << 8, 0};
        DWORD count = 0;
        Reply reply;
        if (!ioControl_(device_, IOCTL_WRITE_REGISTERS, &block, sizeof block, nullptr, 0, &count,
                        nullptr)) {
            return reply;
        }
        BYTE status[2] = {};
        if (!readFile_(device_, status, 2, &count, nullptr) || count != 2)
            return reply;
        reply.status = status[0];
        reply.flags = status[1];
        if (reply.status == 0 && length > 0) {
            reply.data.resize(length);
            EXPECT_TRUE(readFile_(device_, reply.data.data(), length, &count, nullptr));
            reply.data.resize(count);
        }
        return reply;
    }
    // Vendor, product and revision of INQUIRY.
    std::string identity() {
        const Reply reply = send(0x41, 36);
        EXPECT_EQ(reply.status, 0);
        EXPECT_EQ(reply.data.size(), 36u);
        return reply.data.size() == 36 ? std::string(reply.data.begin() + 8, reply.data.end())
                                       : std::string();
    }
    std::string profile() const {
        KvarnSimDeviceState state{};
        EXPECT_TRUE(getState_(&state));
        return state.profile;
    }

    ScopedRegistry registry_;
    SimModule sim_;
    PFN_CreateFileA createFile_ = nullptr;
    PFN_CloseHandle closeHandle_ = nullptr;
    PFN_DeviceIoControl ioControl_ = nullptr;
    PFN_ReadFile readFile_ = nullptr;
    PFN_KvarnSim_GetDeviceState getState_ = nullptr;
    HANDLE device_ = INVALID_HANDLE_VALUE;
};

TEST_F(SimDefaultModelTest, ResetPlugsInTheScannerTheStubKeyNames) {
    struct Case {
        const char* name;
        std::optional<std::string> simProfile;
        std::optional<uint32_t> feederPages;
        const char* profile;
        const char* identity;
        int paperFlag;
    };
    const Case cases[] = {
        {"no value", std::nullopt, std::nullopt, "duplex", "KVARN   Duplex D600     2.10", 0x40},
        {"a profile", "flatbed", std::nullopt, "flatbed", "KVARN   Flatbed F1200   1.00", 0x00},
        {"any case", "FEEDER", 0u, "feeder", "KVARN   Feeder S300     1.20", 0x00},
        {"an unknown name", "no such scanner", std::nullopt, "duplex",
         "KVARN   Duplex D600     2.10", 0x40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.simProfile)
            registry_.setString(kStubKey, "SimProfile", *c.simProfile);
        else
            registry_.remove(kStubKey, "SimProfile");
        if (c.feederPages)
            registry_.setDword(kStubKey, "SimFeederPages", *c.feederPages);
        else
            registry_.remove(kStubKey, "SimFeederPages");
        powerOn();
        EXPECT_EQ(profile(), c.profile);
        EXPECT_EQ(identity(), c.identity);
        // A real device: status flags from its feeder, CHECK CONDITION for what it lacks.
        EXPECT_EQ(send(0x42).flags, c.paperFlag);
        EXPECT_EQ(send(0x4F).status, 0x02);
        closeHandle_(device_);
        device_ = INVALID_HANDLE_VALUE;
    }
}

TEST_F(SimDefaultModelTest, FollowsTheStubKeyWhileRunning) {
    registry_.setString(kStubKey, "SimProfile", "feeder");
    powerOn();
    EXPECT_EQ(send(0x42).flags, 0x40);
    registry_.setDword(kStubKey, "SimFeederPages", 0);
    EXPECT_EQ(send(0x42).flags, 0x00);
    registry_.setString(kStubKey, "SimProfile", "duplex");
    EXPECT_EQ(identity(), "KVARN   Duplex D600     2.10");
    EXPECT_EQ(profile(), "duplex");
}

}  // namespace
}  // namespace kvarn::test
