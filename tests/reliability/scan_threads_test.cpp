// Threads meeting in the scanner object: release and reset on the caller's thread while the
// acquisition thread of a rotated page reads a slow device, and an event wait on a thread of its
// own, aborted or answered while a page scans. Run under ThreadSanitizer (label threads).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "reliability/scan_rig.h"

namespace kvarn::reliability {
namespace {

class ScanThreadsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_rig.loaded()) << m_rig.error();
        // Late completions come late but do come: waits last as long as the port asks.
        m_rig.time().setCapped(false);
        m_rig.registry().setDword(test::kDebugKey, "bReadDataPerLine", 1);
        ASSERT_TRUE(m_rig.start(false));
    }
    void slowDevice(uint32_t msPerRead) {
        m_rig.registry().setDword(test::kStubKey, "SimReadDelay", msPerRead);
    }
    // A rotated page that scans right.
    void expectRightRotatedPage() {
        slowDevice(0);
        const PageRequest request = ScanRig::requestFor(Layout::kRotated90);
        Bytes image;
        const PageResult r = m_rig.scanPage(request, 7, image);
        ASSERT_TRUE(r.ok()) << r.command << " " << r.status;
        EXPECT_TRUE(image == m_rig.expectedImage(request, request.rotate));
    }

    ScanRig m_rig{3};
};

TEST_F(ScanThreadsTest, ReleaseAndResetRacingTheAcquisitionThreadStopItAndTheNextPageScans) {
    std::mt19937 random(17);
    const PageRequest request = ScanRig::requestFor(Layout::kRotated90);
    int cancelled = 0;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        slowDevice(1);
        // The page up to its acquisition thread, stopped at a random moment.
        ASSERT_TRUE(m_rig.startPage(request).ok());
        const size_t logged = m_rig.logSize();
        const int polls = static_cast<int>(random() % 2);
        for (int i = 0; i < polls; ++i)
            m_rig.run(kTransferReadySCANLIB);
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 30));
        const bool release = round % 2 == 0;
        EXPECT_EQ(m_rig.run(release ? kScannerReleaseSCANLIB : kScannerResetSCANLIB), STATUS_GOOD);
        if (m_rig.log(logged).find("    ***** Cancel *****") != std::string::npos)
            ++cancelled;
        if (release) {
            ASSERT_EQ(m_rig.run(kScannerReserveSCANLIB), STATUS_GOOD);
        }
        expectRightRotatedPage();
    }
    // The stop met a running thread, not only a finished one.
    EXPECT_GT(cancelled, 0);
}

TEST_F(ScanThreadsTest, AnEventWaitAbortedOrAnsweredWhileAPageScans) {
    for (bool abort : {true, false}) {
        SCOPED_TRACE(abort ? "aborted" : "answered");
        HANDLE abortEvent = plat::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(abortEvent, nullptr);
        std::atomic<BOOL> result{FALSE};
        DWORD received = 99;
        uint8_t event[8] = {};
        std::thread waiter([&] {
            DWORD count = 0;
            result = m_rig.device().fWaitOnDevice(abortEvent, event, sizeof event, &count);
            received = count;
        });
        ASSERT_TRUE(m_rig.sim().WaitForPending(1, 5000));
        slowDevice(1);
        const PageRequest request = ScanRig::requestFor(Layout::kRotated90);
        ASSERT_TRUE(m_rig.startPage(request).ok());
        // While the acquisition thread reads the device.
        const uint8_t button[4] = {4, 0, 0, 1};
        if (abort) {
            plat::SetEvent(abortEvent);
        } else {
            m_rig.sim().PushEvent(button, sizeof button);
        }
        Bytes image;
        const PageResult r = m_rig.finishPage(5, image);
        waiter.join();
        plat::CloseHandle(abortEvent);
        ASSERT_TRUE(r.ok()) << r.command << " " << r.status;
        EXPECT_TRUE(image == m_rig.expectedImage(request, request.rotate));
        EXPECT_TRUE(result.load());
        EXPECT_EQ(received, abort ? 0u : 4u);
        if (!abort) {
            EXPECT_EQ(event[3], 1);
        }
        expectRightRotatedPage();
    }
}

// A new page started, or the device closed, while the previous rotated page's thread still reads.
TEST_F(ScanThreadsTest, ANewPageOrACloseWhileTheAcquisitionThreadRuns) {
    const PageRequest request = ScanRig::requestFor(Layout::kRotated90);
    for (bool close : {false, true}) {
        SCOPED_TRACE(close ? "closed" : "new page");
        slowDevice(1);
        ASSERT_TRUE(m_rig.startPage(request).ok());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (close) {
            m_rig.device().fCloseDevice(nullptr);
            Bytes image;
            EXPECT_FALSE(m_rig.finishPage(5, image).ok());
            ASSERT_TRUE(m_rig.replug());
        }
        expectRightRotatedPage();
    }
}

// The scanner object's teardown (the library's unload) during a rotated page with the raw-data
// file on: the acquisition thread, still reading a slow device, has stopped before the file is
// deleted, so nothing writes it again afterwards.
TEST_F(ScanThreadsTest, TheRawDataFileIsDeletedAfterTheAcquisitionThreadHasStopped) {
    m_rig.registry().setDword(test::kDebugKey, "RawFlagKvarn", 1);
    const std::filesystem::path raw = std::filesystem::path(m_rig.logFolder()) / "KvarnData.raw";
    const PageRequest request = ScanRig::requestFor(Layout::kRotated90);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        slowDevice(3);
        ASSERT_TRUE(m_rig.start(false));
        ASSERT_TRUE(m_rig.startPage(request).ok());
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        ASSERT_TRUE(std::filesystem::exists(raw));
        m_rig.renewDevice();
        EXPECT_FALSE(std::filesystem::exists(raw));
    }
}

}  // namespace
}  // namespace kvarn::reliability
