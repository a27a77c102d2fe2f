// The backend loaded with dlopen, as SANE's dll backend loads it, for what scanimage does not
// reach: cancel during a read, reads after a cancel, names it does not know, two handles at once,
// init and exit twice, option answers, the sense of failed pages and the scan button.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sane/sane.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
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

    template <class F>
    void resolve(F& f, const char* name) {
        f = reinterpret_cast<F>(dlsym(module, name));
    }

    static const Backend& get() {
        static const Backend b = [] {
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
            return x;
        }();
        return b;
    }
};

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
    void TearDown() override {
        if (b.exit)
            b.exit();
        unsetenv("SANE_CONFIG_DIR");
    }

    SANE_Handle openSim(const char* name = "sim") {
        SANE_Handle h = nullptr;
        EXPECT_EQ(b.open(name, &h), SANE_STATUS_GOOD) << name;
        return h;
    }

    SANE_Int optionIndex(SANE_Handle h, const char* name) {
        for (SANE_Int i = 1;; ++i) {
            const SANE_Option_Descriptor* d = b.descriptor(h, i);
            if (!d)
                return -1;
            if (d->name && std::strcmp(d->name, name) == 0)
                return i;
        }
    }

    SANE_Status setText(SANE_Handle h, const char* name, const char* value) {
        std::vector<char> buffer(256);
        std::strncpy(buffer.data(), value, buffer.size() - 1);
        return b.control(h, optionIndex(h, name), SANE_ACTION_SET_VALUE, buffer.data(), nullptr);
    }

    SANE_Status setWord(SANE_Handle h, const char* name, SANE_Word value,
                        SANE_Int* info = nullptr) {
        return b.control(h, optionIndex(h, name), SANE_ACTION_SET_VALUE, &value, info);
    }

    // Reads until the page ends or fails; the bytes read.
    size_t readPage(SANE_Handle h, SANE_Status& last) {
        std::vector<SANE_Byte> buffer(65536);
        size_t total = 0;
        SANE_Int n = 0;
        while ((last = b.read(h, buffer.data(), static_cast<SANE_Int>(buffer.size()), &n)) ==
               SANE_STATUS_GOOD)
            total += static_cast<size_t>(n);
        return total;
    }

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
    m_registry.setDword(kStubKey, "SimReadDelay", 200);
    SANE_Handle h = openSim();
    ASSERT_EQ(setWord(h, "resolution", 300), SANE_STATUS_GOOD);
    ASSERT_EQ(b.start(h), SANE_STATUS_GOOD);
    EXPECT_TRUE(reserved());
    EXPECT_EQ(b.setIoMode(h, SANE_TRUE), SANE_STATUS_GOOD);
    EXPECT_EQ(b.setIoMode(h, SANE_FALSE), SANE_STATUS_GOOD);
    SANE_Int fd = -1;
    EXPECT_EQ(b.selectFd(h, &fd), SANE_STATUS_GOOD);
    EXPECT_GE(fd, 0);

    std::atomic<int64_t> cancelledAt{0};
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancelledAt = Clock::now().time_since_epoch().count();
        b.cancel(h);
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
    EXPECT_EQ(b.read(h, &byte, 1, &n), SANE_STATUS_CANCELLED);
    EXPECT_EQ(n, 0);
    m_registry.setDword(kStubKey, "SimReadDelay", 0);
    ASSERT_EQ(setWord(h, "resolution", 100), SANE_STATUS_GOOD);
    ASSERT_EQ(b.start(h), SANE_STATUS_GOOD);
    SANE_Parameters p{};
    ASSERT_EQ(b.parameters(h, &p), SANE_STATUS_GOOD);
    EXPECT_EQ(readPage(h, last), size_t(p.bytes_per_line) * size_t(p.lines));
    EXPECT_EQ(last, SANE_STATUS_EOF);
    b.cancel(h);
    EXPECT_FALSE(reserved());
    b.close(h);
}

TEST_F(SaneBackendTest, UnknownNamesAreRefused) {
    SANE_Handle h = reinterpret_cast<SANE_Handle>(1);
    EXPECT_EQ(b.open("sim-nosuchprofile", &h), SANE_STATUS_INVAL);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(b.open("/nonexistent/kvarn-device", &h), SANE_STATUS_INVAL);
    // The empty name is the first device, the built-in simulator.
    ASSERT_EQ(b.open("", &h), SANE_STATUS_GOOD);
    b.close(h);
}

TEST_F(SaneBackendTest, KvarnConfNamesTheListedDevices) {
    b.exit();
    const std::string device = m_config.file("scanner0");
    std::ofstream(device) << "";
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
    EXPECT_EQ(b.open("sim-flatbed", &other), SANE_STATUS_DEVICE_BUSY);

    ASSERT_EQ(b.start(first), SANE_STATUS_GOOD);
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
        EXPECT_NE(std::string(getenv("KVARN_REGISTRY")), registry);
        b.close(h);
        b.exit();
        EXPECT_EQ(std::string(getenv("KVARN_REGISTRY")), registry);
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
    b.control(h, optionIndex(h, "resolution"), SANE_ACTION_GET_VALUE, &dpi, nullptr);
    EXPECT_EQ(dpi, 50);
    EXPECT_EQ(setWord(h, "br-x", SANE_FIX(1000.0), &info), SANE_STATUS_GOOD);
    EXPECT_TRUE(info & SANE_INFO_INEXACT);
    // Not in the list, or not offered by this scanner.
    EXPECT_EQ(setText(h, "mode", "Halftone"), SANE_STATUS_INVAL);
    EXPECT_EQ(setText(h, "source", "ADF Front"), SANE_STATUS_INVAL);
    // The threshold is for lineart only; the button can only be read.
    const SANE_Int threshold = optionIndex(h, "threshold");
    EXPECT_TRUE(b.descriptor(h, threshold)->cap & SANE_CAP_INACTIVE);
    EXPECT_EQ(setWord(h, "threshold", 100), SANE_STATUS_INVAL);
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
        SCOPED_TRACE(testing::Message() << int{c.key} << "/" << int{c.code});
        SANE_Handle h = openSim();
        KvarnSimFault fault{};
        fault.kind = KVARN_SIM_FAULT_CHECK_CONDITION;
        fault.opcode = kScanOpcode;
        fault.times = 1;
        fault.sense[0] = 0x70;
        fault.sense[2] = c.key;
        fault.sense[7] = 10;
        fault.sense[12] = c.code;
        fault.sense[13] = c.qualifier;
        ASSERT_TRUE(m_sim->AddFault(&fault));
        EXPECT_EQ(b.start(h), c.expected);
        EXPECT_FALSE(reserved());
        m_sim->ClearFaults();
        b.close(h);
    }
}

TEST_F(SaneBackendTest, EmptyFeederGivesNoDocs) {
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
    for (char c : text) {
        utf16 += c;
        utf16 += '\0';
    }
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
    SANE_Word pressed = SANE_TRUE;
    ASSERT_EQ(b.control(h, scan, SANE_ACTION_GET_VALUE, &pressed, nullptr), SANE_STATUS_GOOD);
    EXPECT_EQ(pressed, SANE_FALSE);
    const uint8_t event[] = {0x04, 0x00, 0x00, 0x01};
    ASSERT_TRUE(m_sim->PushEvent(event, sizeof event));
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (pressed != SANE_TRUE && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        b.control(h, scan, SANE_ACTION_GET_VALUE, &pressed, nullptr);
    }
    EXPECT_EQ(pressed, SANE_TRUE);
    b.control(h, scan, SANE_ACTION_GET_VALUE, &pressed, nullptr);
    EXPECT_EQ(pressed, SANE_FALSE);
    b.close(h);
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
    b.exit();
    const std::string present = m_config.file("scanner0");
    std::ofstream(present) << "";
    const std::string missing = m_config.file("scanner1");
    std::ofstream(m_config.file("kvarn.conf")) << "simulator on\n"
                                               << present << "\n"
                                               << missing << "\n";
    ASSERT_EQ(b.init(nullptr, nullptr), SANE_STATUS_GOOD);
    const SANE_Device** devices = nullptr;
    ASSERT_EQ(b.getDevices(&devices, SANE_FALSE), SANE_STATUS_GOOD);
    EXPECT_NE(listed(devices, present), nullptr);
    EXPECT_EQ(listed(devices, missing), nullptr);
    ASSERT_NE(listed(devices, "sim-flatbed"), nullptr);
    EXPECT_STREQ(listed(devices, "sim-flatbed")->type, "flatbed scanner");
}

// kvarn.conf is read only as a regular file of bounded size: a FIFO would block sane_init (and
// scanimage -L) for ever, a link to /dev/zero would grow without end. Each reads as no file.
TEST_F(SaneBackendTest, KvarnConfThatIsNoBoundedRegularFileIsIgnored) {
    b.exit();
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
            if (b.init(nullptr, nullptr) != SANE_STATUS_GOOD ||
                b.getDevices(&devices, SANE_FALSE) != SANE_STATUS_GOOD)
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
        b.exit();
    }
    std::filesystem::remove(conf);
    ASSERT_EQ(b.init(nullptr, nullptr), SANE_STATUS_GOOD);
}

// A string value that fills the option's whole size without a NUL is read no further than the
// size (under AddressSanitizer a read past it fails the test).
TEST_F(SaneBackendTest, StringValueWithoutNulIsReadAtMostToTheOptionsSize) {
    SANE_Handle h = openSim();
    for (const char* name : {"mode", "source"}) {
        SCOPED_TRACE(name);
        const SANE_Int option = optionIndex(h, name);
        const SANE_Option_Descriptor* d = b.descriptor(h, option);
        ASSERT_EQ(d->type, SANE_TYPE_STRING);
        const size_t size = static_cast<size_t>(d->size);
        std::unique_ptr<char[]> value = std::make_unique<char[]>(size);
        std::memset(value.get(), 'C', size);
        EXPECT_EQ(b.control(h, option, SANE_ACTION_SET_VALUE, value.get(), nullptr),
                  SANE_STATUS_INVAL);
        // The longest value fits with its NUL; the same value without a NUL is cut at the size.
        const std::string longest = d->constraint.string_list[0];
        std::memset(value.get(), 0, size);
        std::memcpy(value.get(), longest.data(), longest.size());
        EXPECT_EQ(b.control(h, option, SANE_ACTION_SET_VALUE, value.get(), nullptr),
                  SANE_STATUS_GOOD);
    }
    b.close(h);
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
    const SANE_Option_Descriptor* d = b.descriptor(h, vector);
    ASSERT_EQ(d->type, SANE_TYPE_INT);
    ASSERT_EQ(d->size, static_cast<SANE_Int>(256 * sizeof(SANE_Word)));
    EXPECT_TRUE(d->cap & SANE_CAP_INACTIVE);  // until custom-gamma is on
    ASSERT_EQ(setText(h, "mode", "Gray"), SANE_STATUS_GOOD);
    ASSERT_EQ(setWord(h, "resolution", 100), SANE_STATUS_GOOD);
    ASSERT_EQ(setWord(h, "br-x", SANE_FIX(50.0)), SANE_STATUS_GOOD);
    ASSERT_EQ(setWord(h, "br-y", SANE_FIX(50.0)), SANE_STATUS_GOOD);
    const auto page = [&] {
        SANE_Parameters p{};
        EXPECT_EQ(b.start(h), SANE_STATUS_GOOD);
        EXPECT_EQ(b.parameters(h, &p), SANE_STATUS_GOOD);
        std::vector<SANE_Byte> bytes(size_t(p.bytes_per_line) * size_t(p.lines));
        size_t at = 0;
        SANE_Int n = 0;
        while (at < bytes.size() &&
               b.read(h, bytes.data() + at, static_cast<SANE_Int>(bytes.size() - at), &n) ==
                   SANE_STATUS_GOOD)
            at += static_cast<size_t>(n);
        EXPECT_EQ(at, bytes.size());
        b.cancel(h);
        return bytes;
    };
    const std::vector<SANE_Byte> linear = page();
    ASSERT_EQ(setWord(h, "custom-gamma", SANE_TRUE), SANE_STATUS_GOOD);
    EXPECT_FALSE(b.descriptor(h, vector)->cap & SANE_CAP_INACTIVE);
    std::vector<SANE_Word> invert(256);
    for (int i = 0; i < 256; ++i)
        invert[static_cast<size_t>(i)] = 255 - i;
    ASSERT_EQ(b.control(h, vector, SANE_ACTION_SET_VALUE, invert.data(), nullptr),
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
    EXPECT_TRUE(b.descriptor(h, custom)->cap & SANE_CAP_INACTIVE);
    EXPECT_TRUE(b.descriptor(h, vector)->cap & SANE_CAP_INACTIVE);
    b.close(h);
}

// Non-blocking reads: GOOD with 0 bytes while nothing is buffered, and a descriptor that select
// and poll see readable once data is.
TEST_F(SaneBackendTest, NonBlockingReadsAndTheSelectDescriptor) {
    m_registry.setDword(kStubKey, "SimReadDelay", 50);
    SANE_Handle h = openSim();
    ASSERT_EQ(setText(h, "mode", "Gray"), SANE_STATUS_GOOD);
    ASSERT_EQ(setWord(h, "resolution", 100), SANE_STATUS_GOOD);
    SANE_Int fd = -1;
    EXPECT_EQ(b.selectFd(h, &fd), SANE_STATUS_INVAL);  // no scan yet
    EXPECT_EQ(b.setIoMode(h, SANE_TRUE), SANE_STATUS_INVAL);
    ASSERT_EQ(b.start(h), SANE_STATUS_GOOD);
    ASSERT_EQ(b.setIoMode(h, SANE_TRUE), SANE_STATUS_GOOD);
    ASSERT_EQ(b.selectFd(h, &fd), SANE_STATUS_GOOD);
    ASSERT_GE(fd, 0);
    SANE_Parameters p{};
    ASSERT_EQ(b.parameters(h, &p), SANE_STATUS_GOOD);
    const size_t total = size_t(p.bytes_per_line) * size_t(p.lines);
    std::vector<SANE_Byte> buffer(65536);
    size_t got = 0;
    int empty = 0;
    SANE_Status status = SANE_STATUS_GOOD;
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (status == SANE_STATUS_GOOD && Clock::now() < until) {
        SANE_Int n = -1;
        status = b.read(h, buffer.data(), static_cast<SANE_Int>(buffer.size()), &n);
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
    b.cancel(h);
    ASSERT_EQ(b.setIoMode(h, SANE_FALSE), SANE_STATUS_INVAL);  // after the scan
    b.close(h);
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
        const SANE_Status started = b.start(h);
        if (started == SANE_STATUS_NO_DOCS)
            break;
        ASSERT_EQ(started, SANE_STATUS_GOOD);
        SANE_Parameters p{};
        ASSERT_EQ(b.parameters(h, &p), SANE_STATUS_GOOD);
        std::vector<SANE_Byte> buffer(static_cast<size_t>(p.bytes_per_line));
        SANE_Int n = 0;
        ASSERT_EQ(b.read(h, buffer.data(), p.bytes_per_line, &n), SANE_STATUS_GOOD);
        EXPECT_EQ(b.start(h), SANE_STATUS_DEVICE_BUSY);
        SANE_Status last = SANE_STATUS_GOOD;
        EXPECT_EQ(size_t(n) + readPage(h, last), size_t(p.bytes_per_line) * size_t(p.lines));
        EXPECT_EQ(last, SANE_STATUS_EOF);
    }
    EXPECT_EQ(pages, 4);
    b.cancel(h);
    b.close(h);
}

// Preview scans at 75 dpi whatever the resolution, within the scanner's range.
TEST_F(SaneBackendTest, PreviewScansAtPreviewResolution) {
    SANE_Handle h = openSim("sim-flatbed");
    ASSERT_EQ(setWord(h, "resolution", 300), SANE_STATUS_GOOD);
    ASSERT_EQ(setWord(h, "preview", SANE_TRUE), SANE_STATUS_GOOD);
    SANE_Parameters p{};
    ASSERT_EQ(b.parameters(h, &p), SANE_STATUS_GOOD);
    EXPECT_EQ(p.pixels_per_line, 637);  // 8.5 in at 75 dpi
    ASSERT_EQ(setWord(h, "preview", SANE_FALSE), SANE_STATUS_GOOD);
    ASSERT_EQ(b.parameters(h, &p), SANE_STATUS_GOOD);
    EXPECT_EQ(p.pixels_per_line, 2550);
    b.close(h);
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
                if (b.open("sim", &h) != SANE_STATUS_GOOD) {
                    failed = true;
                    continue;
                }
                char value[64] = {};
                b.control(h, mode, SANE_ACTION_GET_VALUE, value, nullptr);
                b.close(h);
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
            const SANE_Device** devices = nullptr;
            if (b.getDevices(&devices, SANE_FALSE) != SANE_STATUS_GOOD || !devices[0])
                failed = true;
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            char value[64] = {};
            if (b.control(mine, mode, SANE_ACTION_GET_VALUE, value, nullptr) != SANE_STATUS_GOOD)
                failed = true;
            b.descriptor(mine, mode);
        }
    });
    for (std::thread& t : threads)
        t.join();
    EXPECT_FALSE(failed.load());
    b.close(mine);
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
        ASSERT_EQ(b.start(h), SANE_STATUS_GOOD);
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
    b.cancel(h);
    b.close(h);
    b.exit();
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
    ASSERT_EQ(b.init(nullptr, nullptr), SANE_STATUS_GOOD);
}

}  // namespace
}  // namespace kvarn::test
