// The backend loaded with dlopen, as SANE's dll backend loads it, for what scanimage does not
// reach: cancel during a read, reads after a cancel, names it does not know, two handles at once,
// init and exit twice, option answers, the sense of failed pages and the scan button.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sane/sane.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/test_env.h"
#include "kvarn/sim.h"
#include "kvarn/sim_model.h"
#include "sim/sim_module.h"

namespace kvarn::test {
namespace {

using Clock = std::chrono::steady_clock;

// The backend's entry points, resolved once; the backend stays loaded for the whole run.
struct Backend {
    void* module = nullptr;
    // decltype takes only the type from sane.h, so the test needs no link to a plain sane_init.
    // The pointer itself comes from the loaded module.
    decltype(&sane_init) init = nullptr;
    decltype(&sane_exit) exit = nullptr;
    decltype(&sane_get_devices) getDevices = nullptr;
    decltype(&sane_open) open = nullptr;
    decltype(&sane_close) close = nullptr;
    decltype(&sane_get_option_descriptor) descriptor = nullptr;
    decltype(&sane_control_option) control = nullptr;
    decltype(&sane_get_parameters) parameters = nullptr;
    decltype(&sane_start) start = nullptr;
    decltype(&sane_read) read = nullptr;
    decltype(&sane_cancel) cancel = nullptr;
    decltype(&sane_set_io_mode) setIoMode = nullptr;
    decltype(&sane_get_select_fd) selectFd = nullptr;

    // F is deduced from the member passed in, so dlsym's untyped address gets that member's own
    // signature. A name the module lacks leaves the member null.
    template <class F>
    void resolve(F& f, const char* name) {
        f = reinterpret_cast<F>(dlsym(module, name));
    }

    // The static local is built on the first call and shared by the tests after it. When dlopen
    // fails, every pointer stays null, which SetUp() reports before a test body can call one.
    static const Backend& get() {
        static const Backend b = [] {
            Backend x;
            // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a test.
            // RTLD_LOCAL keeps the backend's symbols out of the global lookup, so they are reached
            // through dlsym on this handle.
            x.module = dlopen(KVARN_SANE_BACKEND, RTLD_NOW | RTLD_LOCAL);
            if (!x.module)
                return x;
            // SANE backends export each call under their own name as sane_<backend>_<call>, while
            // the types above come from the plain names.
            x.resolve(x.init, "sane_kvarn_init");
            x.resolve(x.exit, "sane_kvarn_exit");
            x.resolve(x.getDevices, "sane_kvarn_get_devices");
            x.resolve(x.open, "sane_kvarn_open");
            x.resolve(x.close, "sane_kvarn_close");
            x.resolve(x.descriptor, "sane_kvarn_get_option_descriptor");
            x.resolve(x.control, "sane_kvarn_control_option");
            x.resolve(x.parameters, "sane_kvarn_get_parameters");
            x.resolve(x.start, "sane_kvarn_start");
            x.resolve(x.read, "sane_kvarn_read");
            x.resolve(x.cancel, "sane_kvarn_cancel");
            x.resolve(x.setIoMode, "sane_kvarn_set_io_mode");
            x.resolve(x.selectFd, "sane_kvarn_get_select_fd");
            return x;
        }();
        return b;
    }
};

// Each test runs inside its own init and exit. The members outlive TearDown(), so the backend's
// exit still finds the private registry, the configuration folder and the simulator in place.
class SaneBackendTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_sim.loaded());
        ASSERT_NE(b.module, nullptr) << dlerror();
        ASSERT_NE(b.selectFd, nullptr);
        // No configuration file: the simulator's devices only.
        ASSERT_EQ(setenv("SANE_CONFIG_DIR", m_config.str().c_str(), 1), 0);
        SANE_Int version = 0;
        ASSERT_EQ(b.init(&version, nullptr), SANE_STATUS_GOOD);
        EXPECT_EQ(SANE_VERSION_MAJOR(version), SANE_CURRENT_MAJOR);
    }
    // gtest calls this even when SetUp() stopped at a failed assertion, so the pointer may still
    // be null here.
    void TearDown() override {
        if (b.exit)
            b.exit();
        unsetenv("SANE_CONFIG_DIR");
    }

    // A function that returns a value cannot use ASSERT, so a failed open is recorded and the test
    // goes on with whatever open left in the handle.
    SANE_Handle openSim(const char* name = "sim") {
        SANE_Handle h = nullptr;
        EXPECT_EQ(b.open(name, &h), SANE_STATUS_GOOD) << name;
        return h;
    }

    // Option 0 holds the number of options in SANE, so the search starts at 1 and ends at the
    // first null descriptor. Group headings may have no name, hence the check before strcmp. An
    // unknown name gives -1.
    SANE_Int optionIndex(SANE_Handle h, const char* name) {
        for (SANE_Int i = 1;; ++i) {
            const SANE_Option_Descriptor* d = b.descriptor(h, i);
            if (!d)
                return -1;
            if (d->name && std::strcmp(d->name, name) == 0)
                return i;
        }
    }

    // The backend may write the value it really set back into the buffer, so it gets a writable
    // one with room to spare. At most 255 characters are copied into 256 zeroed bytes, which keeps
    // the text terminated.
    SANE_Status setText(SANE_Handle h, const char* name, const char* value) {
        std::vector<char> buffer(256);
        std::strncpy(buffer.data(), value, buffer.size() - 1);
        return b.control(h, optionIndex(h, name), SANE_ACTION_SET_VALUE, buffer.data(), nullptr);
    }

    // `value` is the function's own copy: an adjusted value written back by the backend is lost on
    // return. A caller that wants it must read the option again; `info` tells whether it was
    // adjusted.
    SANE_Status setWord(SANE_Handle h, const char* name, SANE_Word value,
                        SANE_Int* info = nullptr) {
        return b.control(h, optionIndex(h, name), SANE_ACTION_SET_VALUE, &value, info);
    }

    // Reads until the page ends or fails; the bytes read.
    size_t readPage(SANE_Handle h, SANE_Status& last) {
        std::vector<SANE_Byte> buffer(65536);
        size_t total = 0;
        SANE_Int n = 0;
        // `last` receives the status that ended the loop, such as end of page or cancelled. The
        // count from that final call is not added to the total.
        while ((last = b.read(h, buffer.data(), static_cast<SANE_Int>(buffer.size()), &n)) ==
               SANE_STATUS_GOOD)
            total += static_cast<size_t>(n);
        return total;
    }

    // Asks the simulator rather than the backend, so it shows what the device itself holds. A
    // missing entry point or a failed call also reads as not reserved.
    bool reserved() const {
        KvarnSimDeviceState state{};
        const auto getState =
            m_sim.entry<BOOL (*)(KvarnSimDeviceState*)>("KvarnSim_GetDeviceState");
        return getState && getState(&state) && state.reserved != 0;
    }

    const Backend& b = Backend::get();
    ScopedRegistry m_registry;
    TempDir m_config;
    SimModule m_sim;
};

TEST_F(SaneBackendTest, CancelDuringAReadStopsWithinASecondAndReleasesTheScanner) {
    // With 200 ms for each device read, the cancel at 300 ms is timed to come after some data and
    // before the page ends. The one-second limit below leaves room for a delayed read to finish.
    m_registry.setDword(kStubKey, "SimReadDelay", 200);
    SANE_Handle h = openSim();
    ASSERT_EQ(setWord(h, "resolution", 300), SANE_STATUS_GOOD);
    ASSERT_EQ(b.start(h), SANE_STATUS_GOOD);
    EXPECT_TRUE(reserved());
    // SANE allows this call only once a scan has started. Blocking mode is accepted because it is
    // the mode the backend already works in.
    EXPECT_EQ(b.setIoMode(h, SANE_TRUE), SANE_STATUS_UNSUPPORTED);
    EXPECT_EQ(b.setIoMode(h, SANE_FALSE), SANE_STATUS_GOOD);
    SANE_Int fd = 0;
    EXPECT_EQ(b.selectFd(h, &fd), SANE_STATUS_UNSUPPORTED);

    std::atomic<int64_t> cancelledAt{0};
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Taken before the call, so the measured span includes the time cancel itself needs.
        cancelledAt = Clock::now().time_since_epoch().count();
        b.cancel(h);
    });
    SANE_Status last = SANE_STATUS_GOOD;
    const size_t got = readPage(h, last);
    const auto endedAt = Clock::now().time_since_epoch().count();
    canceller.join();
    EXPECT_EQ(last, SANE_STATUS_CANCELLED);
    EXPECT_GT(got, 0u);
    // The raw clock counts are read as nanoseconds, the tick of steady_clock in the common
    // standard libraries. The join above ensures that the cancel time has been stored.
    EXPECT_LT(std::chrono::nanoseconds(endedAt - cancelledAt.load()), std::chrono::seconds(1));
    EXPECT_FALSE(reserved());

    // A read after the cancel answers the cancel; the next page starts afresh.
    SANE_Byte byte = 0;
    // Starts at 1 so that the 0 expected below proves that the read wrote it.
    SANE_Int n = 1;
    EXPECT_EQ(b.read(h, &byte, 1, &n), SANE_STATUS_CANCELLED);
    EXPECT_EQ(n, 0);
    m_registry.setDword(kStubKey, "SimReadDelay", 0);
    ASSERT_EQ(setWord(h, "resolution", 100), SANE_STATUS_GOOD);
    ASSERT_EQ(b.start(h), SANE_STATUS_GOOD);
    SANE_Parameters p{};
    // SANE guarantees exact parameters only after a start, so the expected size is asked for here
    // and not before.
    ASSERT_EQ(b.parameters(h, &p), SANE_STATUS_GOOD);
    EXPECT_EQ(readPage(h, last), size_t(p.bytes_per_line) * size_t(p.lines));
    EXPECT_EQ(last, SANE_STATUS_EOF);
    b.cancel(h);
    EXPECT_FALSE(reserved());
    b.close(h);
}

TEST_F(SaneBackendTest, UnknownNamesAreRefused) {
    // A non-null start value shows that a refused open clears the handle.
    SANE_Handle h = reinterpret_cast<SANE_Handle>(1);
    EXPECT_EQ(b.open("sim-nosuchprofile", &h), SANE_STATUS_INVAL);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(b.open("/nonexistent/kvarn-device", &h), SANE_STATUS_INVAL);
    // The empty name is the first device, the built-in simulator.
    ASSERT_EQ(b.open("", &h), SANE_STATUS_GOOD);
    b.close(h);
}

TEST_F(SaneBackendTest, KvarnConfNamesTheListedDevices) {
    // SetUp() has already initialized with an empty folder, so the backend is shut down and
    // initialized again to pick up the file written below.
    b.exit();
    const std::string device = m_config.file("scanner0");
    // The file is empty but exists. That separates its I/O error below from the invalid-argument
    // answer an absent path gets.
    std::ofstream(device) << "";
    // The comment, the blank line and the spaces around the device name have to be skipped or
    // trimmed, since the listed name is compared exactly.
    std::ofstream(m_config.file("kvarn.conf"))
        << "# plain mode only\n\nsimulator off\n  " << device << "  \n";
    ASSERT_EQ(b.init(nullptr, nullptr), SANE_STATUS_GOOD);
    const SANE_Device** devices = nullptr;
    ASSERT_EQ(b.getDevices(&devices, SANE_FALSE), SANE_STATUS_GOOD);
    ASSERT_NE(devices[0], nullptr);
    EXPECT_EQ(devices[0]->name, device);
    EXPECT_EQ(devices[1], nullptr);
    // A file is no scanner: the library's device search fails on it.
    SANE_Handle h = nullptr;
    EXPECT_EQ(b.open(device.c_str(), &h), SANE_STATUS_IO_ERROR);
    // Hidden from the list, the simulator still opens by name.
    h = openSim();
    b.close(h);
}

TEST_F(SaneBackendTest, SecondHandleIsBusyWhileTheFirstHoldsTheScanner) {
    SANE_Handle first = openSim();
    SANE_Handle second = openSim();
    ASSERT_NE(first, second);
    SANE_Handle other = nullptr;
    // Two handles share one simulator profile, but another profile cannot be opened beside them.
    EXPECT_EQ(b.open("sim-flatbed", &other), SANE_STATUS_DEVICE_BUSY);

    ASSERT_EQ(b.start(first), SANE_STATUS_GOOD);
    // Opening reserves nothing; start does. The second handle is therefore refused here and gets
    // the scanner as soon as the first one cancels.
    EXPECT_EQ(b.start(second), SANE_STATUS_DEVICE_BUSY);
    b.cancel(first);
    ASSERT_EQ(b.start(second), SANE_STATUS_GOOD);
    EXPECT_EQ(b.start(first), SANE_STATUS_DEVICE_BUSY);
    // Closing the holder ends its reservation too.
    b.close(second);
    EXPECT_FALSE(reserved());
    EXPECT_EQ(b.start(first), SANE_STATUS_GOOD);
    b.close(first);
}

TEST_F(SaneBackendTest, InitAndExitTwiceLeaveTheRegistryAsTheyFoundIt) {
    const std::string registry = m_registry.file();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const SANE_Device** devices = nullptr;
        ASSERT_EQ(b.getDevices(&devices, SANE_FALSE), SANE_STATUS_GOOD);
        ASSERT_NE(devices[0], nullptr);
        EXPECT_STREQ(devices[0]->name, "sim");
        EXPECT_STREQ(devices[0]->vendor, "KVARN");
        SANE_Handle h = openSim();
        // While a device is open, the variable names a registry file of the backend's own; exit
        // has to put the test's path back.
        EXPECT_NE(std::string(getenv("KVARN_REGISTRY")), registry);
        b.close(h);
        b.exit();
        EXPECT_EQ(std::string(getenv("KVARN_REGISTRY")), registry);
        // Each round ends initialized, so the next round, and TearDown() after the last, have an
        // init to match their exit.
        ASSERT_EQ(b.init(nullptr, nullptr), SANE_STATUS_GOOD);
    }
}

TEST_F(SaneBackendTest, OptionsAreAdjustedOrRefusedAsTheSaneStandardSays) {
    SANE_Handle h = openSim("sim-flatbed");
    SANE_Int info = 0;
    // Out of range: brought into range, said to be inexact.
    EXPECT_EQ(setWord(h, "resolution", 20, &info), SANE_STATUS_GOOD);
    EXPECT_TRUE(info & SANE_INFO_INEXACT);
    SANE_Word dpi = 0;
    // Read back because setWord() drops the adjusted value: 20 was asked for and 50, the lower
    // limit, is set.
    b.control(h, optionIndex(h, "resolution"), SANE_ACTION_GET_VALUE, &dpi, nullptr);
    EXPECT_EQ(dpi, 50);
    EXPECT_EQ(setWord(h, "br-x", SANE_FIX(1000.0), &info), SANE_STATUS_GOOD);
    EXPECT_TRUE(info & SANE_INFO_INEXACT);
    // Not in the list, or not offered by this scanner.
    EXPECT_EQ(setText(h, "mode", "Halftone"), SANE_STATUS_INVAL);
    // This profile has no feeder. The default simulator accepts the same source in the feeder
    // tests below.
    EXPECT_EQ(setText(h, "source", "ADF Front"), SANE_STATUS_INVAL);
    // The threshold is for lineart only; the button can only be read.
    const SANE_Int threshold = optionIndex(h, "threshold");
    EXPECT_TRUE(b.descriptor(h, threshold)->cap & SANE_CAP_INACTIVE);
    EXPECT_EQ(setWord(h, "threshold", 100), SANE_STATUS_INVAL);
    // Called directly because setText() passes no `info`. Changing the mode makes the threshold
    // active, so the frontend must be told to reload its descriptors.
    EXPECT_EQ(b.control(h, optionIndex(h, "mode"), SANE_ACTION_SET_VALUE,
                        const_cast<char*>("Lineart"), &info),
              SANE_STATUS_GOOD);
    EXPECT_TRUE(info & SANE_INFO_RELOAD_OPTIONS);
    EXPECT_FALSE(b.descriptor(h, threshold)->cap & SANE_CAP_INACTIVE);
    EXPECT_EQ(setWord(h, "scan", SANE_TRUE), SANE_STATUS_INVAL);
    b.close(h);
}

TEST_F(SaneBackendTest, FailedPagesGiveTheNearestStatusAndReleaseTheScanner) {
    struct Case {
        uint8_t key, code, qualifier;
        SANE_Status expected;
    };
    constexpr uint32_t kScanOpcode = 0x48;
    for (const Case& c :
         {Case{3, 0x3A, 0, SANE_STATUS_NO_DOCS}, Case{3, 0x80, 1, SANE_STATUS_JAMMED},
          Case{2, 0x80, 2, SANE_STATUS_COVER_OPEN}, Case{4, 0x44, 0, SANE_STATUS_IO_ERROR}}) {
        // The braces turn the bytes into int; a uint8_t would be printed as a character.
        SCOPED_TRACE(testing::Message() << int{c.key} << "/" << int{c.code});
        SANE_Handle h = openSim();
        KvarnSimFault fault{};
        fault.kind = KVARN_SIM_FAULT_CHECK_CONDITION;
        fault.opcode = kScanOpcode;
        fault.times = 1;
        // Fixed-format SCSI sense data: 0x70 marks a current error, byte 2 holds the key, byte 7
        // the number of bytes that follow it, and bytes 12 and 13 the code and its qualifier.
        fault.sense[0] = 0x70;
        fault.sense[2] = c.key;
        fault.sense[7] = 10;
        fault.sense[12] = c.code;
        fault.sense[13] = c.qualifier;
        ASSERT_TRUE(m_sim->AddFault(&fault));
        EXPECT_EQ(b.start(h), c.expected);
        // No cancel is sent: the failed start has to give up the reservation by itself.
        EXPECT_FALSE(reserved());
        // Removes a fault that was not used up, so it cannot reach the next case.
        m_sim->ClearFaults();
        b.close(h);
    }
}

TEST_F(SaneBackendTest, EmptyFeederGivesNoDocs) {
    // Selecting the feeder still succeeds when it is empty; the lack of paper shows only at the
    // start.
    m_registry.setDword(kStubKey, "SimFeederPages", 0);
    SANE_Handle h = openSim();
    ASSERT_EQ(setText(h, "source", "ADF Front"), SANE_STATUS_GOOD);
    EXPECT_EQ(b.start(h), SANE_STATUS_NO_DOCS);
    EXPECT_FALSE(reserved());
    b.close(h);
}

TEST_F(SaneBackendTest, RegistryEditorFilesKeepTheirValuesInTheBackendsCopy) {
    // UTF-16 LE with a byte-order mark, as the registry editor saves: an empty feeder.
    const std::string text =
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Tarsk\\ScannerDriver\\Kvar\\Stub]\r\n"
        "\"SimFeederPages\"=dword:00000000\r\n";
    std::string utf16 = "\xFF\xFE";
    // The text is plain ASCII, so a zero byte after each character makes it UTF-16 LE: '[' becomes
    // 5B 00.
    for (char c : text) {
        utf16 += c;
        utf16 += '\0';
    }
    // Replaces the test's registry file before the device is opened. The empty feeder reported
    // below proves that the value was read from this encoding.
    std::ofstream(m_registry.file(), std::ios::binary | std::ios::trunc) << utf16;
    SANE_Handle h = openSim();
    ASSERT_EQ(setText(h, "source", "ADF Front"), SANE_STATUS_GOOD);
    EXPECT_EQ(b.start(h), SANE_STATUS_NO_DOCS);
    b.close(h);
}

TEST_F(SaneBackendTest, ButtonPressIsReadOnceThroughTheScanOption) {
    SANE_Handle h = openSim();
    const SANE_Int scan = optionIndex(h, "scan");
    ASSERT_GT(scan, 0);
    // Starts as true so that the false expected below must come from the backend.
    SANE_Word pressed = SANE_TRUE;
    ASSERT_EQ(b.control(h, scan, SANE_ACTION_GET_VALUE, &pressed, nullptr), SANE_STATUS_GOOD);
    EXPECT_EQ(pressed, SANE_FALSE);
    const uint8_t event[] = {0x04, 0x00, 0x00, 0x01};
    ASSERT_TRUE(m_sim->PushEvent(event, sizeof event));
    const auto until = Clock::now() + std::chrono::seconds(5);
    // The event arrives on its own time, so the option is polled every 10 ms for up to 5 seconds.
    // The loop must stop at the first true, because reading a press also uses it up.
    while (pressed != SANE_TRUE && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        b.control(h, scan, SANE_ACTION_GET_VALUE, &pressed, nullptr);
    }
    EXPECT_EQ(pressed, SANE_TRUE);
    // The same press must not be reported a second time.
    b.control(h, scan, SANE_ACTION_GET_VALUE, &pressed, nullptr);
    EXPECT_EQ(pressed, SANE_FALSE);
    b.close(h);
}

}  // namespace
}  // namespace kvarn::test
