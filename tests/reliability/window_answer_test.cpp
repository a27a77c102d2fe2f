// A device whose GET WINDOW answer the library cannot scan with: a resolution of 0, a colour
// mode with no class. The page is refused before the device scans, with the line of the step that
// refused it, no chain and nothing left open, and the page after it scans right.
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

class WindowAnswerTest : public ::testing::TestWithParam<AnswerRow> {};

TEST_P(WindowAnswerTest, AnUnusableAnswerRefusesThePageBeforeTheScan) {
    ScanRig rig;
    ASSERT_TRUE(rig.loaded()) << rig.error();
    ASSERT_TRUE(rig.start(false));
    const PageRequest request = ScanRig::requestFor(Layout::kUnrotated);
    Bytes image;
    ASSERT_TRUE(rig.scanPage(request, 16, image).ok());
    const ResourceFigures before = resourceFigures();

    // The simulator's own module, for its reply hook.
    char systemDir[MAX_PATH] = {};
    plat::GetSystemDirectoryA(systemDir, sizeof systemDir);
    const HMODULE sim = plat::LoadLibraryA((std::string(systemDir) + "\\KvarDFIL.dll").c_str());
    ASSERT_NE(sim, nullptr);
    const auto setHook = reinterpret_cast<PFN_KvarnSim_SetReplyHook>(
        reinterpret_cast<void (*)()>(plat::GetProcAddress(sim, "KvarnSim_SetReplyHook")));
    ASSERT_NE(setHook, nullptr);
    const AnswerRow& row = GetParam();
    rig.forgetLog();
    rig.sim().ClearRecord();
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
    // No chain: a read finds nothing to read from.
    EXPECT_EQ(rig.run(kReadDataSCANLIB), STATUS_INVALIDPARAM);

    ASSERT_TRUE(rig.scanPage(request, 16, image).ok());
    EXPECT_TRUE(image == rig.expectedImage(request, request.rotate));
    const ResourceFigures after = resourceFigures();
    EXPECT_EQ(after.handles, before.handles);
    EXPECT_EQ(after.globalBlocks, before.globalBlocks);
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

}  // namespace
}  // namespace kvarn::reliability
