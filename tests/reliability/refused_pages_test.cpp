// Pages the library refuses, each with the line of the step that refused it, no chain and
// nothing left open, and a page after it that scans right: a device whose GET WINDOW answer it
// cannot scan with (a resolution of 0, a colour mode with no class), refused before the device
// scans; a turn that is not a quarter turn, refused when the turned page is to be made.
#include <gtest/gtest.h>

#include <string>

#include "protocol/commands.h"
#include "reliability/scan_rig.h"

namespace kvarn::reliability {
namespace {

struct AnswerRow {
    const char* name;
    size_t offset;  // in the answer: x resolution (2, 16 bits), colour mode code (25)
    uint8_t value;
    const char* line;
};

const AnswerRow kAnswers[] = {
    {"x resolution 0", 2, 0, "    ***** ERROR ***** CalculateFirmParam() Invalid param."},
    {"mode code 9", 25, 9,
     "    ***** ERROR ***** CImageProcessing::initialize() fCMode is invalid."},
};

// Rewrites the data of each GET WINDOW answer as the row says.
void rewriteWindow(void* context, KvarnSimReply* reply) {
    const auto* row = static_cast<const AnswerRow*>(context);
    if (reply->opcode != protocol::kOpGetWindow || reply->phase != KVARN_SIM_PHASE_DATA ||
        reply->dataOut || reply->size <= row->offset + 1)
        return;
    reply->bytes[row->offset] = row->value;
    if (row->offset == 2)
        reply->bytes[row->offset + 1] = row->value;
}

// A started rig with a page scanned, and what such a page leaves.
class RefusedPage {
  public:
    bool start(std::string& why) {
        if (!m_rig.loaded()) {
            why = m_rig.error();
            return false;
        }
        Bytes image;
        if (!m_rig.start(false) || !m_rig.scanPage(m_request, 16, image).ok()) {
            why = "the scanner does not scan";
            return false;
        }
        m_before = resourceFigures();
        m_rig.forgetLog();
        m_rig.sim().ClearRecord();
        return true;
    }

    // The page after the refused one scans right; the refused one left nothing behind.
    void expectAPageAfterIt() {
        // No chain: a read finds nothing to read from.
        EXPECT_EQ(m_rig.run(kReadDataSCANLIB), STATUS_INVALIDPARAM);
        Bytes image;
        ASSERT_TRUE(m_rig.scanPage(m_request, 16, image).ok());
        EXPECT_TRUE(image == m_rig.expectedImage(m_request, m_request.rotate));
        const ResourceFigures after = resourceFigures();
        EXPECT_EQ(after.handles, m_before.handles);
        EXPECT_EQ(after.globalBlocks, m_before.globalBlocks);
    }

    ScanRig& rig() { return m_rig; }
    const PageRequest& request() const { return m_request; }

  private:
    ScanRig m_rig;
    PageRequest m_request = ScanRig::requestFor(Layout::kUnrotated);
    ResourceFigures m_before;
};

class WindowAnswerTest : public ::testing::TestWithParam<AnswerRow> {};

TEST_P(WindowAnswerTest, AnUnusableAnswerRefusesThePageBeforeTheScan) {
    RefusedPage page;
    std::string why;
    ASSERT_TRUE(page.start(why)) << why;
    ScanRig& rig = page.rig();
    const PageRequest& request = page.request();
    Bytes image;

    // The simulator's own module, for its reply hook.
    char systemDir[MAX_PATH] = {};
    plat::GetSystemDirectoryA(systemDir, sizeof systemDir);
    const HMODULE sim = plat::LoadLibraryA((std::string(systemDir) + "\\KvarDFIL.dll").c_str());
    ASSERT_NE(sim, nullptr);
    const auto setHook = reinterpret_cast<PFN_KvarnSim_SetReplyHook>(
        reinterpret_cast<void (*)()>(plat::GetProcAddress(sim, "KvarnSim_SetReplyHook")));
    ASSERT_NE(setHook, nullptr);
    const AnswerRow& row = GetParam();
    ASSERT_TRUE(setHook(&rewriteWindow, const_cast<AnswerRow*>(&row)));
    const PageResult refused = rig.scanPage(request, 16, image);
    setHook(nullptr, nullptr);
    plat::FreeLibrary(sim);

    EXPECT_EQ(refused.command, kSetToStartSCANLIB);
    EXPECT_EQ(refused.status, STATUS_INVALIDPARAM);
    const std::string log = rig.log();
    EXPECT_NE(log.find(row.line), std::string::npos) << log;
    EXPECT_NE(log.find("LowerTarskSCANLIB() --> ***** Error ***** STATUS_INVALIDPARAM(242)"),
              std::string::npos);
    // Refused before SEND and SCAN: the device got neither.
    for (uint32_t i = 0; i < rig.sim().GetCommandCount(); ++i) {
        KvarnSimCommand command{};
        ASSERT_TRUE(rig.sim().GetCommand(i, &command));
        EXPECT_NE(command.opcode, protocol::kOpSend);
        EXPECT_NE(command.opcode, protocol::kOpScan);
    }
    page.expectAPageAfterIt();
}

std::string caseName(const ::testing::TestParamInfo<AnswerRow>& answer) {
    std::string name = answer.param.name;
    for (char& c : name) {
        if (c == ' ')
            c = '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Answers, WindowAnswerTest, ::testing::ValuesIn(kAnswers), caseName);

// A turn the rotation stage has no way to make: the device scans, the acquisition thread stores
// the page, and kTransferReadySCANLIB refuses to make the turned page from it.
TEST(RefusedTurnTest, ATurnThatIsNotAQuarterTurnIsRefusedNotMadeWrong) {
    for (int16_t turn : {int16_t{45}, int16_t{360}}) {
        SCOPED_TRACE(turn);
        RefusedPage page;
        std::string why;
        ASSERT_TRUE(page.start(why)) << why;
        PageRequest request = page.request();
        request.rotate = turn;
        Bytes image;
        const PageResult refused = page.rig().scanPage(request, 16, image);
        EXPECT_EQ(refused.command, kTransferReadySCANLIB);
        EXPECT_EQ(refused.status, STATUS_INVALIDPARAM);
        EXPECT_TRUE(image.empty());
        const std::string log = page.rig().log();
        for (const char* line :
             {"    ***** ERROR ***** IPMErrorCheck() - E_INVALIDARG",
              "    ***** ERROR ***** ExecSetParameters() IPM m_pImageSourceRotate->setParameters() "
              "failed.",
              "LowerTarskSCANLIB() --> ***** Error ***** STATUS_INVALIDPARAM(242)"}) {
            EXPECT_NE(log.find(line), std::string::npos) << line;
        }
        page.expectAPageAfterIt();
    }
}

}  // namespace
}  // namespace kvarn::reliability
