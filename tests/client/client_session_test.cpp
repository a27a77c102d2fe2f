// Whole pages through the caller kit on the simulator, with the library and the simulator loaded
// by path as callers load them: the session's switches and profile, the source fields the
// selections send, the page loop (progress, whole lines, never past the page), a cancel from
// another thread, and the session's work folder gone at the end.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "kit/test_env.h"
#include "kvarn/client/kit.h"

namespace kvarn::client {
namespace {

class ClientSession : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        m_library = Library::load(libraryFileIn(programFolder()), error);
        ASSERT_TRUE(m_library) << error;
        m_sim = Simulator::load(simulatorFileFor(programFolder()), error);
        ASSERT_TRUE(m_sim) << error;
        m_sim->control().Reset();
    }
    void TearDown() override {
        m_session.reset();
        if (m_sim)
            m_sim->control().Reset();
    }
    Session& open(const std::string& profile) {
        m_session = std::make_unique<Session>(*m_library, m_sim.get(), m_registry);
        Target target;
        target.profile = profile;
        std::string error;
        EXPECT_TRUE(m_session->open(target, error)) << error;
        return *m_session;
    }
    // A small gray page of the selected source into the request block.
    void request(Session& s, Source source) {
        ScanSettings settings;
        settings.mode = Mode::kGray;
        settings.source = source;
        settings.dpiX = settings.dpiY = 100;
        settings.area = {0, 0, 1200, 600};
        std::string error;
        ASSERT_TRUE(checkSettings(s.capabilities(), settings, error)) << error;
        ASSERT_TRUE(fitArea(s.capabilities(), settings, error)) << error;
        fillRequest(s.param(), settings, s.workFolder());
    }

    test::TempDir m_tmp;
    test::ScopedEnv m_tmpdir{"TMPDIR", m_tmp.str()};
    test::ScopedRegistry m_base;
    RegistryCopy m_registry;
    std::unique_ptr<Library> m_library;
    std::unique_ptr<Simulator> m_sim;
    std::unique_ptr<Session> m_session;
};

TEST_F(ClientSession, OpensTheProfileAskedForInAnyLetterCase) {
    Session& s = open("FlatBed");
    EXPECT_EQ(s.description(), "the built-in simulator (profile flatbed)");
    EXPECT_TRUE(s.capabilities().flatbed);
    EXPECT_FALSE(s.capabilities().feeder);
    EXPECT_FALSE(s.identity().vendor.empty());
    Session other(*m_library, m_sim.get(), m_registry);
    Target unknown;
    unknown.profile = "no-such-profile";
    std::string error;
    EXPECT_FALSE(other.connect(unknown, error));
    EXPECT_NE(error.find("no-such-profile"), std::string::npos);
}

// Front and back of a duplex sheet, then the flatbed of the same scanner: one side, upright.
TEST_F(ClientSession, DuplexSheetThenFlatbedOnOneReservation) {
    Session& s = open("duplex");
    ASSERT_TRUE(s.capabilities().duplex);
    std::string error;
    ASSERT_TRUE(s.reserve(Source::kDuplex, error)) << error;
    EXPECT_EQ(s.param().both, 1);
    EXPECT_EQ(m_sim->deviceState().duplex, 1u);
    for (int side = 0; side < 2; ++side) {
        request(s, Source::kDuplex);
        std::vector<int16_t> progress;
        std::vector<uint32_t> delivered;
        ReaderOptions options;
        options.acquiring = [&](int16_t percent) { progress.push_back(percent); };
        options.reading = [&](uint32_t read, uint32_t) { delivered.push_back(read); };
        PageReader reader(*m_library, s.param(), options);
        ASSERT_TRUE(reader.start(error)) << error;
        ASSERT_EQ(reader.lines(), 50u);
        ASSERT_EQ(reader.width(), 100u);
        std::vector<uint8_t> image;
        ASSERT_TRUE(reader.readRest(image, 7, error)) << error;
        EXPECT_TRUE(reader.done());
        EXPECT_EQ(delivered.size(), 8u);  // 7 x 7 lines and the last one
        EXPECT_EQ(delivered.back(), 50u);
        EXPECT_EQ(s.param().fActualTransferCount, 50u);
        uint32_t got = 0;
        EXPECT_FALSE(reader.read(image.data(), image.size(), 0, got, error));
    }
    ASSERT_TRUE(s.reserve(Source::kFlatbed, error)) << error;
    EXPECT_EQ(s.param().both, 0);
    EXPECT_EQ(s.param().reverse, 0);
    EXPECT_EQ(m_sim->deviceState().duplex, 0u);
}

// A read is never for more lines than the page has left, whatever the buffer holds.
TEST_F(ClientSession, ReadsNeverAskPastThePage) {
    Session& s = open("feeder");
    std::string error;
    ASSERT_TRUE(s.reserve(Source::kFeeder, error)) << error;
    request(s, Source::kFeeder);
    PageReader reader(*m_library, s.param());
    ASSERT_TRUE(reader.start(error)) << error;
    std::vector<uint8_t> big(size_t{reader.rowBytes()} * (reader.lines() + 20));
    uint32_t got = 0;
    ASSERT_TRUE(reader.read(big.data(), big.size(), 45, got, error)) << error;
    EXPECT_EQ(got, 45u);
    EXPECT_EQ(s.param().fTransferSize, 45 * reader.rowBytes());
    ASSERT_TRUE(reader.read(big.data(), big.size(), 0, got, error)) << error;
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(s.param().fTransferSize, 5 * reader.rowBytes());
    EXPECT_FALSE(reader.read(big.data(), reader.rowBytes() - 1, 0, got, error));

    // Raw reads of odd sizes are the library's to take (whole lines) or refuse (below one).
    request(s, Source::kFeeder);
    PageReader raw(*m_library, s.param());
    ASSERT_TRUE(raw.start(error)) << error;
    ASSERT_TRUE(raw.readRaw(big.data(), 2 * raw.rowBytes() + 1, got, error)) << error;
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(raw.linesRead(), 2u);
    EXPECT_FALSE(raw.readRaw(big.data(), raw.rowBytes() - 1, got, error));
    EXPECT_EQ(s.param().status, STATUS_INVALIDPARAM);
}

// A cancel from another thread, or an outside stop flag, ends the page at its next read or poll.
TEST_F(ClientSession, CancelFromAnotherThreadEndsThePage) {
    Session& s = open("duplex");
    std::string error;
    ASSERT_TRUE(s.reserve(Source::kFeeder, error)) << error;
    request(s, Source::kFeeder);
    PageReader reader(*m_library, s.param());
    ASSERT_TRUE(reader.start(error)) << error;
    std::vector<uint8_t> line(reader.rowBytes());
    uint32_t got = 0;
    ASSERT_TRUE(reader.read(line.data(), line.size(), 0, got, error)) << error;
    std::thread([&reader] { reader.cancel(); }).join();
    EXPECT_TRUE(reader.stopRequested());
    EXPECT_FALSE(reader.read(line.data(), line.size(), 0, got, error));
    EXPECT_EQ(error, kStoppedText);
    EXPECT_EQ(reader.linesRead(), 1u);

    std::atomic<bool> stop{true};
    ReaderOptions options;
    options.stop = &stop;
    PageReader stopped(*m_library, s.param(), options);
    EXPECT_FALSE(stopped.start(error));
    EXPECT_EQ(error, kStoppedText);
}

// The private work folder under $TMPDIR with mode 0700 is the Linux kit's.
#ifndef _WIN32
TEST_F(ClientSession, WorkFolderIsPrivateAndGoesWithTheSession) {
    Session& s = open("duplex");
    const std::string work = s.workFolder();
    ASSERT_FALSE(work.empty());
    EXPECT_EQ(work.rfind(m_tmp.str() + "/", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(work.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::string error;
    ASSERT_TRUE(s.reserve(Source::kDuplex, error)) << error;
    for (int side = 0; side < 2; ++side) {
        request(s, Source::kDuplex);
        PageReader reader(*m_library, s.param());
        std::vector<uint8_t> image;
        ASSERT_TRUE(reader.start(error) && reader.readRest(image, 0, error)) << error;
    }
    s.close();
    EXPECT_FALSE(std::filesystem::exists(work));
    EXPECT_FALSE(s.reserved());
}
#endif  // _WIN32

}  // namespace
}  // namespace kvarn::client
