// The backend loaded with dlopen, as SANE's dll backend loads it, for what scanimage does not
// reach: cancel during a read, reads after a cancel, names it does not know, two handles at once,
// init and exit twice, option answers, the sense of failed pages and the scan button.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sane/sane.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <tuple>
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
    decltype(&sane_strstatus) strstatus = nullptr;

    // F is deduced from the member passed in, so dlsym's untyped address gets that member's own
    // signature. A name the module lacks leaves the member null.
    template <class F>
    void resolve(F& f, const char* name) {
        f = reinterpret_cast<F>(dlsym(module, name));
    }

    static const Backend& get() {
        static const Backend kBackend = [] {
            Backend x;
            x.module = dlopen(KVARN_SANE_BACKEND, RTLD_NOW | RTLD_LOCAL);
            if (!x.module)
                return x;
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
            x.resolve(x.strstatus, "sane_kvarn_strstatus");
            return x;
        }();
        return kBackend;
    }
};

class SaneBackendTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_sim.loaded());
        ASSERT_NE(m_sane.module, nullptr) << dlerror();
        ASSERT_NE(m_sane.selectFd, nullptr);
        // No configuration file: the simulator's devices only.
        ASSERT_EQ(setenv("SANE_CONFIG_DIR", m_config.str().c_str(), 1), 0);
        SANE_Int version = 0;
        ASSERT_EQ(m_sane.init(&version, nullptr), SANE_STATUS_GOOD);
        EXPECT_EQ(SANE_VERSION_MAJOR(version), SANE_CURRENT_MAJOR);
    }
    void TearDown() override {
        if (m_sane.exit)
            m_sane.exit();
        unsetenv("SANE_CONFIG_DIR");
    }

    SANE_Handle openSim(const char* name = "sim") {
        SANE_Handle h = nullptr;
        EXPECT_EQ(m_sane.open(name, &h), SANE_STATUS_GOOD) << name;
        return h;
    }

    SANE_Int optionIndex(SANE_Handle h, const char* name) {
        for (SANE_Int i = 1;; ++i) {
            const SANE_Option_Descriptor* d = m_sane.descriptor(h, i);
            if (!d)
                return -1;
            if (d->name && std::strcmp(d->name, name) == 0)
                return i;
        }
    }

    SANE_Status setText(SANE_Handle h, const char* name, const char* value) {
        std::vector<char> buffer(256);
        std::strncpy(buffer.data(), value, buffer.size() - 1);
        return m_sane.control(h, optionIndex(h, name), SANE_ACTION_SET_VALUE, buffer.data(),
                              nullptr);
    }

    SANE_Status setWord(SANE_Handle h, const char* name, SANE_Word value,
                        SANE_Int* info = nullptr) {
        return m_sane.control(h, optionIndex(h, name), SANE_ACTION_SET_VALUE, &value, info);
    }

    // Reads until the page ends or fails; the bytes read.
    size_t readPage(SANE_Handle h, SANE_Status& last) {
        std::vector<SANE_Byte> buffer(65536);
        size_t total = 0;
        SANE_Int n = 0;
        while ((last = m_sane.read(h, buffer.data(), static_cast<SANE_Int>(buffer.size()), &n)) ==
               SANE_STATUS_GOOD)
            total += static_cast<size_t>(n);
        return total;
    }

    // Starts a page and reads it to its end: every byte the parameters promise, then EOF.
    ::testing::AssertionResult scansWholePage(SANE_Handle h) {
        const SANE_Status started = m_sane.start(h);
        if (started != SANE_STATUS_GOOD)
            return ::testing::AssertionFailure() << "start: " << m_sane.strstatus(started);
        SANE_Parameters p{};
        if (m_sane.parameters(h, &p) != SANE_STATUS_GOOD)
            return ::testing::AssertionFailure() << "no parameters";
        SANE_Status last = SANE_STATUS_GOOD;
        const size_t got = readPage(h, last);
        const size_t expected = size_t(p.bytes_per_line) * size_t(p.lines);
        if (last != SANE_STATUS_EOF || got != expected)
            return ::testing::AssertionFailure()
                   << got << " of " << expected << " bytes, then " << m_sane.strstatus(last);
        return ::testing::AssertionSuccess();
    }

    // Small pages: gray at the scanner's lowest resolution (50 dpi or the nearest).
    void smallPages(SANE_Handle h) {
        ASSERT_EQ(setText(h, "mode", "Gray"), SANE_STATUS_GOOD);
        ASSERT_EQ(setWord(h, "resolution", 50), SANE_STATUS_GOOD);
    }

    // Asks the simulator rather than the backend, so it shows what the device itself holds. A
    // missing entry point or a failed call also reads as not reserved.
    bool reserved() const {
        KvarnSimDeviceState state{};
        const auto getState =
            m_sim.entry<BOOL (*)(KvarnSimDeviceState*)>("KvarnSim_GetDeviceState");
        return getState && getState(&state) && state.reserved != 0;
    }

    const Backend& m_sane = Backend::get();
    ScopedRegistry m_registry;
    TempDir m_config;
    SimModule m_sim;
};

TEST_F(SaneBackendTest, CancelDuringAReadStopsWithinASecondAndReleasesTheScanner) {
    m_registry.setDword(kStubKey, "SimReadDelay", 200);
    SANE_Handle h = openSim();
    ASSERT_EQ(setWord(h, "resolution", 300), SANE_STATUS_GOOD);
    ASSERT_EQ(m_sane.start(h), SANE_STATUS_GOOD);
    EXPECT_TRUE(reserved());
    EXPECT_EQ(m_sane.setIoMode(h, SANE_TRUE), SANE_STATUS_GOOD);
    EXPECT_EQ(m_sane.setIoMode(h, SANE_FALSE), SANE_STATUS_GOOD);
    SANE_Int fd = -1;
    EXPECT_EQ(m_sane.selectFd(h, &fd), SANE_STATUS_GOOD);
    EXPECT_GE(fd, 0);

    std::atomic<int64_t> cancelledAt{0};
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancelledAt = Clock::now().time_since_epoch().count();
        m_sane.cancel(h);
    });
    SANE_Status last = SANE_STATUS_GOOD;
    const size_t got = readPage(h, last);
    const auto endedAt = Clock::now().time_since_epoch().count();
    canceller.join();
    EXPECT_EQ(last, SANE_STATUS_CANCELLED);
    EXPECT_GT(got, 0u);
    EXPECT_LT(std::chrono::nanoseconds(endedAt - cancelledAt.load()), std::chrono::seconds(1));
    EXPECT_FALSE(reserved());

    // A read after the cancel answers the cancel; the next page starts afresh.
    SANE_Byte byte = 0;
    SANE_Int n = 1;
    EXPECT_EQ(m_sane.read(h, &byte, 1, &n), SANE_STATUS_CANCELLED);
    EXPECT_EQ(n, 0);
    m_registry.setDword(kStubKey, "SimReadDelay", 0);
    ASSERT_EQ(setWord(h, "resolution", 100), SANE_STATUS_GOOD);
    ASSERT_EQ(m_sane.start(h), SANE_STATUS_GOOD);
    SANE_Parameters p{};
    ASSERT_EQ(m_sane.parameters(h, &p), SANE_STATUS_GOOD);
    EXPECT_EQ(readPage(h, last), size_t(p.bytes_per_line) * size_t(p.lines));
    EXPECT_EQ(last, SANE_STATUS_EOF);
    m_sane.cancel(h);
    EXPECT_FALSE(reserved());
    m_sane.close(h);
}

TEST_F(SaneBackendTest, UnknownNamesAreRefused) {
    SANE_Handle h = reinterpret_cast<SANE_Handle>(1);
    EXPECT_EQ(m_sane.open("sim-nosuchprofile", &h), SANE_STATUS_INVAL);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(m_sane.open("/nonexistent/kvarn-device", &h), SANE_STATUS_INVAL);
    // The empty name is the first device, the built-in simulator.
    ASSERT_EQ(m_sane.open("", &h), SANE_STATUS_GOOD);
    m_sane.close(h);
}

TEST_F(SaneBackendTest, KvarnConfNamesTheListedDevices) {
    m_sane.exit();
    const std::string device = m_config.file("scanner0");
    std::ofstream(device) << "";
    std::ofstream(m_config.file("kvarn.conf"))
        << "# plain mode only\n\nsimulator off\n  " << device << "  \n";
    ASSERT_EQ(m_sane.init(nullptr, nullptr), SANE_STATUS_GOOD);
    const SANE_Device** devices = nullptr;
    ASSERT_EQ(m_sane.getDevices(&devices, SANE_FALSE), SANE_STATUS_GOOD);
    ASSERT_NE(devices[0], nullptr);
    EXPECT_EQ(devices[0]->name, device);
    EXPECT_EQ(devices[1], nullptr);
    // A file is no scanner: the library's device search fails on it.
    SANE_Handle h = nullptr;
    EXPECT_EQ(m_sane.open(device.c_str(), &h), SANE_STATUS_IO_ERROR);
    // Hidden from the list, the simulator still opens by name.
    h = openSim();
    m_sane.close(h);
}

TEST_F(SaneBackendTest, SecondHandleIsBusyWhileTheFirstHoldsTheScanner) {
    SANE_Handle first = openSim();
    SANE_Handle second = openSim();
    ASSERT_NE(first, second);
    SANE_Handle other = nullptr;
    EXPECT_EQ(m_sane.open("sim-flatbed", &other), SANE_STATUS_DEVICE_BUSY);

    ASSERT_EQ(m_sane.start(first), SANE_STATUS_GOOD);
    EXPECT_EQ(m_sane.start(second), SANE_STATUS_DEVICE_BUSY);
    m_sane.cancel(first);
    ASSERT_EQ(m_sane.start(second), SANE_STATUS_GOOD);
    EXPECT_EQ(m_sane.start(first), SANE_STATUS_DEVICE_BUSY);
    // Closing the holder ends its reservation too.
    m_sane.close(second);
    EXPECT_FALSE(reserved());
    EXPECT_EQ(m_sane.start(first), SANE_STATUS_GOOD);
    m_sane.close(first);
}

TEST_F(SaneBackendTest, InitAndExitTwiceLeaveTheRegistryAsTheyFoundIt) {
    const std::string registry = m_registry.file();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const SANE_Device** devices = nullptr;
        ASSERT_EQ(m_sane.getDevices(&devices, SANE_FALSE), SANE_STATUS_GOOD);
        ASSERT_NE(devices[0], nullptr);
        EXPECT_STREQ(devices[0]->name, "sim");
        EXPECT_STREQ(devices[0]->vendor, "KVARN");
        SANE_Handle h = openSim();
        EXPECT_NE(std::string(getenv("KVARN_REGISTRY")), registry);
        m_sane.close(h);
        m_sane.exit();
        EXPECT_EQ(std::string(getenv("KVARN_REGISTRY")), registry);
        ASSERT_EQ(m_sane.init(nullptr, nullptr), SANE_STATUS_GOOD);
    }
}

TEST_F(SaneBackendTest, OptionsAreAdjustedOrRefusedAsTheSaneStandardSays) {
    SANE_Handle h = openSim("sim-flatbed");
    SANE_Int info = 0;
    // Out of range: brought into range, said to be inexact.
    EXPECT_EQ(setWord(h, "resolution", 20, &info), SANE_STATUS_GOOD);
    EXPECT_TRUE(info & SANE_INFO_INEXACT);
    SANE_Word dpi = 0;
    m_sane.control(h, optionIndex(h, "resolution"), SANE_ACTION_GET_VALUE, &dpi, nullptr);
    EXPECT_EQ(dpi, 50);
    EXPECT_EQ(setWord(h, "br-x", SANE_FIX(1000.0), &info), SANE_STATUS_GOOD);
    EXPECT_TRUE(info & SANE_INFO_INEXACT);
    // Not in the list, or not offered by this scanner.
    EXPECT_EQ(setText(h, "mode", "Halftone"), SANE_STATUS_INVAL);
    EXPECT_EQ(setText(h, "source", "ADF Front"), SANE_STATUS_INVAL);
    // The threshold is for lineart only; the button can only be read.
    const SANE_Int threshold = optionIndex(h, "threshold");
    EXPECT_TRUE(m_sane.descriptor(h, threshold)->cap & SANE_CAP_INACTIVE);
    EXPECT_EQ(setWord(h, "threshold", 100), SANE_STATUS_INVAL);
    EXPECT_EQ(m_sane.control(h, optionIndex(h, "mode"), SANE_ACTION_SET_VALUE,
                             const_cast<char*>("Lineart"), &info),
              SANE_STATUS_GOOD);
    EXPECT_TRUE(info & SANE_INFO_RELOAD_OPTIONS);
    EXPECT_FALSE(m_sane.descriptor(h, threshold)->cap & SANE_CAP_INACTIVE);
    EXPECT_EQ(setWord(h, "scan", SANE_TRUE), SANE_STATUS_INVAL);
    m_sane.close(h);
}

TEST_F(SaneBackendTest, FailedPagesGiveTheNearestStatusAndReleaseTheScanner) {
    struct Case {
        const char* what;
        KvarnSimFault fault;
        SANE_Status expected;
    };
    constexpr uint32_t kScanOpcode = 0x48;
    constexpr uint32_t kReserveOpcode = 0x40;
    constexpr uint8_t kReservationConflict = 0x18;
    const auto sense = [](uint8_t key, uint8_t code, uint8_t qualifier) {
        return checkCondition(kScanOpcode,
                              {{0, 0x70}, {2, key}, {7, 10}, {12, code}, {13, qualifier}});
    };
    const Case cases[] = {
        {"no paper", sense(3, 0x3A, 0), SANE_STATUS_NO_DOCS},
        {"jam", sense(3, 0x80, 1), SANE_STATUS_JAMMED},
        {"cover open", sense(2, 0x80, 2), SANE_STATUS_COVER_OPEN},
        {"becoming ready", sense(2, 0x04, 1), SANE_STATUS_DEVICE_BUSY},
        {"hardware error", sense(4, 0x44, 0), SANE_STATUS_IO_ERROR},
        {"illegal request", sense(5, 0x24, 0), SANE_STATUS_INVAL},
        {"reserved by another host", statusFault(kReserveOpcode, kReservationConflict, 1),
         SANE_STATUS_DEVICE_BUSY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SANE_Handle h = openSim();
        ASSERT_TRUE(m_sim->AddFault(&c.fault));
        EXPECT_EQ(m_sane.start(h), c.expected);
        EXPECT_FALSE(reserved());
        m_sim->ClearFaults();
        EXPECT_EQ(m_sane.start(h), SANE_STATUS_GOOD);  // the next page starts
        m_sane.close(h);
    }
}

TEST_F(SaneBackendTest, EmptyFeederGivesNoDocs) {
    m_registry.setDword(kStubKey, "SimFeederPages", 0);
    SANE_Handle h = openSim();
    ASSERT_EQ(setText(h, "source", "ADF Front"), SANE_STATUS_GOOD);
    EXPECT_EQ(m_sane.start(h), SANE_STATUS_NO_DOCS);
    EXPECT_FALSE(reserved());
    m_sane.close(h);
}

TEST_F(SaneBackendTest, RegistryEditorFilesKeepTheirValuesInTheBackendsCopy) {
    // UTF-16 LE with a byte-order mark, as the registry editor saves: an empty feeder.
    const std::string text =
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Tarsk\\ScannerDriver\\Kvar\\Stub]\r\n"
        "\"SimFeederPages\"=dword:00000000\r\n";
    std::string utf16 = "\xFF\xFE";
    for (char c : text) {
        utf16 += c;
        utf16 += '\0';
    }
    std::ofstream(m_registry.file(), std::ios::binary | std::ios::trunc) << utf16;
    SANE_Handle h = openSim();
    ASSERT_EQ(setText(h, "source", "ADF Front"), SANE_STATUS_GOOD);
    EXPECT_EQ(m_sane.start(h), SANE_STATUS_NO_DOCS);
    m_sane.close(h);
}

TEST_F(SaneBackendTest, ButtonPressIsReadOnceThroughTheScanOption) {
    SANE_Handle h = openSim();
    const SANE_Int scan = optionIndex(h, "scan");
    ASSERT_GT(scan, 0);
    SANE_Word pressed = SANE_TRUE;
    ASSERT_EQ(m_sane.control(h, scan, SANE_ACTION_GET_VALUE, &pressed, nullptr), SANE_STATUS_GOOD);
    EXPECT_EQ(pressed, SANE_FALSE);
    const uint8_t event[] = {0x04, 0x00, 0x00, 0x01};
    ASSERT_TRUE(m_sim->PushEvent(event, sizeof event));
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (pressed != SANE_TRUE && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        m_sane.control(h, scan, SANE_ACTION_GET_VALUE, &pressed, nullptr);
    }
    EXPECT_EQ(pressed, SANE_TRUE);
    m_sane.control(h, scan, SANE_ACTION_GET_VALUE, &pressed, nullptr);
    EXPECT_EQ(pressed, SANE_FALSE);
    m_sane.close(h);
}

// What a device list says of one name.
const SANE_Device* listed(const SANE_Device** devices, const std::string& name) {
    for (size_t i = 0; devices && devices[i]; ++i) {
        if (devices[i]->name == name)
            return devices[i];
    }
    return nullptr;
}

TEST_F(SaneBackendTest, KvarnConfDevicePathsThatDoNotExistAreNotListed) {
    m_sane.exit();
    const std::string present = m_config.file("scanner0");
    std::ofstream(present) << "";
    const std::string missing = m_config.file("scanner1");
    std::ofstream(m_config.file("kvarn.conf")) << "simulator on\n"
                                               << present << "\n"
                                               << missing << "\n";
    ASSERT_EQ(m_sane.init(nullptr, nullptr), SANE_STATUS_GOOD);
    const SANE_Device** devices = nullptr;
    ASSERT_EQ(m_sane.getDevices(&devices, SANE_FALSE), SANE_STATUS_GOOD);
    EXPECT_NE(listed(devices, present), nullptr);
    EXPECT_EQ(listed(devices, missing), nullptr);
    ASSERT_NE(listed(devices, "sim-flatbed"), nullptr);
    EXPECT_STREQ(listed(devices, "sim-flatbed")->type, "flatbed scanner");
}

// kvarn.conf is read only as a regular file of bounded size: a FIFO would block sane_init (and
// scanimage -L) for ever, a link to /dev/zero would grow without end. Each reads as no file.
TEST_F(SaneBackendTest, KvarnConfThatIsNoBoundedRegularFileIsIgnored) {
    m_sane.exit();
    const std::string conf = m_config.file("kvarn.conf");
    for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(kind);
        std::filesystem::remove(conf);
        if (kind == 0)
            ASSERT_EQ(::mkfifo(conf.c_str(), 0600), 0);
        else if (kind == 1)
            std::filesystem::create_symlink("/dev/zero", conf);
        else
            std::ofstream(conf) << "simulator off\n" << std::string(2 << 20, '#') << "\n";
        auto listing = std::async(std::launch::async, [&] {
            const SANE_Device** devices = nullptr;
            if (m_sane.init(nullptr, nullptr) != SANE_STATUS_GOOD ||
                m_sane.getDevices(&devices, SANE_FALSE) != SANE_STATUS_GOOD)
                return std::string();
            return std::string(devices[0] ? devices[0]->name : "");
        });
        if (listing.wait_for(std::chrono::seconds(10)) != std::future_status::ready && kind == 0) {
            // Let a blocked open of the FIFO go, so that the test ends.
            const int fd = ::open(conf.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
        }
        ASSERT_EQ(listing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(listing.get(), "sim");  // the defaults: the simulator listed
        m_sane.exit();
    }
    std::filesystem::remove(conf);
    ASSERT_EQ(m_sane.init(nullptr, nullptr), SANE_STATUS_GOOD);
}

// A string value that fills the option's whole size without a NUL is read no further than the
// size (under AddressSanitizer a read past it fails the test).
TEST_F(SaneBackendTest, StringValueWithoutNulIsReadAtMostToTheOptionsSize) {
    SANE_Handle h = openSim();
    for (const char* name : {"mode", "source"}) {
        SCOPED_TRACE(name);
        const SANE_Int option = optionIndex(h, name);
        const SANE_Option_Descriptor* d = m_sane.descriptor(h, option);
        ASSERT_EQ(d->type, SANE_TYPE_STRING);
        const size_t size = static_cast<size_t>(d->size);
        std::unique_ptr<char[]> value = std::make_unique<char[]>(size);
        std::memset(value.get(), 'C', size);
        EXPECT_EQ(m_sane.control(h, option, SANE_ACTION_SET_VALUE, value.get(), nullptr),
                  SANE_STATUS_INVAL);
        // The longest value fits with its NUL; the same value without a NUL is cut at the size.
        const std::string longest = d->constraint.string_list[0];
        std::memset(value.get(), 0, size);
        std::memcpy(value.get(), longest.data(), longest.size());
        EXPECT_EQ(m_sane.control(h, option, SANE_ACTION_SET_VALUE, value.get(), nullptr),
                  SANE_STATUS_GOOD);
    }
    m_sane.close(h);
}

// Custom gamma: a gamma vector for gray and colour, inactive (with its switch) in lineart. An
// inverting vector inverts the page.
TEST_F(SaneBackendTest, CustomGammaVectorIsUsedAndInactiveInLineart) {
    SANE_Handle h = openSim();
    const SANE_Int custom = optionIndex(h, "custom-gamma");
    // SANE's name of the gamma vector option (SANE_NAME_GAMMA_VECTOR).
    const SANE_Int vector = optionIndex(h, "gamma-table");
    ASSERT_GT(custom, 0);
    ASSERT_GT(vector, 0);
    const SANE_Option_Descriptor* d = m_sane.descriptor(h, vector);
    ASSERT_EQ(d->type, SANE_TYPE_INT);
    ASSERT_EQ(d->size, static_cast<SANE_Int>(256 * sizeof(SANE_Word)));
    EXPECT_TRUE(d->cap & SANE_CAP_INACTIVE);  // until custom-gamma is on
    ASSERT_EQ(setText(h, "mode", "Gray"), SANE_STATUS_GOOD);
    ASSERT_EQ(setWord(h, "resolution", 100), SANE_STATUS_GOOD);
    ASSERT_EQ(setWord(h, "br-x", SANE_FIX(50.0)), SANE_STATUS_GOOD);
    ASSERT_EQ(setWord(h, "br-y", SANE_FIX(50.0)), SANE_STATUS_GOOD);
    const auto page = [&] {
        SANE_Parameters p{};
        EXPECT_EQ(m_sane.start(h), SANE_STATUS_GOOD);
        EXPECT_EQ(m_sane.parameters(h, &p), SANE_STATUS_GOOD);
        std::vector<SANE_Byte> bytes(size_t(p.bytes_per_line) * size_t(p.lines));
        size_t at = 0;
        SANE_Int n = 0;
        while (at < bytes.size() &&
               m_sane.read(h, bytes.data() + at, static_cast<SANE_Int>(bytes.size() - at), &n) ==
                   SANE_STATUS_GOOD)
            at += static_cast<size_t>(n);
        EXPECT_EQ(at, bytes.size());
        m_sane.cancel(h);
        return bytes;
    };
    const std::vector<SANE_Byte> linear = page();
    ASSERT_EQ(setWord(h, "custom-gamma", SANE_TRUE), SANE_STATUS_GOOD);
    EXPECT_FALSE(m_sane.descriptor(h, vector)->cap & SANE_CAP_INACTIVE);
    std::vector<SANE_Word> invert(256);
    for (int i = 0; i < 256; ++i)
        invert[static_cast<size_t>(i)] = 255 - i;
    ASSERT_EQ(m_sane.control(h, vector, SANE_ACTION_SET_VALUE, invert.data(), nullptr),
              SANE_STATUS_GOOD);
    const std::vector<SANE_Byte> inverted = page();
    ASSERT_EQ(inverted.size(), linear.size());
    size_t matching = 0;
    int worst = 0;
    for (size_t i = 0; i < linear.size(); ++i) {
        const int off = std::abs(int{inverted[i]} - (255 - int{linear[i]}));
        matching += off <= 1;
        worst = std::max(worst, off);
    }
    // Each page of the simulator carries its own number: the rest matches.
    EXPECT_GT(matching, linear.size() * 9 / 10) << "worst " << worst;

    ASSERT_EQ(setText(h, "mode", "Lineart"), SANE_STATUS_GOOD);
    EXPECT_TRUE(m_sane.descriptor(h, custom)->cap & SANE_CAP_INACTIVE);
    EXPECT_TRUE(m_sane.descriptor(h, vector)->cap & SANE_CAP_INACTIVE);
    m_sane.close(h);
}

// Non-blocking reads: GOOD with 0 bytes while nothing is buffered, and a descriptor that select
// and poll see readable once data is.
TEST_F(SaneBackendTest, NonBlockingReadsAndTheSelectDescriptor) {
    m_registry.setDword(kStubKey, "SimReadDelay", 50);
    SANE_Handle h = openSim();
    ASSERT_EQ(setText(h, "mode", "Gray"), SANE_STATUS_GOOD);
    ASSERT_EQ(setWord(h, "resolution", 100), SANE_STATUS_GOOD);
    SANE_Int fd = -1;
    EXPECT_EQ(m_sane.selectFd(h, &fd), SANE_STATUS_INVAL);  // no scan yet
    EXPECT_EQ(m_sane.setIoMode(h, SANE_TRUE), SANE_STATUS_INVAL);
    ASSERT_EQ(m_sane.start(h), SANE_STATUS_GOOD);
    ASSERT_EQ(m_sane.setIoMode(h, SANE_TRUE), SANE_STATUS_GOOD);
    ASSERT_EQ(m_sane.selectFd(h, &fd), SANE_STATUS_GOOD);
    ASSERT_GE(fd, 0);
    SANE_Parameters p{};
    ASSERT_EQ(m_sane.parameters(h, &p), SANE_STATUS_GOOD);
    const size_t total = size_t(p.bytes_per_line) * size_t(p.lines);
    std::vector<SANE_Byte> buffer(65536);
    size_t got = 0;
    int empty = 0;
    SANE_Status status = SANE_STATUS_GOOD;
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (status == SANE_STATUS_GOOD && Clock::now() < until) {
        SANE_Int n = -1;
        status = m_sane.read(h, buffer.data(), static_cast<SANE_Int>(buffer.size()), &n);
        if (status != SANE_STATUS_GOOD)
            break;
        got += static_cast<size_t>(n);
        if (n == 0) {
            ++empty;
            pollfd readable{fd, POLLIN, 0};
            EXPECT_GE(::poll(&readable, 1, 5000), 0);
        }
    }
    EXPECT_EQ(status, SANE_STATUS_EOF);
    EXPECT_EQ(got, total);
    EXPECT_GT(empty, 0);  // the slow device left the buffer empty now and then
    m_sane.cancel(h);
    ASSERT_EQ(m_sane.setIoMode(h, SANE_FALSE), SANE_STATUS_INVAL);  // after the scan
    m_sane.close(h);
}

// A second start while a page is read is busy and leaves the page whole; the feeder loses no
// sheet.
TEST_F(SaneBackendTest, SecondStartWhileReadingIsBusyAndLosesNoSheet) {
    m_registry.setDword(kStubKey, "SimFeederPages", 4);
    SANE_Handle h = openSim();
    ASSERT_EQ(setText(h, "source", "ADF Front"), SANE_STATUS_GOOD);
    ASSERT_EQ(setText(h, "mode", "Gray"), SANE_STATUS_GOOD);
    ASSERT_EQ(setWord(h, "resolution", 50), SANE_STATUS_GOOD);
    int pages = 0;
    for (; pages < 10; ++pages) {
        const SANE_Status started = m_sane.start(h);
        if (started == SANE_STATUS_NO_DOCS)
            break;
        ASSERT_EQ(started, SANE_STATUS_GOOD);
        SANE_Parameters p{};
        ASSERT_EQ(m_sane.parameters(h, &p), SANE_STATUS_GOOD);
        std::vector<SANE_Byte> buffer(static_cast<size_t>(p.bytes_per_line));
        SANE_Int n = 0;
        ASSERT_EQ(m_sane.read(h, buffer.data(), p.bytes_per_line, &n), SANE_STATUS_GOOD);
        EXPECT_EQ(m_sane.start(h), SANE_STATUS_DEVICE_BUSY);
        SANE_Status last = SANE_STATUS_GOOD;
        EXPECT_EQ(size_t(n) + readPage(h, last), size_t(p.bytes_per_line) * size_t(p.lines));
        EXPECT_EQ(last, SANE_STATUS_EOF);
    }
    EXPECT_EQ(pages, 4);
    m_sane.cancel(h);
    m_sane.close(h);
}

// Preview scans at 75 dpi whatever the resolution, within the scanner's range.
TEST_F(SaneBackendTest, PreviewScansAtPreviewResolution) {
    SANE_Handle h = openSim("sim-flatbed");
    ASSERT_EQ(setWord(h, "resolution", 300), SANE_STATUS_GOOD);
    ASSERT_EQ(setWord(h, "preview", SANE_TRUE), SANE_STATUS_GOOD);
    SANE_Parameters p{};
    ASSERT_EQ(m_sane.parameters(h, &p), SANE_STATUS_GOOD);
    EXPECT_EQ(p.pixels_per_line, 637);  // 8.5 in at 75 dpi
    ASSERT_EQ(setWord(h, "preview", SANE_FALSE), SANE_STATUS_GOOD);
    ASSERT_EQ(m_sane.parameters(h, &p), SANE_STATUS_GOOD);
    EXPECT_EQ(p.pixels_per_line, 2550);
    m_sane.close(h);
}

// Threads opening and closing handles while others list the devices and read options: every
// entry point holds the backend's lock (ThreadSanitizer sees any that does not).
TEST_F(SaneBackendTest, ConcurrentOpenCloseListAndOptions) {
    SANE_Handle mine = openSim();
    const SANE_Int mode = optionIndex(mine, "mode");
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                SANE_Handle h = nullptr;
                if (m_sane.open("sim", &h) != SANE_STATUS_GOOD) {
                    failed = true;
                    continue;
                }
                char value[64] = {};
                m_sane.control(h, mode, SANE_ACTION_GET_VALUE, value, nullptr);
                m_sane.close(h);
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
            const SANE_Device** devices = nullptr;
            if (m_sane.getDevices(&devices, SANE_FALSE) != SANE_STATUS_GOOD || !devices[0])
                failed = true;
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            char value[64] = {};
            if (m_sane.control(mine, mode, SANE_ACTION_GET_VALUE, value, nullptr) !=
                SANE_STATUS_GOOD)
                failed = true;
            m_sane.descriptor(mine, mode);
        }
    });
    for (std::thread& t : threads)
        t.join();
    EXPECT_FALSE(failed.load());
    m_sane.close(mine);
}

// Each handle's work files go to a folder of its own (0700) in $TMPDIR, gone at close; the
// backend's registry copy goes at exit.
TEST_F(SaneBackendTest, DuplexWorkFilesStayInTheHandlesOwnFolder) {
    TempDir tmp;
    ScopedEnv env("TMPDIR", tmp.str());
    SANE_Handle h = openSim();
    ASSERT_EQ(setText(h, "source", "ADF Duplex"), SANE_STATUS_GOOD);
    ASSERT_EQ(setText(h, "mode", "Gray"), SANE_STATUS_GOOD);
    ASSERT_EQ(setWord(h, "resolution", 50), SANE_STATUS_GOOD);
    std::vector<std::filesystem::path> seen;
    for (int side = 0; side < 2; ++side) {
        ASSERT_EQ(m_sane.start(h), SANE_STATUS_GOOD);
        SANE_Status last = SANE_STATUS_GOOD;
        readPage(h, last);
        EXPECT_EQ(last, SANE_STATUS_EOF);
        for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
            EXPECT_TRUE(entry.is_directory()) << entry.path();
            struct stat st {};
            ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u) << entry.path();
            seen.push_back(entry.path());
        }
    }
    EXPECT_FALSE(seen.empty());
    m_sane.cancel(h);
    m_sane.close(h);
    m_sane.exit();
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
    ASSERT_EQ(m_sane.init(nullptr, nullptr), SANE_STATUS_GOOD);
}

// A handle that is not open (null, closed, or any after sane_exit) is refused by every entry point
// that takes one, with the length and descriptor outputs cleared; so are null output pointers on
// an open handle. Nothing of it disturbs the next scan.
TEST_F(SaneBackendTest, HandlesThatAreNotOpenAndNullOutputsAreRefused) {
    SANE_Handle h = openSim();
    SANE_Handle closed = openSim();
    m_sane.close(closed);
    const auto refused = [&](SANE_Handle handle) {
        SANE_Word word = 0;
        EXPECT_EQ(m_sane.descriptor(handle, 0), nullptr);
        EXPECT_EQ(m_sane.control(handle, 0, SANE_ACTION_GET_VALUE, &word, nullptr),
                  SANE_STATUS_INVAL);
        SANE_Parameters p{};
        EXPECT_EQ(m_sane.parameters(handle, &p), SANE_STATUS_INVAL);
        EXPECT_EQ(m_sane.start(handle), SANE_STATUS_INVAL);
        SANE_Byte byte = 0;
        SANE_Int n = 7;
        EXPECT_EQ(m_sane.read(handle, &byte, 1, &n), SANE_STATUS_INVAL);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(m_sane.read(handle, &byte, 1, nullptr), SANE_STATUS_INVAL);
        EXPECT_EQ(m_sane.setIoMode(handle, SANE_TRUE), SANE_STATUS_INVAL);
        SANE_Int fd = 7;
        EXPECT_EQ(m_sane.selectFd(handle, &fd), SANE_STATUS_INVAL);
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(m_sane.selectFd(handle, nullptr), SANE_STATUS_INVAL);
        m_sane.close(handle);  // ignored
    };
    m_sane.cancel(nullptr);  // ignored too
    {
        SCOPED_TRACE("null");
        refused(nullptr);
    }
    {
        SCOPED_TRACE("closed");
        refused(closed);
    }
    // Null outputs on the open handle, before and during a page.
    ASSERT_NO_FATAL_FAILURE(smallPages(h));
    for (bool started : {false, true}) {
        SCOPED_TRACE(started ? "during a page" : "before a page");
        if (started) {
            ASSERT_EQ(m_sane.start(h), SANE_STATUS_GOOD);
        }
        EXPECT_EQ(m_sane.parameters(h, nullptr), SANE_STATUS_INVAL);
        EXPECT_EQ(m_sane.selectFd(h, nullptr), SANE_STATUS_INVAL);
        SANE_Int n = 7;
        EXPECT_EQ(m_sane.read(h, nullptr, 1, &n), SANE_STATUS_INVAL);
        EXPECT_EQ(n, 0);
        SANE_Byte byte = 0;
        EXPECT_EQ(m_sane.read(h, &byte, -1, &n), SANE_STATUS_INVAL);
    }
    EXPECT_EQ(m_sane.getDevices(nullptr, SANE_FALSE), SANE_STATUS_INVAL);
    EXPECT_EQ(m_sane.open("sim", nullptr), SANE_STATUS_INVAL);
    m_sane.cancel(h);
    EXPECT_TRUE(scansWholePage(h));

    // After sane_exit every handle is gone, and the calls that need a backend are refused.
    m_sane.exit();
    {
        SCOPED_TRACE("after exit");
        refused(h);
        const SANE_Device** devices = nullptr;
        EXPECT_EQ(m_sane.getDevices(&devices, SANE_FALSE), SANE_STATUS_INVAL);
        SANE_Handle none = reinterpret_cast<SANE_Handle>(1);
        EXPECT_EQ(m_sane.open("sim", &none), SANE_STATUS_INVAL);
    }
    ASSERT_EQ(m_sane.init(nullptr, nullptr), SANE_STATUS_GOOD);
    h = openSim();
    ASSERT_NO_FATAL_FAILURE(smallPages(h));
    EXPECT_TRUE(scansWholePage(h));
    m_sane.close(h);
}

// A front end that calls the backend's sane_strstatus directly (not through SANE's dll backend,
// which has its own) gets one English text for each status, and one for codes SANE has not.
TEST_F(SaneBackendTest, StatusTextsNameEachStatus) {
    ASSERT_NE(m_sane.strstatus, nullptr);
    struct Case {
        SANE_Status status;
        const char* text;
    };
    const Case cases[] = {
        {SANE_STATUS_GOOD, "Success"},
        {SANE_STATUS_UNSUPPORTED, "Operation not supported"},
        {SANE_STATUS_CANCELLED, "Operation was cancelled"},
        {SANE_STATUS_DEVICE_BUSY, "Device busy"},
        {SANE_STATUS_INVAL, "Invalid argument"},
        {SANE_STATUS_EOF, "End of file reached"},
        {SANE_STATUS_JAMMED, "Document feeder jammed"},
        {SANE_STATUS_NO_DOCS, "Document feeder out of documents"},
        {SANE_STATUS_COVER_OPEN, "Scanner cover is open"},
        {SANE_STATUS_IO_ERROR, "Error during device I/O"},
        {SANE_STATUS_NO_MEM, "Out of memory"},
        {SANE_STATUS_ACCESS_DENIED, "Access to resource has been denied"},
        {static_cast<SANE_Status>(15), "Unknown SANE status code"},  // a code SANE has not
    };
    for (const Case& c : cases)
        EXPECT_STREQ(m_sane.strstatus(c.status), c.text);
}

// With nothing listed (simulator off, no device file), the empty name has no first device; the
// list is the same whether the front end asks for local devices only or not.
TEST_F(SaneBackendTest, EmptyNameWithNothingListedIsRefused) {
    m_sane.exit();
    std::ofstream(m_config.file("kvarn.conf")) << "simulator off\n";
    ASSERT_EQ(m_sane.init(nullptr, nullptr), SANE_STATUS_GOOD);
    for (SANE_Bool localOnly : {SANE_FALSE, SANE_TRUE}) {
        SCOPED_TRACE(localOnly);
        const SANE_Device** devices = nullptr;
        ASSERT_EQ(m_sane.getDevices(&devices, localOnly), SANE_STATUS_GOOD);
        ASSERT_NE(devices, nullptr);
        EXPECT_EQ(devices[0], nullptr);
    }
    SANE_Handle h = reinterpret_cast<SANE_Handle>(1);
    EXPECT_EQ(m_sane.open("", &h), SANE_STATUS_INVAL);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(m_sane.open(nullptr, &h), SANE_STATUS_INVAL);
    // A name still opens.
    h = openSim("sim-flatbed");
    m_sane.close(h);
}

// Values a front end sends outside an option's range are brought into it (SANE_INFO_INEXACT),
// word by word for the gamma vector; reading them back gives what is used.
TEST_F(SaneBackendTest, ThresholdAndGammaValuesOutOfRangeAreBroughtIntoIt) {
    SANE_Handle h = openSim();
    ASSERT_EQ(setText(h, "mode", "Lineart"), SANE_STATUS_GOOD);
    const SANE_Int threshold = optionIndex(h, "threshold");
    struct Case {
        SANE_Word sent, stored;
        bool inexact;
    };
    for (const Case& c : {Case{300, 255, true}, Case{-4, 0, true}, Case{77, 77, false}}) {
        SCOPED_TRACE(c.sent);
        SANE_Word value = c.sent;
        SANE_Int info = 0;
        ASSERT_EQ(m_sane.control(h, threshold, SANE_ACTION_SET_VALUE, &value, &info),
                  SANE_STATUS_GOOD);
        EXPECT_EQ((info & SANE_INFO_INEXACT) != 0, c.inexact);
        EXPECT_TRUE(info & SANE_INFO_RELOAD_PARAMS);
        EXPECT_EQ(value, c.stored);  // the value given back is the one set
        SANE_Word got = -1;
        ASSERT_EQ(m_sane.control(h, threshold, SANE_ACTION_GET_VALUE, &got, nullptr),
                  SANE_STATUS_GOOD);
        EXPECT_EQ(got, c.stored);
    }

    ASSERT_EQ(setText(h, "mode", "Gray"), SANE_STATUS_GOOD);
    ASSERT_EQ(setWord(h, "custom-gamma", SANE_TRUE), SANE_STATUS_GOOD);
    const SANE_Int vector = optionIndex(h, "gamma-table");
    std::vector<SANE_Word> sent(256);
    for (int i = 0; i < 256; ++i)
        sent[size_t(i)] = i;
    for (const auto& [at, value, stored] : {std::tuple{0, -5, 0}, std::tuple{255, 300, 255}}) {
        SCOPED_TRACE(at);
        std::vector<SANE_Word> values = sent;
        values[size_t(at)] = value;
        SANE_Int info = 0;
        ASSERT_EQ(m_sane.control(h, vector, SANE_ACTION_SET_VALUE, values.data(), &info),
                  SANE_STATUS_GOOD);
        EXPECT_TRUE(info & SANE_INFO_INEXACT);
        std::vector<SANE_Word> got(256, -1);
        ASSERT_EQ(m_sane.control(h, vector, SANE_ACTION_GET_VALUE, got.data(), nullptr),
                  SANE_STATUS_GOOD);
        std::vector<SANE_Word> expected = sent;
        expected[size_t(at)] = stored;
        EXPECT_EQ(got, expected);
    }
    SANE_Int info = SANE_INFO_INEXACT;
    ASSERT_EQ(m_sane.control(h, vector, SANE_ACTION_SET_VALUE, sent.data(), &info),
              SANE_STATUS_GOOD);
    EXPECT_EQ(info & SANE_INFO_INEXACT, 0);
    m_sane.close(h);
}

// Requests SANE forbids: no buffer, an inactive option, a group, an index out of range, an
// automatic value. Each is SANE_STATUS_INVAL and changes nothing.
TEST_F(SaneBackendTest, OptionRequestsWithoutAValueOrForAnInactiveOptionAreRefused) {
    SANE_Handle h = openSim();
    const SANE_Int mode = optionIndex(h, "mode");
    const SANE_Int threshold = optionIndex(h, "threshold");
    const SANE_Int resolution = optionIndex(h, "resolution");
    SANE_Word count = 0;
    ASSERT_EQ(m_sane.control(h, 0, SANE_ACTION_GET_VALUE, &count, nullptr), SANE_STATUS_GOOD);
    SANE_Word word = 0;
    struct Case {
        const char* what;
        SANE_Int option;
        SANE_Action action;
        void* value;
    };
    const Case cases[] = {
        {"get without a buffer", mode, SANE_ACTION_GET_VALUE, nullptr},
        {"set without a buffer", resolution, SANE_ACTION_SET_VALUE, nullptr},
        {"get of an inactive option", threshold, SANE_ACTION_GET_VALUE, &word},
        {"get of a group", 1, SANE_ACTION_GET_VALUE, &word},
        {"get below the first option", -1, SANE_ACTION_GET_VALUE, &word},
        {"get past the last option", count, SANE_ACTION_GET_VALUE, &word},
        {"automatic value", resolution, SANE_ACTION_SET_AUTO, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SANE_Int info = -1;
        EXPECT_EQ(m_sane.control(h, c.option, c.action, c.value, &info), SANE_STATUS_INVAL);
        EXPECT_EQ(info, 0);
    }
    EXPECT_EQ(m_sane.descriptor(h, -1), nullptr);
    EXPECT_EQ(m_sane.descriptor(h, count), nullptr);
    SANE_Word dpi = 0;
    ASSERT_EQ(m_sane.control(h, resolution, SANE_ACTION_GET_VALUE, &dpi, nullptr),
              SANE_STATUS_GOOD);
    EXPECT_EQ(dpi, 150);
    m_sane.close(h);
}

// A JPEG level chosen for colour goes back to "None" in lineart, which has none, and stays there.
TEST_F(SaneBackendTest, CompressionFallsBackToNoneInAModeWithoutJpeg) {
    SANE_Handle h = openSim();
    const SANE_Int compression = optionIndex(h, "compression");
    ASSERT_GT(compression, 0);
    const auto value = [&] {
        char text[64] = {};
        EXPECT_EQ(m_sane.control(h, compression, SANE_ACTION_GET_VALUE, text, nullptr),
                  SANE_STATUS_GOOD);
        return std::string(text);
    };
    ASSERT_EQ(setText(h, "compression", "JPEG High"), SANE_STATUS_GOOD);
    EXPECT_EQ(value(), "JPEG High");
    ASSERT_EQ(setText(h, "mode", "Lineart"), SANE_STATUS_GOOD);
    const SANE_Option_Descriptor* d = m_sane.descriptor(h, compression);
    EXPECT_TRUE(d->cap & SANE_CAP_INACTIVE);
    EXPECT_STREQ(d->constraint.string_list[0], "None");
    EXPECT_EQ(d->constraint.string_list[1], nullptr);
    ASSERT_EQ(setText(h, "mode", "Gray"), SANE_STATUS_GOOD);
    EXPECT_FALSE(m_sane.descriptor(h, compression)->cap & SANE_CAP_INACTIVE);
    EXPECT_EQ(value(), "None");
    m_sane.close(h);
}

// The MODE SENSE answer rewritten on its way to the library, as a scanner with odd firmware
// would give it.
class ModeSenseRewrite {
  public:
    using Edit = void (*)(uint8_t* data);
    ModeSenseRewrite(const SimModule& sim, Edit edit)
        : m_set(sim.entry<PFN_KvarnSim_SetReplyHook>("KvarnSim_SetReplyHook")), m_edit(edit) {
        m_installed = m_set && m_set(&ModeSenseRewrite::hook, this);
    }
    ~ModeSenseRewrite() {
        if (m_installed)
            m_set(nullptr, nullptr);
    }
    ModeSenseRewrite(const ModeSenseRewrite&) = delete;
    ModeSenseRewrite& operator=(const ModeSenseRewrite&) = delete;
    bool installed() const { return m_installed; }

  private:
    static constexpr uint32_t kModeSenseOpcode = 0x43;
    static constexpr uint32_t kStandardLength = 77;
    static void hook(void* context, KvarnSimReply* reply) {
        if (reply->opcode == kModeSenseOpcode && reply->phase == KVARN_SIM_PHASE_DATA &&
            !reply->dataOut && reply->size >= kStandardLength)
            static_cast<ModeSenseRewrite*>(context)->m_edit(reply->bytes);
    }

    PFN_KvarnSim_SetReplyHook m_set = nullptr;
    Edit m_edit;
    bool m_installed = false;
};

// A capability block without platen or feeder sizes and with no usable maximum resolution (0, or
// beyond the request's 16 bits): the options still make sense (one source, the resolution up to
// what a request can carry), and a start is refused for its empty area.
TEST_F(SaneBackendTest, CapabilitiesWithoutSizesOrResolutionLimitGiveUsableOptions) {
    struct Case {
        const char* what;
        ModeSenseRewrite::Edit edit;
    };
    const Case cases[] = {
        {"maximum 0",
         [](uint8_t* d) {
             d[14] &= 0xFC;               // no feeder
             std::memset(d + 17, 0, 16);  // no platen or feeder size
             std::memset(d + 39, 0, 4);   // maximum resolution 0
         }},
        {"maximum 65535",
         [](uint8_t* d) {
             d[14] &= 0xFC;
             std::memset(d + 17, 0, 16);
             std::memset(d + 39, 0xFF, 4);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModeSenseRewrite rewrite(m_sim, c.edit);
        ASSERT_TRUE(rewrite.installed());
        SANE_Handle h = openSim();
        ASSERT_NE(h, nullptr);
        const SANE_Option_Descriptor* source = m_sane.descriptor(h, optionIndex(h, "source"));
        ASSERT_EQ(source->constraint_type, SANE_CONSTRAINT_STRING_LIST);
        EXPECT_STREQ(source->constraint.string_list[0], "Flatbed");
        EXPECT_EQ(source->constraint.string_list[1], nullptr);
        const SANE_Option_Descriptor* resolution =
            m_sane.descriptor(h, optionIndex(h, "resolution"));
        EXPECT_EQ(resolution->constraint.range->max, 32767);
        EXPECT_EQ(setWord(h, "resolution", 40000), SANE_STATUS_GOOD);
        EXPECT_EQ(m_sane.start(h), SANE_STATUS_INVAL);
        EXPECT_FALSE(reserved());
        m_sane.close(h);
    }
}

// A page that fails part way: the read that meets the failure ends it with the device's status,
// the scanner is released, and the next page scans whole.
TEST_F(SaneBackendTest, PageThatFailsPartWayEndsTheReadAndTheNextPageScans) {
    constexpr uint32_t kReadOpcode = 0x49;
    constexpr uint32_t kReadsBeforeTheFault = 3;
    struct Case {
        const char* what;
        KvarnSimFault fault;
        SANE_Status expected;
    };
    Case cases[] = {
        {"jam", checkCondition(kReadOpcode, {{0, 0x70}, {2, 3}, {7, 10}, {12, 0x80}, {13, 1}}),
         SANE_STATUS_JAMMED},
        {"transfer failure", transferFault(KVARN_SIM_FAULT_FAIL, kReadOpcode, KVARN_SIM_PHASE_DATA),
         SANE_STATUS_IO_ERROR},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        SANE_Handle h = openSim();
        ASSERT_EQ(setText(h, "mode", "Gray"), SANE_STATUS_GOOD);
        c.fault.skip = kReadsBeforeTheFault;
        ASSERT_TRUE(m_sim->AddFault(&c.fault));
        ASSERT_EQ(m_sane.start(h), SANE_STATUS_GOOD);
        SANE_Parameters p{};
        ASSERT_EQ(m_sane.parameters(h, &p), SANE_STATUS_GOOD);
        SANE_Status last = SANE_STATUS_GOOD;
        const size_t got = readPage(h, last);
        EXPECT_EQ(last, c.expected) << m_sane.strstatus(last);
        EXPECT_LT(got, size_t(p.bytes_per_line) * size_t(p.lines));
        EXPECT_FALSE(reserved());
        SANE_Byte byte = 0;
        SANE_Int n = 1;
        EXPECT_EQ(m_sane.read(h, &byte, 1, &n), SANE_STATUS_INVAL);  // no page now
        EXPECT_EQ(n, 0);
        m_sim->ClearFaults();
        ASSERT_NO_FATAL_FAILURE(smallPages(h));
        EXPECT_TRUE(scansWholePage(h));
        m_sane.close(h);
    }
}

// A source chosen between two pages of one reservation: the flatbed's reservation ends, the
// feeder is reserved, and the page is the feeder's. The handle holds the scanner throughout, and
// its cancel releases it.
TEST_F(SaneBackendTest, SourceChangedBetweenPagesReservesTheNewSource) {
    constexpr uint32_t kReserve = 0x40, kRelease = 0x4A;
    SANE_Handle h = openSim();
    ASSERT_NO_FATAL_FAILURE(smallPages(h));
    ASSERT_EQ(setText(h, "source", "Flatbed"), SANE_STATUS_GOOD);
    ASSERT_TRUE(scansWholePage(h));
    SANE_Parameters flatbed{};
    ASSERT_EQ(m_sane.parameters(h, &flatbed), SANE_STATUS_GOOD);
    EXPECT_TRUE(reserved());
    m_sim->ClearRecord();
    ASSERT_EQ(setText(h, "source", "ADF Front"), SANE_STATUS_GOOD);
    ASSERT_TRUE(scansWholePage(h));
    SANE_Parameters feeder{};
    ASSERT_EQ(m_sane.parameters(h, &feeder), SANE_STATUS_GOOD);
    const std::vector<uint32_t> opcodes = m_sim.opcodes();
    const auto release = std::find(opcodes.begin(), opcodes.end(), kRelease);
    ASSERT_NE(release, opcodes.end());
    EXPECT_NE(std::find(release, opcodes.end(), kReserve), opcodes.end());
    EXPECT_NE(feeder.lines, flatbed.lines);
    // The handle still holds the scanner: another handle's start waits until it lets go.
    SANE_Handle other = openSim();
    EXPECT_EQ(m_sane.start(other), SANE_STATUS_DEVICE_BUSY);
    m_sane.cancel(h);
    EXPECT_FALSE(reserved());
    EXPECT_EQ(m_sane.start(other), SANE_STATUS_GOOD);
    m_sane.close(other);
    m_sane.close(h);
}

// An area without width or without height is refused at the start, and reserves nothing.
TEST_F(SaneBackendTest, AreaWithoutWidthOrHeightIsRefusedAtTheStart) {
    SANE_Handle h = openSim("sim-flatbed");
    ASSERT_NO_FATAL_FAILURE(smallPages(h));
    struct Case {
        const char* what;
        SANE_Fixed tlx, tly, brx, bry;
    };
    const Case cases[] = {
        {"no width", SANE_FIX(20.0), SANE_FIX(0.0), SANE_FIX(20.0), SANE_FIX(50.0)},
        {"no height", SANE_FIX(0.0), SANE_FIX(30.0), SANE_FIX(50.0), SANE_FIX(30.0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(setWord(h, "tl-x", c.tlx), SANE_STATUS_GOOD);
        ASSERT_EQ(setWord(h, "tl-y", c.tly), SANE_STATUS_GOOD);
        ASSERT_EQ(setWord(h, "br-x", c.brx), SANE_STATUS_GOOD);
        ASSERT_EQ(setWord(h, "br-y", c.bry), SANE_STATUS_GOOD);
        SANE_Parameters p{};
        ASSERT_EQ(m_sane.parameters(h, &p), SANE_STATUS_GOOD);
        EXPECT_EQ(size_t(p.pixels_per_line) * size_t(p.lines), 0u);
        EXPECT_EQ(m_sane.start(h), SANE_STATUS_INVAL);
        EXPECT_FALSE(reserved());
    }
    ASSERT_EQ(setWord(h, "br-x", SANE_FIX(50.0)), SANE_STATUS_GOOD);
    ASSERT_EQ(setWord(h, "br-y", SANE_FIX(50.0)), SANE_STATUS_GOOD);
    EXPECT_TRUE(scansWholePage(h));
    m_sane.close(h);
}

// The handle's work folder cannot be made ($TMPDIR is no folder): the start fails with an I/O
// error and reserves nothing; once it can, the page scans.
TEST_F(SaneBackendTest, WorkFolderThatCannotBeMadeFailsTheStartOnly) {
    SANE_Handle h = openSim();
    ASSERT_NO_FATAL_FAILURE(smallPages(h));
    {
        ScopedEnv env("TMPDIR", m_config.file("no-such-folder"));
        EXPECT_EQ(m_sane.start(h), SANE_STATUS_IO_ERROR);
        EXPECT_FALSE(reserved());
    }
    EXPECT_TRUE(scansWholePage(h));
    m_sane.close(h);
}

// A second thread's calls while one thread is inside a read of the same handle: a start is busy,
// and a read while the first read ends the scan on a cancel is cancelled. Reads after the page's
// end keep answering EOF.
TEST_F(SaneBackendTest, CallsWhileAnotherThreadReadsTheHandleAreTurnedAway) {
    m_registry.setDword(kStubKey, "SimReadDelay", 300);
    SANE_Handle h = openSim();
    ASSERT_EQ(setWord(h, "resolution", 300), SANE_STATUS_GOOD);
    ASSERT_EQ(m_sane.start(h), SANE_STATUS_GOOD);
    SANE_Status last = SANE_STATUS_GOOD;
    std::thread reader([&] { readPage(h, last); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(m_sane.start(h), SANE_STATUS_DEVICE_BUSY);
    m_sane.cancel(h);
    SANE_Byte byte = 0;
    SANE_Int n = 1;
    EXPECT_EQ(m_sane.read(h, &byte, 1, &n), SANE_STATUS_CANCELLED);
    EXPECT_EQ(n, 0);
    reader.join();
    EXPECT_EQ(last, SANE_STATUS_CANCELLED);
    EXPECT_FALSE(reserved());

    m_registry.setDword(kStubKey, "SimReadDelay", 0);
    ASSERT_NO_FATAL_FAILURE(smallPages(h));
    ASSERT_EQ(m_sane.start(h), SANE_STATUS_GOOD);
    SANE_Parameters during{};
    ASSERT_EQ(m_sane.parameters(h, &during), SANE_STATUS_GOOD);
    EXPECT_EQ(readPage(h, last), size_t(during.bytes_per_line) * size_t(during.lines));
    EXPECT_EQ(last, SANE_STATUS_EOF);
    SANE_Parameters after{};
    ASSERT_EQ(m_sane.parameters(h, &after), SANE_STATUS_GOOD);  // still the page's
    EXPECT_EQ(after.lines, during.lines);
    EXPECT_EQ(after.bytes_per_line, during.bytes_per_line);
    for (int again = 0; again < 2; ++again) {
        n = 1;
        EXPECT_EQ(m_sane.read(h, &byte, 1, &n), SANE_STATUS_EOF);
        EXPECT_EQ(n, 0);
    }
    m_sane.close(h);
}

// A cancel from another thread while sane_start still talks to the scanner: the start ends
// cancelled and releases the scanner; the next start scans.
TEST_F(SaneBackendTest, CancelDuringAStartEndsItCancelled) {
    struct Gate {
        std::atomic<bool> inScan{false};
        std::atomic<bool> cancelled{false};
    } gate;
    const auto setHook = m_sim.entry<PFN_KvarnSim_SetReplyHook>("KvarnSim_SetReplyHook");
    ASSERT_NE(setHook, nullptr);
    SANE_Handle h = openSim();
    ASSERT_NO_FATAL_FAILURE(smallPages(h));
    // The SCAN command's status waits until the cancel is in.
    ASSERT_TRUE(setHook(
        [](void* context, KvarnSimReply* reply) {
            auto* g = static_cast<Gate*>(context);
            if (reply->opcode != 0x48 || reply->phase != KVARN_SIM_PHASE_STATUS)
                return;
            g->inScan = true;
            const auto until = Clock::now() + std::chrono::seconds(10);
            while (!g->cancelled && Clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        &gate));
    std::thread canceller([&] {
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (!gate.inScan && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        m_sane.cancel(h);
        gate.cancelled = true;
    });
    EXPECT_EQ(m_sane.start(h), SANE_STATUS_CANCELLED);
    canceller.join();
    setHook(nullptr, nullptr);
    EXPECT_TRUE(gate.inScan.load());
    EXPECT_FALSE(reserved());
    EXPECT_TRUE(scansWholePage(h));
    m_sane.close(h);
}

// A handle opened while the process has no file descriptor left (the device is open already, so
// only the handle's own wake-up pipe is wanted): it opens, has no select descriptor, and scans
// with blocking and with non-blocking reads.
TEST_F(SaneBackendTest, HandleOpenedWithoutDescriptorsLeftScansWithoutASelectDescriptor) {
    SANE_Handle first = openSim();
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    // The lowest free descriptor and a few above it are all there is, and all are taken.
    const int lowestFree = ::dup(null);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree) + 4;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> fillers;
    for (int fd; fillers.size() < 64 && (fd = ::dup(null)) >= 0;)
        fillers.push_back(fd);
    SANE_Handle h = nullptr;
    const SANE_Status opened = m_sane.open("sim", &h);
    for (int fd : fillers)
        ::close(fd);
    ::close(null);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_EQ(opened, SANE_STATUS_GOOD);

    ASSERT_NO_FATAL_FAILURE(smallPages(h));
    EXPECT_TRUE(scansWholePage(h));
    ASSERT_EQ(m_sane.start(h), SANE_STATUS_GOOD);
    SANE_Int fd = 7;
    EXPECT_EQ(m_sane.selectFd(h, &fd), SANE_STATUS_INVAL);
    EXPECT_EQ(fd, -1);
    ASSERT_EQ(m_sane.setIoMode(h, SANE_TRUE), SANE_STATUS_GOOD);
    SANE_Parameters p{};
    ASSERT_EQ(m_sane.parameters(h, &p), SANE_STATUS_GOOD);
    std::vector<SANE_Byte> buffer(65536);
    size_t got = 0;
    SANE_Status status = SANE_STATUS_GOOD;
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (status == SANE_STATUS_GOOD && Clock::now() < until) {
        SANE_Int n = 0;
        status = m_sane.read(h, buffer.data(), static_cast<SANE_Int>(buffer.size()), &n);
        got += static_cast<size_t>(n);
        if (status == SANE_STATUS_GOOD && n == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(status, SANE_STATUS_EOF);
    EXPECT_EQ(got, size_t(p.bytes_per_line) * size_t(p.lines));
    m_sane.close(h);
    m_sane.close(first);
}

// SANE_CONFIG_DIR is a list of folders: kvarn.conf comes from the first that has one, empty
// entries are skipped, and a trailing ':' puts the system folder after them.
TEST_F(SaneBackendTest, KvarnConfComesFromTheFirstConfigFolderThatHasOne) {
    m_sane.exit();
    TempDir empty, configured;
    const std::string device = configured.file("scanner0");
    std::ofstream(device) << "";
    std::ofstream(configured.file("kvarn.conf")) << "simulator off\n" << device << "\n";
    for (const std::string& list :
         {empty.str() + ":" + configured.str(), ":" + empty.str() + "::" + configured.str(),
          configured.str() + ":"}) {
        SCOPED_TRACE(list);
        ScopedEnv env("SANE_CONFIG_DIR", list);
        ASSERT_EQ(m_sane.init(nullptr, nullptr), SANE_STATUS_GOOD);
        const SANE_Device** devices = nullptr;
        ASSERT_EQ(m_sane.getDevices(&devices, SANE_TRUE), SANE_STATUS_GOOD);
        ASSERT_NE(devices[0], nullptr);
        EXPECT_EQ(devices[0]->name, device);
        EXPECT_EQ(devices[1], nullptr);
        m_sane.exit();
    }
    ASSERT_EQ(m_sane.init(nullptr, nullptr), SANE_STATUS_GOOD);
}

}  // namespace
}  // namespace kvarn::test
