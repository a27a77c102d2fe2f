// The pieces every filter is built on, seen through probe filters of the test's own: the source
// rules of setImageSource, and the trace of the shared operations under the name a filter gives.
#include "ipm/stage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "ipm/kit/filter_kit.h"
#include "ipm/kit/trace_text.h"
#include "ipm/trace.h"
#include "kit/test_env.h"

namespace {

using namespace kvarn::ipm;
using kvarn::test::Image;
using kvarn::test::MemorySource;

// A pass-through filter that uses the stage for everything it can.
class ProbeFilter final : public CIpmTransformStage<IIpmNullImageFilter> {
  public:
    explicit ProbeFilter(SourceRule rule = SourceRule::kNotNull)
        : CIpmTransformStage("CIpmProbe", rule) {}
    HRESULT initialize() override {
        traceCall("initialize");
        return traceResult(initializeFromSource());
    }
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override {
        return m_pSource ? m_pSource->getLinesData(nLine, pImageBuffer, lpdwResult) : E_POINTER;
    }
};

// A first stage whose sizes are its parameters.
class ProbeSource final : public CIpmSourceStage<IIpmFillSource> {
  public:
    ProbeSource() : CIpmSourceStage("CIpmProbeSource") {}
    HRESULT initialize() override { return S_OK; }
    HRESULT uninitialize() override { return S_OK; }
    HRESULT getLinesData(DWORD, BYTE*, DWORD*) override { return E_FAIL; }
    HRESULT setParameters(DWORD width, DWORD height, DWORD bpp, DWORD, const BYTE*) override {
        m_width = width;
        m_height = height;
        m_lineSize = width * bpp;
        return S_OK;
    }
};

TEST(StageTest, SetImageSourceFollowsTheRuleTheFilterChose) {
    const struct {
        const char* name;
        SourceRule rule;
        HRESULT nullAfterA;  // setImageSource(nullptr) while source a is set
        HRESULT initialize;  // then initialize: S_OK while a is still set
        HRESULT secondB;     // then setImageSource(&b)
        DWORD height;        // the height initialize then takes: a's 3 or b's 5
    } cases[] = {
        {"not null", SourceRule::kNotNull, E_POINTER, S_OK, S_OK, 5},
        {"any pointer", SourceRule::kAnyPointer, S_OK, E_POINTER, S_OK, 5},
        {"only one", SourceRule::kOnlyOne, E_FAIL, S_OK, E_FAIL, 3},
    };
    for (const auto& c : cases) {
        MemorySource a(Image::blank(4, 3, 4, 4));
        MemorySource b(Image::blank(4, 5, 4, 4));
        ProbeFilter filter(c.rule);
        EXPECT_EQ(filter.setImageSource(&a), S_OK) << c.name;
        EXPECT_EQ(filter.setImageSource(nullptr), c.nullAfterA) << c.name;
        EXPECT_EQ(filter.initialize(), c.initialize) << c.name;
        EXPECT_EQ(filter.setImageSource(&b), c.secondB) << c.name;
        EXPECT_EQ(filter.initialize(), S_OK) << c.name;
        EXPECT_EQ(filter.getImageHeight(), c.height) << c.name;
        // uninitialize forgets the source, so every rule takes a new one.
        EXPECT_EQ(filter.uninitialize(), S_OK) << c.name;
        EXPECT_EQ(filter.setImageSource(&b), S_OK) << c.name;
    }
}

class StageTraceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        resetTrace();
        registry.setString(kvarn::test::kDebugKey, "LogDir", folder.str());
    }
    void TearDown() override { resetTrace(); }

    std::string logText() const {
        return kvarn::test::readTextFile(folder.file("KvarnIPMLog.txt"));
    }

    kvarn::test::ScopedRegistry registry;
    kvarn::test::TempDir folder;
};

// Both destructor forms: a transform's runs uninitialize between its entry and its return, a
// first stage's does not.
TEST_F(StageTraceTest, SharedOperationsTraceUnderTheGivenName) {
    registry.setDword(kvarn::test::kDebugKey, "LogFlagIPM", 1);
    ASSERT_EQ(logStart("KvarnIPMLog.txt", "Kvar"), 1);
    const size_t header = logText().size();
    std::string sourceHex;
    {
        auto source = std::make_unique<ProbeSource>();
        source->setParameters(7, 2, 3, 0, nullptr);
        auto filter = std::make_unique<ProbeFilter>();
        filter->setImageSource(source.get());
        filter->initialize();
        filter->getLineBufferSize();
        sourceHex = kvarn::test::traceHex(source.get());
    }
    // clang-format off
    const std::string expected =
        " \n" "CIpmProbeSource::CIpmProbeSource()\n" "  Return()\n"
        " \n" "CIpmProbe::CIpmProbe()\n" "  Return()\n"
        " \n" "CIpmProbe::setImageSource()\n"
              "  *pIIpmImageSource = " + sourceHex + "\n"
              "  Return( S_OK )\n"
        " \n" "CIpmProbe::initialize()\n"
              "  CIpmProbeSource::getImageHeight()\n" "    Return( 2 )\n"
              "  CIpmProbeSource::getImageWidth()\n" "    Return( 7 )\n"
              "  CIpmProbeSource::getLineBufferSize()\n" "    Return( 21 )\n"
              "  Return( S_OK )\n"
        " \n" "CIpmProbe::getLineBufferSize()\n" "  Return( 21 )\n"
        " \n" "CIpmProbe::~CIpmProbe()\n"
              "  CIpmProbe::uninitialize()\n" "    Return( S_OK )\n"
              "  Return()\n"
        " \n" "CIpmProbeSource::~CIpmProbeSource()\n" "  Return()\n";
    // clang-format on
    EXPECT_EQ(logText().substr(header), expected);
}

TEST_F(StageTraceTest, WithTheLogOffTheStageWritesNothing) {
    registry.setDword(kvarn::test::kDebugKey, "LogFlagIPM", 0);
    logStart("KvarnIPMLog.txt", "Kvar");
    {
        MemorySource source(Image::blank(4, 3, 4, 4));
        ProbeFilter filter;
        filter.setImageSource(&source);
        filter.initialize();
        filter.getImageWidth();
    }
    EXPECT_EQ(traceIndentation(), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

}  // namespace
