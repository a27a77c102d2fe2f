// The simulator's device model, driven command by command as the transport drives it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/capabilities.h"
#include "model/scanner_model.h"

namespace kvarn::test {
namespace {

using kvarn::sim::builtInProfiles;
using kvarn::sim::Command;
using kvarn::sim::findProfile;
using kvarn::sim::OpenerId;
using kvarn::sim::Profile;
using kvarn::sim::ScannerModel;
using Bytes = std::vector<uint8_t>;

// Stand for two handles open on the same device. Helpers default to kFirst, so a test names an
// opener only when it needs a second party.
constexpr OpenerId kFirst = 1;
constexpr OpenerId kSecond = 2;

// Outcome of one command. The data stays empty when the command is refused, has no data phase or
// sends data out.
struct Exchange {
    uint8_t status = 0xFF;
    uint8_t flags = 0;
    Bytes in;
};

class ScannerModelTest : public ::testing::Test {
  protected:
    // The model outlives each test, so this call is what gives a test a fresh device: settings,
    // reservation and pending sense of the previous test must be gone after it. The assertion
    // leaves only this helper, so a test runs on after an unknown name.
    void plugIn(const char* name) {
        const Profile* profile = findProfile(name);
        ASSERT_NE(profile, nullptr) << name;
        m_model.plugIn(*profile);
    }
    // One command with its phases: data in when nothing is given to send.
    Exchange send(uint8_t opcode, uint32_t length = 0, const Bytes& out = {},
                  OpenerId who = kFirst) {
        const Command command{opcode, 2, length, who};
        const auto reply = m_model.command(command);
        Exchange e{reply.status, reply.flags, {}};
        // A refused command has no data phase, and neither has one of length 0. An empty payload
        // with a nonzero length selects data in, so a data-out command must pass its bytes unless
        // it is expected to be refused.
        if (reply.status == 0 && length > 0) {
            if (out.empty())
                e.in = m_model.dataIn(command);
            else
                m_model.dataOut(command, out.data(), out.size());
        }
        return e;
    }
    // Key, code and qualifier of REQUEST SENSE.
    std::vector<int> sense(OpenerId who = kFirst) {
        // Reading sense is itself a command of the given opener and uses up what it reports, so
        // call it straight after the command it should explain.
        const Exchange e = send(0x4B, 18, {}, who);
        EXPECT_EQ(e.status, 0);
        EXPECT_EQ(e.in.size(), 18u);
        // The size expectation above doesn't stop the function, and byte 13 is read below. The
        // empty result differs from any expected triple, so the comparison in the test fails too.
        if (e.in.size() < 14)
            return {};
        EXPECT_EQ(e.in[0], 0x70);
        // The key is only the low four bits of byte 2; the mask drops the flag bits above it.
        return {e.in[2] & 0x0F, e.in[12], e.in[13]};
    }
    // Builds the page that selects the paper source. The length must be at least 23, because byte
    // 22 is written; 65 suits the newer generation and 39 the older one.
    static Bytes sourcePage(bool feeder, bool reverse, bool duplex, size_t length = 65) {
        Bytes page(length, 0);
        page[0] = 0x20, page[1] = 0x3F, page[2] = feeder ? 0x40 : 0x00;
        page[21] = reverse ? 1 : 0;
        page[22] = duplex ? 0x80 : 0;
        return page;
    }

    // One instance serves the whole process, so state carries over from test to test until a
    // profile is plugged in.
    ScannerModel& m_model = ScannerModel::instance();
};

TEST_F(ScannerModelTest, InquiryCarriesTheProfileIdentity) {
    plugIn("duplex");
    const Exchange e = send(0x41, 36);
    ASSERT_EQ(e.status, 0);
    ASSERT_EQ(e.in.size(), 36u);
    EXPECT_EQ(e.in[0], 0x06);
    // Bytes 8 to 35 are space-padded fields of 8, 16 and 4 characters, 28 in all, so the spaces in
    // the expected text count.
    EXPECT_EQ(std::string(e.in.begin() + 8, e.in.end()), "KVARN   Duplex D600     2.10");
}

// What the device encodes is what the library reads back, for every profile in its own layout.
TEST_F(ScannerModelTest, CapabilityBlockReadsBackAsTheProfile) {
    for (const Profile& profile : builtInProfiles()) {
        SCOPED_TRACE(profile.name);
        m_model.plugIn(profile);
        // The two generations answer with blocks of different length, and the same flag must go to
        // the unpacking below so that it reads the matching layout.
        const uint32_t length = profile.olderGeneration ? 51 : 77;
        const Exchange e = send(0x43, length);
        ASSERT_EQ(e.status, 0);
        ASSERT_EQ(e.in.size(), length);
        // Zero-filled, so after a 51-byte answer the remainder is defined. The size assertion
        // above bounds the copy to the length asked for.
        uint8_t data[kvarn::protocol::kModeSenseLength] = {};
        std::memcpy(data, e.in.data(), e.in.size());
        SCANLIBParam param{};
        scan::DeviceModeValues values;
        kvarn::unpackScannerMode(data, profile.olderGeneration, param, values);

        const auto& c = profile.caps;
        EXPECT_EQ(param.MeasuementUnit, c.measurementUnit);
        EXPECT_EQ(param.type, c.feederKind);
        // Ready needs both a feeder and paper in it; a profile without a feeder reads 0 whatever
        // its page count.
        EXPECT_EQ(param.ready, c.feederKind != 0 && profile.feederPages > 0 ? 1 : 0);
        EXPECT_EQ(param.maxXsizePlaten, c.platenWidth);
        // For an older device the feeder height is expected to equal the platen height, and the
        // feeder's right void below likewise equals the platen's.
        EXPECT_EQ(param.maxYsizeSPF, profile.olderGeneration ? c.platenHeight : c.feederHeight);
        EXPECT_EQ(param.both, c.duplex);
        EXPECT_EQ(param.spfType, c.feederType);
        EXPECT_EQ(param.paperStack, c.paperStack);
        EXPECT_EQ(param.traytype, c.trayType);
        EXPECT_EQ(param.maxResoX, c.maxResX);
        EXPECT_EQ(param.minResoY, c.minResY);
        EXPECT_EQ(param.platenVoidTop, c.platenVoid[0]);
        EXPECT_EQ(param.spfVoidRight, profile.olderGeneration ? c.platenVoid[3] : c.feederVoid[3]);
        if (!profile.olderGeneration) {
            EXPECT_EQ(param.reverse, c.reverse);
            EXPECT_EQ(values.LineGap, c.lineGap);
            EXPECT_EQ(values.BoundaryType, c.boundaryType);
            EXPECT_EQ(values.Boundary, c.boundary);
            EXPECT_EQ(values.GammaType, c.gammaType);
            EXPECT_EQ(values.MaxImageSize, c.maxImageSize);
            EXPECT_EQ(values.windowOption, c.windowOption);
            EXPECT_EQ(param.BusSpeed, c.busSpeed);
            // Bit 3 of the profile's byte becomes a field of its own: 0x08 gives 1, 0x07 gives 0.
            EXPECT_EQ(param.jpegColorH, (c.jpegColor >> 3) & 1);
            EXPECT_EQ(param.W, (c.lamps >> 3) & 1);
        }
    }
}

TEST_F(ScannerModelTest, ASecondOpenerOfAReservedDeviceGetsAConflict) {
    plugIn("feeder");
    EXPECT_EQ(send(0x40).status, 0);
    EXPECT_EQ(send(0x40, 0, {}, kSecond).status, 0x18);
    EXPECT_EQ(send(0x43, 77, {}, kSecond).status, 0x18);
    EXPECT_EQ(send(0x42, 0, {}, kSecond).status, 0x18);
    // Identity and sense stay open to everyone; a release by another opener changes nothing.
    EXPECT_EQ(send(0x41, 36, {}, kSecond).status, 0);
    // The release is answered with good status although it frees nothing, so only the conflict on
    // the next line shows that the reservation held.
    EXPECT_EQ(send(0x4A, 0, {}, kSecond).status, 0);
    EXPECT_EQ(send(0x40, 0, {}, kSecond).status, 0x18);
    // The owner keeps working and releases.
    EXPECT_EQ(send(0x42).status, 0);
    // Reserving again as the owner is accepted and doesn't nest: the single release that follows
    // undoes both.
    EXPECT_EQ(send(0x40).status, 0);
    EXPECT_EQ(send(0x4A).status, 0);
    EXPECT_EQ(send(0x40, 0, {}, kSecond).status, 0);
    EXPECT_TRUE(m_model.snapshot().reserved);
}

TEST_F(ScannerModelTest, ClosingTheOwnersHandleEndsTheReservation) {
    plugIn("duplex");
    ASSERT_EQ(send(0x40).status, 0);
    // Another opener closing changes nothing.
    m_model.closed(kSecond);
    EXPECT_EQ(send(0x42, 0, {}, kSecond).status, 0x18);
    m_model.closed(kFirst);
    EXPECT_FALSE(m_model.snapshot().reserved);
    EXPECT_EQ(send(0x40, 0, {}, kSecond).status, 0);
    EXPECT_EQ(send(0x42, 0, {}, kFirst).status, 0x18);
}

// Each opener's REQUEST SENSE describes its own last command, whatever the others sent since.
TEST_F(ScannerModelTest, SenseDataBelongsToTheOpener) {
    plugIn("duplex");
    ASSERT_EQ(send(0x4F).status, 2);
    EXPECT_EQ(send(0x42, 0, {}, kSecond).status, 0);
    // The second opener reads its sense first, which shows that neither its command nor its read
    // uses up the first opener's refusal.
    EXPECT_EQ(sense(kSecond), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(sense(kFirst), (std::vector<int>{5, 0x20, 0}));
}

// A page of the right length gets good status even when its content is bad. The verdict arrives as
// the status of the next command, here 0x4D, so each case sends the page, checks, then looks at
// the state.
TEST_F(ScannerModelTest, ModeSelectPagesBecomeDeviceState) {
    struct Case {
        const char* profile;
        Bytes page;
        bool accepted;
        bool feeder, reverse, duplex;
    };
    Bytes unit(8, 0);
    // Byte 1 counts the bytes after the first two, 8 - 2 = 6. The unit is high byte first: 0x02 *
    // 256 + 0x58 = 512 + 88 = 600.
    unit[0] = 0x03, unit[1] = 0x06, unit[4] = 0x02, unit[5] = 0x58;  // 600
    Bytes zeroUnit = unit;
    zeroUnit[4] = zeroUnit[5] = 0;
    Bytes badCode = sourcePage(false, false, false);
    // A valid flatbed page except for the lowest bit of the source byte, so only that bit can
    // cause the refusal.
    badCode[2] = 0x41;
    // The last three columns are the state expected afterwards. Reverse and duplex sent with the
    // platen as source are accepted but both read back false, and a refused page leaves the values
    // set by plugging in.
    const Case cases[] = {
        {"flatbed", sourcePage(false, false, false), true, false, false, false},
        {"flatbed", sourcePage(true, false, false), false, false, false, false},
        {"feeder", sourcePage(true, false, false), true, true, false, false},
        {"feeder", sourcePage(true, false, true), false, false, false, false},
        {"feeder", sourcePage(true, true, false), false, false, false, false},
        {"duplex", sourcePage(true, true, true), true, true, true, true},
        {"duplex", sourcePage(false, true, true), true, false, false, false},
        {"duplex", badCode, false, false, false, false},
        {"legacy", sourcePage(true, true, false, 39), true, true, true, false},
        {"duplex", unit, true, false, false, false},
        {"duplex", zeroUnit, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.profile) + " page of " + std::to_string(c.page.size()) +
                     " bytes, byte 2 = " + std::to_string(c.page[2]));
        plugIn(c.profile);
        ASSERT_EQ(send(0x44, static_cast<uint32_t>(c.page.size()), c.page).status, 0);
        const Exchange check = send(0x4D);
        if (c.accepted) {
            EXPECT_EQ(check.status, 0);
        } else {
            EXPECT_EQ(check.status, 2);
            EXPECT_EQ(sense(), (std::vector<int>{5, 0x26, 0}));
        }
        const auto state = m_model.snapshot();
        EXPECT_EQ(state.feederSelected, c.feeder);
        EXPECT_EQ(state.reverse, c.reverse);
        EXPECT_EQ(state.duplex, c.duplex);
        // Only the unit pages are 8 bytes long, so the size tells them apart. 1200 is the value
        // after plugging in, and it must survive source pages and refused units.
        EXPECT_EQ(state.measurementUnit, c.accepted && c.page.size() == 8 ? 600 : 1200);
        // The refusal is reported once.
        EXPECT_EQ(send(0x4D).status, 0);
    }
}

TEST_F(ScannerModelTest, PageLengthOfTheOtherGenerationIsRefusedAtOnce) {
    for (auto [profile, length] : {std::pair{"legacy", 65u}, std::pair{"duplex", 39u}}) {
        SCOPED_TRACE(profile);
        plugIn(profile);
        // No payload is given because the length alone must be refused in the command phase. This
        // differs from bad content, which is reported one command later.
        EXPECT_EQ(send(0x44, length).status, 2);
        EXPECT_EQ(sense(), (std::vector<int>{5, 0x1A, 0}));
    }
}

TEST_F(ScannerModelTest, PaperFlagFollowsTheFeederPages) {
    plugIn("feeder");
    EXPECT_EQ(send(0x42).flags, 0x40);
    m_model.setFeederPages(0);
    EXPECT_EQ(send(0x42).flags, 0x00);
    EXPECT_EQ(send(0x4D).flags, 0x00);
    m_model.setFeederPages(3);
    EXPECT_EQ(send(0x4D).flags, 0x40);
    plugIn("flatbed");
    // Pages set on a device without a feeder must not raise the flag.
    m_model.setFeederPages(3);
    EXPECT_EQ(send(0x42).flags, 0x00);
}

TEST_F(ScannerModelTest, EveryCheckConditionHasItsSenseOnce) {
    plugIn("duplex");
    EXPECT_EQ(send(0x4F).status, 2);
    EXPECT_EQ(sense(), (std::vector<int>{5, 0x20, 0}));
    EXPECT_EQ(sense(), (std::vector<int>{0, 0, 0}));
    // Sense describes the last command only.
    EXPECT_EQ(send(0x99).status, 2);
    EXPECT_EQ(send(0x42).status, 0);
    EXPECT_EQ(sense(), (std::vector<int>{0, 0, 0}));
}

TEST_F(ScannerModelTest, InitializeResetsTheSettingsButNotTheReservation) {
    plugIn("duplex");
    ASSERT_EQ(send(0x40).status, 0);
    ASSERT_EQ(send(0x44, 65, sourcePage(true, true, true)).status, 0);
    // Collects the verdict on the page, so the settings are known to be accepted before the reset
    // is tested.
    ASSERT_EQ(send(0x4D).status, 0);
    EXPECT_EQ(send(0x53).status, 0);
    EXPECT_EQ(send(0x4C).status, 0);
    const auto state = m_model.snapshot();
    EXPECT_FALSE(state.feederSelected);
    EXPECT_FALSE(state.duplex);
    EXPECT_TRUE(state.reserved);
    EXPECT_EQ(state.wakeups, 1u);
    EXPECT_EQ(state.initializations, 1u);
}

TEST_F(ScannerModelTest, ButtonNamesAreKeptAndScanSetupIsTheProfiles) {
    plugIn("feeder");
    // The closing zero belongs to the name: it is counted in the length of 5 and kept by the
    // device.
    const Bytes name = {'S', 'c', 'a', 'n', 0};
    EXPECT_EQ(send(0x60, 5, name).status, 0);
    EXPECT_EQ(m_model.snapshot().buttonName, name);
    // Nothing to move: good status, the last name stays.
    EXPECT_EQ(send(0x60, 0).status, 0);
    EXPECT_EQ(m_model.snapshot().buttonName, name);

    const Bytes& setup = findProfile("feeder")->scanSetup;
    EXPECT_EQ(send(0x66, static_cast<uint32_t>(setup.size())).in, setup);
    // A shorter request gets the beginning of the same data, not a refusal.
    EXPECT_EQ(send(0x66, 4).in, Bytes(setup.begin(), setup.begin() + 4));
}

}  // namespace
}  // namespace kvarn::test
