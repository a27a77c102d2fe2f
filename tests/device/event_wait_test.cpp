// The wait for a device event behind waitOnDevice: the stub's registry value, the filter's
// interrupt transfer, the caller's abort, the port's cancel event at destruction, and a wait that
// stays pending while commands run on another thread.
#include <gtest/gtest.h>

#include <thread>

#include "device/device_fixture.h"

namespace kvarn::test {
namespace {

// The stub's idle value: a poll that reads it goes on waiting, and a taken event is replaced by
// it.
const std::vector<uint8_t> kNoEvent = {0x04, 0x00, 0x00, 0x00};

// A manual-reset event closed with the object.
class Event {
  public:
    explicit Event(bool signalled = false)
        : m_handle(plat::CreateEventA(nullptr, TRUE, signalled, nullptr)) {}
    ~Event() { plat::CloseHandle(m_handle); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    HANDLE get() const { return m_handle; }
    void set() const { plat::SetEvent(m_handle); }

  private:
    HANDLE m_handle;
};

// A wait on a thread of its own.
struct BackgroundWait {
    // The thread keeps `this` and a reference to the scanner, so the object must stay where it is
    // until the thread is joined. The buffer's size is the byte count the wait asks for.
    BackgroundWait(CScanner& scanner, HANDLE abortEvent, DWORD size)
        : abort(abortEvent), buffer(size, 0xEE) {
        thread = std::thread([this, &scanner] {
            result = scanner.waitOnDeviceEvent(this->abort, buffer.data(),
                                               static_cast<DWORD>(buffer.size()), &count);
        });
    }
    // A test that failed early still ends its wait.
    ~BackgroundWait() {
        // After join() the thread is no longer joinable, and the abort event is left alone.
        if (!thread.joinable())
            return;
        // The event must still be open here. The tests declare their Event before the wait, so it
        // is destroyed after it.
        plat::SetEvent(abort);
        thread.join();
    }
    void join() { thread.join(); }
    HANDLE abort;
    std::vector<uint8_t> buffer;
    // No test expects this value, so a count of 0 or 4 must have been written by the wait.
    DWORD count = 0xFFFF;
    BOOL result = -1;
    std::thread thread;
};

class EventWaitTest : public DeviceTest {
  protected:
    void setStubEvent(const std::vector<uint8_t>& value) {
        m_registry.setBinary(kStubKey, "stubButtonEvent", value);
    }
};

struct StubEventCase {
    const char* name;
    std::vector<uint8_t> value;
    bool mirovel;
    std::vector<uint8_t> received;
};

void PrintTo(const StubEventCase& c, std::ostream* os) {
    *os << c.name;
}

class StubEventTest : public EventWaitTest, public ::testing::WithParamInterface<StubEventCase> {};

// The stored value and the received one differ in two rows. With bMirovel set, a last byte of 01
// arrives as 02; without it, a six-byte value is cut to its first four bytes.
INSTANTIATE_TEST_SUITE_P(
    Values, StubEventTest,
    ::testing::Values(
        StubEventCase{"Button", {0x04, 0x00, 0x00, 0x01}, false, {0x04, 0x00, 0x00, 0x01}},
        StubEventCase{
            "ButtonOlderGeneration", {0x04, 0x00, 0x00, 0x01}, true, {0x04, 0x00, 0x00, 0x02}},
        StubEventCase{"LongValueGivesFourBytes",
                      {0x07, 0x01, 0x02, 0x03, 0xAA, 0xBB},
                      false,
                      {0x07, 0x01, 0x02, 0x03}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_P(StubEventTest, AnEventSetDuringThePollingIsTakenAndCleared) {
    const StubEventCase& c = GetParam();
    m_registry.setDword(kDebugKey, "bMirovel", c.mirovel ? 1 : 0);
    useMode(PortMode::kStub);
    openPort();
    setStubEvent(kNoEvent);
    // The polls' limited waits now time out at once, so three waits of 1000 ms cost no real time.
    m_time.expireAtOnce();
    // The event arrives while the third poll waits.
    m_time.beforeWait([&](size_t index) {
        if (index == 2)
            setStubEvent(c.value);
    });
    Event abort;
    // The buffer is twice as long as the size passed to the wait, so a write past the fourth byte
    // would show as a changed 0xEE.
    std::vector<uint8_t> buffer(8, 0xEE);
    DWORD count = 0;
    EXPECT_TRUE(m_scanner->waitOnDeviceEvent(abort.get(), buffer.data(), 4, &count));
    EXPECT_EQ(count, 4u);
    std::vector<uint8_t> expected = c.received;
    expected.resize(8, 0xEE);  // nothing beyond the four bytes asked for
    EXPECT_EQ(buffer, expected);
    EXPECT_EQ(m_registry.get(kStubKey, "stubButtonEvent"), kNoEvent);
    // Waits 0 and 1 expire with the idle value in place. The hook stores the event before wait 2,
    // and no fourth wait follows.
    EXPECT_EQ(m_time.waits(), std::vector<DWORD>(3, 1000));
    EXPECT_TRUE(logHas("        == IOCTL_WAIT_ON_DEVICE_EVENT ==\n \n"));
    EXPECT_TRUE(
        logHas("        *** IOCTL_WAIT_ON_DEVICE_EVENT : Get Event! \n"
               "        dwBytes=4, dwActualBytes=4\n"));
}

TEST_F(EventWaitTest, StubWaitEndsOnTheCallersAbort) {
    useMode(PortMode::kStub);
    openPort();
    m_time.expireAtOnce();
    Event abort;
    // The hook sets the abort ahead of the fourth wait, which looks at its objects once with no
    // time left and finds it signalled.
    m_time.beforeWait([&](size_t index) {
        if (index == 3)
            abort.set();
    });
    BYTE buffer[4];
    DWORD count = 9;
    // An abort counts as success. The caller tells it from an event by the count, which is set to
    // 0 here from its starting value of 9.
    EXPECT_TRUE(m_scanner->waitOnDeviceEvent(abort.get(), buffer, sizeof buffer, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(m_time.waits().size(), 4u);  // three polls found nothing
    EXPECT_TRUE(logHas("        *** IOCTL_WAIT_ON_DEVICE_EVENT : Cancel. LastError = "));
}

TEST_F(EventWaitTest, StubWaitNeedsRoomForItsFourBytes) {
    useMode(PortMode::kStub);
    openPort();
    // The abort is signalled from the start, so a wait that began in spite of the short buffer
    // would end instead of hanging the test.
    Event abort(true);
    BYTE buffer[3] = {0xEE, 0xEE, 0xEE};
    DWORD count = 9;
    EXPECT_FALSE(m_scanner->waitOnDeviceEvent(abort.get(), buffer, sizeof buffer, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(buffer[0], 0xEE);
    EXPECT_TRUE(
        logHas("        ***** ERROR ***** IOCTL_WAIT_ON_DEVICE_EVENT failed. bret = FALSE\n"));
}

TEST_F(EventWaitTest, RefusesWithoutBufferCountOrOpenPort) {
    useMode(PortMode::kFilter);
    Event abort(true);
    BYTE buffer[4];
    DWORD count = 9;
    // With no open port the call fails and leaves the count at 9, as do the two null arguments
    // below. A buffer that is too small, by contrast, sets the count to 0.
    EXPECT_FALSE(m_scanner->waitOnDeviceEvent(abort.get(), buffer, 4, &count));
    openPort();
    clearLog();
    EXPECT_FALSE(m_scanner->waitOnDeviceEvent(abort.get(), nullptr, 4, &count));
    EXPECT_FALSE(m_scanner->waitOnDeviceEvent(abort.get(), buffer, 4, nullptr));
    EXPECT_EQ(count, 9u);
    EXPECT_EQ(logText(), "");
}

TEST_F(EventWaitTest, FilterEventThatIsAlreadyThereCompletesAtOnce) {
    useMode(PortMode::kFilter);
    openPort();
    const BYTE press[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    m_sim->PushEvent(press, sizeof press);
    Event abort;
    std::vector<uint8_t> buffer(16, 0);
    DWORD count = 0;
    // Sixteen bytes are asked for and eight arrive. The call still succeeds with count 8, although
    // the log gets an error line because the two amounts differ.
    EXPECT_TRUE(m_scanner->waitOnDeviceEvent(abort.get(), buffer.data(), 16, &count));
    EXPECT_EQ(count, 8u);
    EXPECT_EQ(buffer[7], 8);
    EXPECT_TRUE(
        logHas("        *** IOCTL_WAIT_ON_DEVICE_EVENT : Get Event! \n"
               "        ***** ERROR ***** IOCTL_WAIT_ON_DEVICE_EVENT dwBytes=16, "
               "dwActualBytes=8\n"
               "        >>  [0000] 01 02 03 04 05 06 07 08  \n"));
}

TEST_F(EventWaitTest, CallersAbortEndsAPendingFilterWait) {
    useMode(PortMode::kFilterLater);
    openPort();
    Event abort;
    BackgroundWait wait(*m_scanner, abort.get(), 16);
    // The abort has to meet a transfer that is really pending; without this the event could be set
    // before the thread had started its wait.
    ASSERT_TRUE(m_sim->WaitForPending(1, 10000));
    abort.set();
    wait.join();
    EXPECT_TRUE(wait.result);
    EXPECT_EQ(wait.count, 0u);
    // The cancelled transfer is gone from the simulator by the time the wait has returned, so it
    // can't complete into the buffer later.
    EXPECT_EQ(m_sim->GetPendingCount(), 0u);
    EXPECT_TRUE(
        logHas("        *** IOCTL_WAIT_ON_DEVICE_EVENT : Cancel. LastError = "
               "ERROR_IO_PENDING "));
}

TEST_F(EventWaitTest, WaitStaysPendingWhileCommandsRunOnAnotherThread) {
    useMode(PortMode::kFilterLater);
    openPort();
    Event abort;
    BackgroundWait wait(*m_scanner, abort.get(), 16);
    ASSERT_TRUE(m_sim->WaitForPending(1, 10000));
    BYTE data[36];
    for (int i = 0; i < 20; ++i) {
        // Each command goes through the same scanner object that the other thread is waiting in,
        // and all twenty must end with good status.
        m_scanner->CommandWithBusyRetry(0x41, CommandDirection::kDataIn, data, sizeof data);
        ASSERT_EQ(m_scanner->getStatus(), STATUS_GOOD);
    }
    EXPECT_EQ(m_sim->GetPendingCount(), 1u);  // the commands' cancels are not the waiter's
    const BYTE press[4] = {4, 0, 0, 1};
    m_sim->PushEvent(press, sizeof press);
    wait.join();
    EXPECT_TRUE(wait.result);
    EXPECT_EQ(wait.count, 4u);
    EXPECT_EQ(wait.buffer[3], 1);
}

class WaitAtDestructionTest : public EventWaitTest,
                              public ::testing::WithParamInterface<PortMode> {};

INSTANTIATE_TEST_SUITE_P(Modes, WaitAtDestructionTest,
                         ::testing::Values(PortMode::kStub, PortMode::kFilterLater),
                         [](const auto& row) { return modeName(row.param); });

// Destroying the scanner (as unloading the library does) ends a pending wait and lets it leave
// before the port goes.
TEST_P(WaitAtDestructionTest, DestructionEndsAPendingWait) {
    useMode(GetParam());
    openPort();
    setStubEvent(kNoEvent);
    Event polling;
    // The stub has no transfer the simulator could report as pending, so the hook on its first
    // wait tells the test that polling has begun. The hook refers to a local event, which outlives
    // the waiting thread.
    m_time.beforeWait([&](size_t) { polling.set(); });  // the stub's poll has begun
    Event abort;
    BackgroundWait wait(*m_scanner, abort.get(), 4);
    if (GetParam() == PortMode::kStub) {
        ASSERT_EQ(plat::WaitForSingleObject(polling.get(), 10000), WAIT_OBJECT_0);
    } else {
        ASSERT_TRUE(m_sim->WaitForPending(1, 10000));
    }
    // The abort event stays unset, so only the destruction can let the join below return. TearDown
    // then finds no scanner and skips closing the port.
    m_scanner.reset();
    wait.join();
    EXPECT_TRUE(wait.result);
    EXPECT_EQ(wait.count, 0u);
    EXPECT_EQ(m_sim->GetPendingCount(), 0u);
    EXPECT_TRUE(logHas("        *** IOCTL_WAIT_ON_DEVICE_EVENT : Cancel. "));
}

}  // namespace
}  // namespace kvarn::test
