// The device port: open and close in each variant, the filter library and its entry points,
// variant changes while open, the command phase's bytes and the trace lines of the transfers.
#include <gtest/gtest.h>

#include <fstream>

#include "device/device_fixture.h"
#include "diag/log.h"

namespace kvarn::test {
namespace {

class PortModeTest : public DeviceTest, public ::testing::WithParamInterface<PortMode> {};

INSTANTIATE_TEST_SUITE_P(Modes, PortModeTest,
                         ::testing::Values(PortMode::kStub, PortMode::kFilter,
                                           PortMode::kFilterLater),
                         [](const auto& row) { return modeName(row.param); });

TEST_P(PortModeTest, OpenAndCloseLogTheirLines) {
    useMode(GetParam());
    openPort();
    m_scanner->Scanner_Close();
    // Both filter modes give the same line, as they differ only in when the simulator completes a
    // transfer.
    const std::string loaded = GetParam() == PortMode::kStub ? "        LoadStubDll() succeeded.\n"
                                                             : "        LoadDFilDll() succeeded.\n";
    EXPECT_EQ(logText(), loaded + "        Scanner_Open() succeeded. Port=" + kDevicePath +
                             ", Handle=" + handleText() +
                             "\n        Scanner_Close() succeeded. m_hDeviceHandle = "
                             "INVALID_HANDLE_VALUE.\n");
    // A closed port refuses transfers without a word.
    clearLog();
    // The port is closed, so the command ends in STATUS_IOERROR before any trace line is written.
    m_scanner->Scanner_Command2(0x42, CommandDirection::kNoData, nullptr, 0);
    EXPECT_EQ(m_scanner->getStatus(), STATUS_IOERROR);
    EXPECT_EQ(logText(), "");
}

TEST_P(PortModeTest, CommandPhaseCarriesOpcodeAndLengths) {
    useMode(GetParam());
    openPort();
    clearLog();
    BYTE sense[18];
    m_scanner->Scanner_Command2(0x4B, CommandDirection::kDataIn, sense, sizeof sense);
    EXPECT_EQ(m_scanner->getStatus(), STATUS_GOOD);

    auto commands = m_sim.commands();
    ASSERT_EQ(commands.size(), 1u);
    // The opcode sits in the high byte of the index: 0x4B shifted left by eight is 0x4B00.
    EXPECT_EQ(commands[0].index, 0x4B00u);
    EXPECT_EQ(commands[0].offset, 0u);
    EXPECT_EQ(commands[0].blockLength, 5u);
    EXPECT_EQ(commands[0].controlSize, 24u);
    // The block is one byte for the status length and four for the data length, low byte first.
    // Two status bytes and 18 data bytes give 02 12 00 00 00, since 18 is 0x12.
    EXPECT_EQ(std::vector<uint8_t>(commands[0].block, commands[0].block + 5),
              (std::vector<uint8_t>{0x02, 0x12, 0x00, 0x00, 0x00}));
    // The log reads the same in each mode, so this flag is what shows which set of entry points
    // carried the command.
    EXPECT_EQ(commands[0].viaStub, GetParam() == PortMode::kStub ? 1u : 0u);
    EXPECT_EQ(logText(),
              "        IOCTL_WRITE_REGISTERS == REQUEST SENSE [4Bh] ==\n"
              "        Status(1)/Data(4) Length >>  [0000] 02 12 00 00 00\n"
              "        == ReadFile() ==\n"
              "        ReadFile() OK. dwBytes = 2, dwActualBytes = 2\n"
              "        >>  [0000] 00 00\n"
              "        == ReadFile() ==\n"
              "        ReadFile() OK. dwBytes = 18, dwActualBytes = 18\n"
              "        >>  [0000] 00 00 00 00 00 00 00 00  \n"
              "        >>  [0008] 00 00 00 00 00 00 00 00  \n"
              "        >>  [0016] 00 00\n");
}

TEST_P(PortModeTest, ReadCommandKeepsItsDataOutOfTheLog) {
    useMode(GetParam());
    openPort();
    clearLog();
    BYTE data[4] = {};
    m_scanner->Scanner_Command2(0x49, CommandDirection::kDataIn, data, sizeof data);
    // The status bytes of READ are shown, its lengths and data are not.
    EXPECT_EQ(logText(),
              "        IOCTL_WRITE_REGISTERS == READ [49h] ==\n"
              "        == ReadFile() ==\n"
              "        ReadFile() OK. dwBytes = 2, dwActualBytes = 2\n"
              "        >>  [0000] 00 00\n"
              "        == ReadFile() ==\n"
              "        ReadFile() OK. dwBytes = 4, dwActualBytes = 4\n");
    clearLog();
    // The same opcode in the other direction: the write is logged with its sizes, but again
    // without its bytes.
    m_scanner->Scanner_Command2(0x49, CommandDirection::kDataOut, data, sizeof data);
    EXPECT_TRUE(
        logHas("        == WriteFile() ==\n        WriteFile() OK. dwBytes = 4, "
               "dwActualBytes = 4\n"));
    clearLog();
    // Any opcode but READ would do as the contrast; 0x45 shows both its lengths, with three data
    // bytes as 03 00 00 00, and its data.
    const BYTE window[3] = {0xA1, 0xB2, 0xC3};
    m_scanner->Scanner_Command2(0x45, CommandDirection::kDataOut, const_cast<BYTE*>(window),
                                sizeof window);
    EXPECT_TRUE(logHas("        Status(1)/Data(4) Length >>  [0000] 02 03 00 00 00\n"));
    // A write dumps its bytes before the result line, while a read dumps them after it, when they
    // have arrived.
    EXPECT_TRUE(
        logHas("        == WriteFile() ==\n        >>  [0000] A1 B2 C3\n"
               "        WriteFile() OK. dwBytes = 3, dwActualBytes = 3\n"));
    // Index 2 is the third command of this test, after the two with opcode 0x49.
    EXPECT_EQ(m_sim.commandData(2), (std::vector<uint8_t>{0xA1, 0xB2, 0xC3}));
}

TEST_P(PortModeTest, PortLinesNeedLevelTwo) {
    // SetUp has already configured the log at level 2, so this second call lowers it before the
    // port opens.
    startLog(1);
    useMode(GetParam());
    openPort();
    BYTE data[36];
    // The device delivers 20 of the 36 bytes asked for. The transfer itself logs the caution, and
    // Scanner_Command2 then sets the check condition on its own account, so two lines get through.
    m_sim.addFault(dataFault(KVARN_SIM_FAULT_SHORT_DATA, 0x41, 20));
    m_scanner->Scanner_Command2(0x41, CommandDirection::kDataIn, data, sizeof data);
    // Only error lines pass level 1.
    EXPECT_EQ(logText(),
              "        *** CAUTION *** ReadFile() dwBytes=36, dwActualBytes=20\n"
              "    ***** ERROR ***** STATUS_CHECKCONDITION is set in Kvarn. Scanner_Command2() : "
              "Acquired data is not enough.\n");
}

// FilterLater is left out because it changes only the simulator's completion, which plays no part
// in loading the library.
class PortLibraryTest : public DeviceTest, public ::testing::WithParamInterface<PortMode> {};

INSTANTIATE_TEST_SUITE_P(Modes, PortLibraryTest,
                         ::testing::Values(PortMode::kStub, PortMode::kFilter),
                         [](const auto& row) { return modeName(row.param); });

TEST_P(PortLibraryTest, MissingLibraryFailsTheOpen) {
#ifdef _WIN32
    GTEST_SKIP() << "the library's system directory is Windows' own";
#endif
    TempDir empty;
    ScopedEnv systemDir("KVARN_SYSTEM_DIR", empty.str());
    useMode(GetParam());
    // The handle starts as null, so INVALID_HANDLE_VALUE below must have been stored by the failed
    // open.
    HANDLE handle = nullptr;
    EXPECT_FALSE(m_scanner->Scanner_Open(kDevicePath, &handle));
    EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
    // The stub's entry points come from the same library file as the filter's, so both modes
    // report the same name.
    EXPECT_EQ(logText(), "        ***** ERROR ***** Load DeviceFileter failed. filename=" +
                             systemDirectory() + "\\KvarDFIL.dll\n");
}

TEST_P(PortLibraryTest, LibraryWithoutAnEntryPointIsRefusedEveryTime) {
#ifdef _WIN32
    GTEST_SKIP() << "the library's system directory is Windows' own";
#endif
    ScopedEnv systemDir("KVARN_SYSTEM_DIR", KVARN_BROKEN_DFIL_DIR);
    useMode(GetParam());
    // The file is found and loaded this time, so the failure is in the look-up, and each variant
    // reports it in its own words.
    const std::string line =
        GetParam() == PortMode::kStub
            ? "        ***** ERROR ***** Stub GetProcAddress() failed.\n"
            : "        ***** ERROR ***** DeviceFileter GetProcAddress() failed.\n";
    HANDLE handle = nullptr;
    EXPECT_FALSE(m_scanner->Scanner_Open(kDevicePath, &handle));
    EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
    // The library stays loaded after the failed look-up; a second open must not take it as good.
    EXPECT_FALSE(m_scanner->Scanner_Open(kDevicePath, &handle));
    // Two equal lines show that the second open repeated the look-up and failed there again.
    EXPECT_EQ(logText(), line + line);
    m_scanner->Scanner_Command2(0x42, CommandDirection::kNoData, nullptr, 0);
    EXPECT_EQ(m_scanner->getStatus(), STATUS_IOERROR);
}

TEST_F(DeviceTest, FilterOpenReportsAPathTheDeviceRefuses) {
    useMode(PortMode::kFilter);
    // Loading the library and finding its entry points still succeed. Only the open call is made
    // to fail, which leads to the Scanner_Open line rather than a load error.
    m_sim->SetOption(KVARN_SIM_OPTION_OPEN_ERROR, ERROR_FILE_NOT_FOUND);
    HANDLE handle = nullptr;
    EXPECT_FALSE(m_scanner->Scanner_Open(kDevicePath, &handle));
    EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(logHas(std::string("        ***** ERROR ***** Scanner_Open() failed. Port=") +
                       kDevicePath + "\n"));
}

TEST_F(DeviceTest, PlainPortOpensAFileAndHasNoControlRequests) {
    usePlain();
    const std::string device = m_logDir.file("device");
    // The temporary stream is destroyed at the end of the statement, so the file exists and is
    // closed before the port opens it.
    std::ofstream(device) << "x";
    ASSERT_TRUE(m_scanner->Scanner_Open(device.c_str(), &m_handle));
    // The plain port can open an ordinary file, but the command phase needs a control request that
    // a file doesn't answer, so the command ends in STATUS_IOERROR.
    m_scanner->Scanner_Command2(0x42, CommandDirection::kNoData, nullptr, 0);
    EXPECT_EQ(m_scanner->getStatus(), STATUS_IOERROR);
    EXPECT_TRUE(logHas("        ***** ERROR ***** IOCTL_WRITE_REGISTERS failed. bret = FALSE\n"));
    // Closing twice logs twice and closes once.
    clearLog();
    EXPECT_TRUE(m_scanner->Scanner_Close());
    EXPECT_TRUE(m_scanner->Scanner_Close());
    const std::string closed =
        "        Scanner_Close() succeeded. m_hDeviceHandle = INVALID_HANDLE_VALUE.\n";
    EXPECT_EQ(logText(), closed + closed);

    HANDLE handle = nullptr;
    EXPECT_FALSE(m_scanner->Scanner_Open(m_logDir.file("missing").c_str(), &handle));
    EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(logHas("        ***** ERROR ***** Scanner_Open() failed. Port=" +
                       m_logDir.file("missing") + "\n"));
}

// `openedAs` counts only when `openedPlain` is false; the two plain rows fill it in without
// effect. `missing` is the variant's name as the log line spells it.
struct VariantChange {
    const char* name;
    PortMode openedAs;
    bool openedPlain;
    PortMode changedTo;
    const char* missing;
};

void PrintTo(const VariantChange& c, std::ostream* os) {
    *os << c.name;
}

class VariantChangeTest : public DeviceTest, public ::testing::WithParamInterface<VariantChange> {};

INSTANTIATE_TEST_SUITE_P(
    Changes, VariantChangeTest,
    ::testing::Values(
        VariantChange{"PlainToFilter", PortMode::kFilter, true, PortMode::kFilter, "device filter"},
        VariantChange{"PlainToStub", PortMode::kStub, true, PortMode::kStub, "stub"},
        VariantChange{"StubToFilter", PortMode::kStub, false, PortMode::kFilter, "device filter"},
        VariantChange{"FilterToStub", PortMode::kFilter, false, PortMode::kStub, "stub"}),
    [](const auto& row) { return std::string(row.param.name); });

// Changing the variant while the port is open fails each transfer with a clear line; no entry
// point that was never loaded is called.
TEST_P(VariantChangeTest, TransfersFailWhileTheEntryPointsAreMissing) {
    const VariantChange& change = GetParam();
    // A real file is needed because the plain port opens the path itself; the other rows use the
    // same path.
    const std::string device = m_logDir.file("device");
    std::ofstream(device) << "x";
    if (change.openedPlain) {
        usePlain();
    } else {
        useMode(change.openedAs);
    }
    ASSERT_TRUE(m_scanner->Scanner_Open(device.c_str(), &m_handle));
    // The switches are read again for each transfer, while the entry points in hand are still
    // those loaded at the open. That gap is what the test provokes.
    useMode(change.changedTo);
    clearLog();

    BYTE data[4] = {};
    m_scanner->Scanner_Command2(0x41, CommandDirection::kDataIn, data, sizeof data);
    EXPECT_EQ(m_scanner->getStatus(), STATUS_IOERROR);
    const std::string line = std::string("        ***** ERROR ***** IOCTL_WRITE_REGISTERS : the ") +
                             change.missing +
                             " entry points are not loaded (the port variant changed while the "
                             "port is open).\n";
    EXPECT_TRUE(logHas(line)) << logText();
    // The stub's event wait reads the registry and needs no entry point; the filter's does.
    if (change.changedTo == PortMode::kFilter) {
        // The count goes from 1 to 0, so this failure reports no bytes, unlike a refusal for a
        // closed port. The signalled abort keeps a wait that did start from hanging.
        DWORD count = 1;
        HANDLE abort = plat::CreateEventA(nullptr, TRUE, TRUE, nullptr);
        EXPECT_FALSE(m_scanner->waitOnDeviceEvent(abort, data, sizeof data, &count));
        EXPECT_EQ(count, 0u);
        plat::CloseHandle(abort);
        // Closing needs an entry point of the filter too, so it fails and the port stays open.
        EXPECT_FALSE(m_scanner->Scanner_Close());
    }
    // The opening variant is restored so that TearDown closes the handle through the entry points
    // that opened it.
    if (change.openedPlain) {
        usePlain();
    } else {
        useMode(change.openedAs);
    }
}

TEST_F(DeviceTest, ReopenInTheOtherVariantTakesItsEntryPointsFromTheHeldLibrary) {
    useMode(PortMode::kStub);
    openPort();
    useMode(PortMode::kFilter);
    // The port is opened again without a close in between. A switch alone would leave the filter's
    // entry points missing, as in the StubToFilter row above; the new open looks them up.
    openPort();
    BYTE data[36];
    m_scanner->Scanner_Command2(0x41, CommandDirection::kDataIn, data, sizeof data);
    EXPECT_EQ(m_scanner->getStatus(), STATUS_GOOD);
    // The good status alone would not show the change, since the stub answers commands as well.
    // The first recorded command must have come through the filter.
    EXPECT_EQ(m_sim.commands().at(0).viaStub, 0u);
}

}  // namespace
}  // namespace kvarn::test
