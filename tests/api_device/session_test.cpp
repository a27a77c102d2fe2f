// A data source's session against every profile: initialize, search, mode sense, reserve,
// flatbed or feeder, warm-up, release, dispose. A fault injected at any step reaches the block as
// the device's or the library's result, and the session goes on.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "kit/scan_library.h"
#include "kit/test_env.h"
#include "sim/sim_module.h"

namespace kvarn::test {
namespace {

using Result = std::vector<int>;

// The opcode is the device command that a fault targets while `command` runs. One library command
// can cover two steps: the source command is listed once with 0x44 and once with 0x4D.
struct Step {
    const char* name;
    short command;
    uint32_t opcode;
    bool dataIn;
};

// `expected` holds status, sense key, sense code and sense qualifier, in that order. `make` is a
// plain function pointer, so its lambdas must not capture; the opcode is passed in once the step
// is known.
struct Fault {
    const char* name;
    KvarnSimFault (*make)(uint32_t opcode);
    Result expected;
    bool dataInOnly;
};

const Fault kFaults[] = {
    {"check condition",
     [](uint32_t op) {
         // Each pair is a sense byte's offset and its value: byte 2 gives key 0x0B, byte 12 code
         // 0x4E and byte 13 qualifier 0x01. They come back unchanged behind status 2.
         return checkCondition(op, {{2, 0x0B}, {12, 0x4E}, {13, 0x01}});
     },
     {2, 0x0B, 0x4E, 0x01},
     false},
    {"port failure",
     [](uint32_t op) { return transferFault(KVARN_SIM_FAULT_FAIL, op, KVARN_SIM_PHASE_COMMAND); },
     {241, 0, 0, 0},
     false},
    {"reservation conflict",
     [](uint32_t op) { return statusFault(op, 0x18, 1); },
     {24, 0, 0, 0},
     false},
    {"short data",
     [](uint32_t op) { return dataFault(KVARN_SIM_FAULT_SHORT_DATA, op, 10); },
     {2, 4, 0, 0},
     true},
};

struct ProfileCase {
    const char* profile;
    bool mirovel;
    bool feeder;
};

// GoogleTest finds this by argument-dependent lookup and prints the profile's name instead of the
// struct's bytes.
void PrintTo(const ProfileCase& c, std::ostream* os) {
    *os << c.profile;
}

class SessionTest : public ::testing::TestWithParam<ProfileCase> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_sim.loaded());
        m_registry.setDword(kDebugKey, "bUseDFil", 1);
        m_registry.setDword(kDebugKey, "bMirovel", GetParam().mirovel ? 1 : 0);
    }
    // A fault on index 4 makes the source command run three times: clean at index 3, then with the
    // fault on 0x4D, then once more to show the recovery.
    std::vector<Step> steps() const {
        return {
            {"device search", kDeviceSearchSCANLIB, 0x41, true},
            {"mode sense", kGetScannerModeSCANLIB, 0x43, true},
            {"reserve", kScannerReserveSCANLIB, 0x40, false},
            GetParam().feeder ? Step{"feeder", kSetScannerADFSCANLIB, 0x44, false}
                              : Step{"flatbed", kSetScannerReflSCANLIB, 0x44, false},
            GetParam().feeder ? Step{"feeder status check", kSetScannerADFSCANLIB, 0x4D, false}
                              : Step{"flatbed status check", kSetScannerReflSCANLIB, 0x4D, false},
            {"warm-up", kScannerWarmingUpSCANLIB, 0x42, false},
            {"release", kScannerReleaseSCANLIB, 0x4A, false},
        };
    }
    // Runs the session with `fault` on step `faulted` (none when null).
    void session(const Fault* fault, size_t faulted) {
        m_sim->Reset();
        ASSERT_TRUE(m_sim->SelectModel(GetParam().profile));
        // The library is local to the session, so it is loaded after SetUp has written the
        // registry switches.
        ScanLibrary library;
        ASSERT_TRUE(library.loaded());
        HANDLE handle = nullptr;
        ASSERT_TRUE(library.openDevice("\\\\.\\KvarnScanner0", &handle));
        SCANLIBParam param{};
        ASSERT_EQ(library.run(kInitializeSCANLIB, param), STATUS_GOOD);

        const auto all = steps();
        for (size_t i = 0; i < all.size(); ++i) {
            const Step& step = all[i];
            // The status-check step repeats the source command; it runs once when not faulted.
            if (step.opcode == 0x4D && (!fault || i != faulted))
                continue;
            SCOPED_TRACE(step.name);
            if (fault && i == faulted) {
                // The fault is added just before its step: a 0x4D fault set earlier would already
                // strike at the 0x44 step, which runs the same library command. This run has to
                // use the fault up, because the repeat below expects good status.
                m_sim.addFault(fault->make(step.opcode));
                library.run(step.command, param);
                EXPECT_EQ(
                    (Result{param.status, param.senseKey, param.senseCode, param.senseQualifier}),
                    fault->expected);
                if (step.command == kScannerReleaseSCANLIB)
                    continue;  // back in state 1 all the same; nothing to repeat
            }
            EXPECT_EQ(library.run(step.command, param), STATUS_GOOD)
                << param.senseKey << "/" << param.senseCode << "/" << param.senseQualifier;
        }
        EXPECT_EQ(library.run(kDisposeSCANLIB, param), STATUS_GOOD);
        // Faulted sessions are held to this as well: neither the failed command nor its repeat may
        // count as a violation.
        EXPECT_EQ(m_sim->GetViolationCount(), 0u);
        library.closeDevice(nullptr);
    }

    ScopedRegistry m_registry;
    SimModule m_sim;
};

TEST_P(SessionTest, RunsClean) {
    session(nullptr, 0);
}

// The two data-in steps meet four faults and the other five meet three, so each profile runs 2 * 4
// + 5 * 3 = 23 sessions.
TEST_P(SessionTest, EveryStepSurvivesItsFaults) {
    const auto all = steps();
    for (size_t i = 0; i < all.size(); ++i) {
        for (const Fault& fault : kFaults) {
            if (fault.dataInOnly && !all[i].dataIn)
                continue;
            SCOPED_TRACE(std::string(all[i].name) + ": " + fault.name);
            session(&fault, i);
            // A failed ASSERT in session() leaves only that function, so the loops have to stop
            // here themselves.
            if (HasFatalFailure())
                return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Profiles, SessionTest,
                         ::testing::Values(ProfileCase{"flatbed", false, false},
                                           ProfileCase{"feeder", false, true},
                                           ProfileCase{"duplex", false, true},
                                           ProfileCase{"legacy", true, true},
                                           ProfileCase{"linegap", false, true}),
                         [](const auto& row) { return std::string(row.param.profile); });

}  // namespace
}  // namespace kvarn::test
