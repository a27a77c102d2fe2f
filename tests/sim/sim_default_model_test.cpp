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

// The -1 defaults lie outside the range of a byte, so a failed transfer can't be mistaken for an
// answer from the device.
struct Reply {
    int status = -1;
    int flags = -1;
    std::vector<uint8_t> data;
};

class SimDefaultModelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Fatal assertions here keep the test body from running, so the tests can call the entry
        // points without checking them again.
        ASSERT_TRUE(m_sim.loaded());
        m_createFile = m_sim.entry<PFN_CreateFileA>("DFilCreateFile");
        m_closeHandle = m_sim.entry<PFN_CloseHandle>("DFilCloseHandle");
        m_ioControl = m_sim.entry<PFN_DeviceIoControl>("DFilDeviceIoControl");
        m_readFile = m_sim.entry<PFN_ReadFile>("DFilReadFile");
        m_getState = m_sim.entry<PFN_KvarnSim_GetDeviceState>("KvarnSim_GetDeviceState");
        ASSERT_TRUE(m_createFile && m_closeHandle && m_ioControl && m_readFile && m_getState);
    }
    void TearDown() override {
        // A test that closes the handle itself must reset the member to the invalid value, or it
        // would be closed twice.
        if (m_device != INVALID_HANDLE_VALUE)
            m_closeHandle(m_device);
    }
    // Resets the simulator with the registry as it is now, and opens it.
    void powerOn() {
        m_sim->Reset();
        m_device = m_createFile("\\\\.\\KvarnScanner", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(m_device, INVALID_HANDLE_VALUE);
    }
    // One command with a data-in phase of `length` bytes (none for 0).
    Reply send(uint8_t opcode, uint32_t length = 0) {
        // The length follows the first byte in four bytes, lowest first: 36 becomes 2, 36, 0, 0,
        // 0.
        BYTE lengths[5] = {2, BYTE(length), BYTE(length >> 8), BYTE(length >> 16),
                           BYTE(length >> 24)};
        // The opcode travels in the second byte of the register value, so 0x41 is sent as 0x4100.
        IO_BLOCK block{0, sizeof lengths, lengths, uint32_t(opcode) << 8, 0};
        DWORD count = 0;
        Reply reply;
        if (!m_ioControl(m_device, IOCTL_WRITE_REGISTERS, &block, sizeof block, nullptr, 0, &count,
                         nullptr)) {
            return reply;
        }
        BYTE status[2] = {};
        if (!m_readFile(m_device, status, 2, &count, nullptr) || count != 2)
            return reply;
        reply.status = status[0];
        reply.flags = status[1];
        // Data follows only a good status; reading after a refusal would ask for a phase that
        // doesn't come.
        if (reply.status == 0 && length > 0) {
            reply.data.resize(length);
            EXPECT_TRUE(m_readFile(m_device, reply.data.data(), length, &count, nullptr));
            // Cuts the buffer to what arrived, so a short transfer shows up in the size.
            reply.data.resize(count);
        }
        return reply;
    }
    // Vendor, product and revision of INQUIRY.
    std::string identity() {
        const Reply reply = send(0x41, 36);
        EXPECT_EQ(reply.status, 0);
        EXPECT_EQ(reply.data.size(), 36u);
        // The size expectation doesn't stop the function, so a short answer yields an empty string
        // instead of an iterator past the end.
        return reply.data.size() == 36 ? std::string(reply.data.begin() + 8, reply.data.end())
                                       : std::string();
    }
    // Asks the simulator's own state query and sends no command, which gives a second view to
    // compare with the INQUIRY text.
    std::string profile() const {
        KvarnSimDeviceState state{};
        EXPECT_TRUE(m_getState(&state));
        return state.profile;
    }

    // Declared before the simulator so that it is destroyed after it: the module's final reset
    // still runs with the scoped registry in place.
    ScopedRegistry m_registry;
    SimModule m_sim;
    PFN_CreateFileA m_createFile = nullptr;
    PFN_CloseHandle m_closeHandle = nullptr;
    PFN_DeviceIoControl m_ioControl = nullptr;
    PFN_ReadFile m_readFile = nullptr;
    PFN_KvarnSim_GetDeviceState m_getState = nullptr;
    HANDLE m_device = INVALID_HANDLE_VALUE;
};

TEST_F(SimDefaultModelTest, ResetPlugsInTheScannerTheStubKeyNames) {
    // An absent optional means the registry value is removed, which is a different case from an
    // empty name or 0 pages.
    struct Case {
        const char* name;
        std::optional<std::string> simProfile;
        std::optional<uint32_t> feederPages;
        const char* profile;
        const char* identity;
        int paperFlag;
    };
    // The flag column depends on profile and pages together: the flatbed shows 0x00 for want of a
    // feeder, the feeder only because its page count is 0.
    const Case cases[] = {
        {"no value", std::nullopt, std::nullopt, "duplex", "KVARN   Duplex D600     2.10", 0x40},
        {"a profile", "flatbed", std::nullopt, "flatbed", "KVARN   Flatbed F1200   1.00", 0x00},
        {"any case", "FEEDER", 0u, "feeder", "KVARN   Feeder S300     1.20", 0x00},
        {"an unknown name", "no such scanner", std::nullopt, "duplex",
         "KVARN   Duplex D600     2.10", 0x40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Values from the previous row are still in the registry, so each one must be either set
        // or removed.
        if (c.simProfile)
            m_registry.setString(kStubKey, "SimProfile", *c.simProfile);
        else
            m_registry.remove(kStubKey, "SimProfile");
        if (c.feederPages)
            m_registry.setDword(kStubKey, "SimFeederPages", *c.feederPages);
        else
            m_registry.remove(kStubKey, "SimFeederPages");
        powerOn();
        EXPECT_EQ(profile(), c.profile);
        EXPECT_EQ(identity(), c.identity);
        // A real device: status flags from its feeder, CHECK CONDITION for what it lacks.
        EXPECT_EQ(send(0x42).flags, c.paperFlag);
        EXPECT_EQ(send(0x4F).status, 0x02);
        // The next row opens a new handle, and the invalid value tells the teardown that nothing
        // is left to close.
        m_closeHandle(m_device);
        m_device = INVALID_HANDLE_VALUE;
    }
}

// After the single power-on there is no further reset or open, so each change must reach the
// device through the same handle.
TEST_F(SimDefaultModelTest, FollowsTheStubKeyWhileRunning) {
    m_registry.setString(kStubKey, "SimProfile", "feeder");
    powerOn();
    EXPECT_EQ(send(0x42).flags, 0x40);
    m_registry.setDword(kStubKey, "SimFeederPages", 0);
    EXPECT_EQ(send(0x42).flags, 0x00);
    // The page count of 0 stays in the key; only the scanner behind the open handle changes.
    m_registry.setString(kStubKey, "SimProfile", "duplex");
    EXPECT_EQ(identity(), "KVARN   Duplex D600     2.10");
    EXPECT_EQ(profile(), "duplex");
}

}  // namespace
}  // namespace kvarn::test
