// The filter contract on a chain of three stages: source -> table lookup -> gray-to-bitonal ->
// bitonal reverse.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ipm/filters/bitonal.h"
#include "ipm/filters/table_lookup.h"
#include "ipm/filters/test_sources.h"
#include "ipm/kit/filter_kit.h"
#include "ipm/kit/trace_text.h"
#include "ipm/trace.h"
#include "kit/test_env.h"

namespace {

using namespace kvarn::ipm;
using kvarn::test::Image;
using kvarn::test::MemorySource;
using kvarn::test::traceHex;

// Gray 10 x 3 at stride 12.
Image grayRamp() {
    Image image = Image::blank(10, 3, 10, 12);
    for (size_t i = 0; i < image.bytes.size(); ++i)
        image.bytes[i] = static_cast<BYTE>(i * 9);
    return image;
}

struct Chain {
    explicit Chain(Image image) : source(std::move(image)) {
        for (int i = 0; i < 256; ++i)
            table[i] = static_cast<BYTE>(255 - i);
        lookup = std::make_unique<CIpmTableLookupG>();
        toBitonal = std::make_unique<CIpmGrayToBitonal>();
        reverse = std::make_unique<CIpmBitonalReverse>();
    }
    void connect() {
        lookup->setImageSource(&source);
        lookup->setParameters(table);
        toBitonal->setImageSource(lookup.get());
        toBitonal->setParameters();
        reverse->setImageSource(toBitonal.get());
        reverse->setParameters();
    }

    MemorySource source;
    BYTE table[256];
    std::unique_ptr<CIpmTableLookupG> lookup;
    std::unique_ptr<CIpmGrayToBitonal> toBitonal;
    std::unique_ptr<CIpmBitonalReverse> reverse;
};

TEST(ContractTest, InitializeRunsFromTheFirstStageOutwardsAndEachStageTakesItsSizes) {
    Chain chain(grayRamp());
    chain.connect();
    ASSERT_EQ(chain.reverse->initialize(), S_OK);
    // The source was initialized before anything asked for its sizes.
    EXPECT_EQ(chain.source.calls(),
              (std::vector<std::string>{"initialize", "getImageHeight", "getImageWidth",
                                        "getLineBufferSize"}));
    EXPECT_EQ(chain.lookup->getLineBufferSize(), 12u);
    EXPECT_EQ(chain.toBitonal->getLineBufferSize(), 2u);
    EXPECT_EQ(chain.reverse->getImageWidth(), 10u);
    EXPECT_EQ(chain.reverse->getImageHeight(), 3u);
    EXPECT_EQ(chain.reverse->getLineBufferSize(), 2u);

    HRESULT hr = E_FAIL;
    const std::vector<BYTE> out = kvarn::test::pullLines(*chain.reverse, {2, 1}, &hr);
    EXPECT_EQ(hr, S_OK);
    // Inverted, then bits set below 128, then inverted again: a bit is set where v >= 128.
    std::vector<BYTE> expected(6, 0);
    const Image& in = chain.source.image();
    for (DWORD y = 0; y < 3; ++y) {
        for (DWORD x = 0; x < 10; ++x) {
            if (in.line(y)[x] >= 128)
                expected[y * 2 + x / 8] |= static_cast<BYTE>(0x80 >> x % 8);
        }
        expected[y * 2 + 1] |= 0x3F;  // the unused bits of the last byte, 0 before the reverse
    }
    EXPECT_EQ(out, expected);
}

TEST(ContractTest, UninitializeOnTheLastStageLeavesEveryStageWithoutASource) {
    Chain chain(grayRamp());
    chain.connect();
    ASSERT_EQ(chain.reverse->initialize(), S_OK);
    EXPECT_EQ(chain.reverse->uninitialize(), S_OK);
    EXPECT_EQ(chain.source.uninitializeCount(), 1);
    EXPECT_EQ(chain.reverse->initialize(), E_POINTER);
    EXPECT_EQ(chain.toBitonal->initialize(), E_POINTER);
    EXPECT_EQ(chain.lookup->initialize(), E_POINTER);
    EXPECT_EQ(chain.reverse->uninitialize(), S_OK);
    // Deleting upstream stages first touches no deleted stage.
    chain.lookup.reset();
    chain.toBitonal.reset();
    chain.reverse.reset();
    EXPECT_EQ(chain.source.uninitializeCount(), 1);
}

TEST(ContractTest, DeletingAStageUninitializesUpstreamButDeletesNothing) {
    Chain chain(grayRamp());
    chain.connect();
    ASSERT_EQ(chain.reverse->initialize(), S_OK);
    chain.reverse.reset();
    EXPECT_EQ(chain.source.uninitializeCount(), 1);
    // The table lookup, still alive, takes a new source.
    EXPECT_EQ(chain.lookup->setImageSource(&chain.source), S_OK);
    EXPECT_EQ(chain.lookup->initialize(), S_OK);
}

// Deleting a chain from its first stage: each stage forgets the library stage it was fed by, so
// nothing calls a deleted stage.
TEST(ContractTest, DeletingASourceFirstLeavesNoPointerToIt) {
    Chain chain(grayRamp());
    chain.connect();
    ASSERT_EQ(chain.reverse->initialize(), S_OK);
    chain.lookup.reset();
    EXPECT_EQ(chain.source.uninitializeCount(), 1);
    EXPECT_EQ(chain.toBitonal->initialize(), E_POINTER);
    chain.toBitonal.reset();
    EXPECT_EQ(chain.reverse->initialize(), E_POINTER);
    EXPECT_EQ(chain.reverse->uninitialize(), S_OK);
    chain.reverse.reset();
    EXPECT_EQ(chain.source.uninitializeCount(), 1);
}

// One source feeding several stages, and a stage whose source was replaced.
TEST(ContractTest, EveryStageFedByADeletedSourceForgetsIt) {
    auto fill = std::make_unique<CIpmFillSource>();
    auto other = std::make_unique<CIpmFillSource>();
    const BYTE pattern[] = {7};
    fill->setParameters(4, 2, 1, 1, pattern);
    other->setParameters(4, 3, 1, 1, pattern);
    CIpmNull first, second, replaced;
    ASSERT_EQ(first.setImageSource(fill.get()), S_OK);
    ASSERT_EQ(second.setImageSource(fill.get()), S_OK);
    ASSERT_EQ(replaced.setImageSource(fill.get()), S_OK);
    ASSERT_EQ(replaced.setImageSource(other.get()), S_OK);
    fill.reset();
    EXPECT_EQ(first.initialize(), E_POINTER);
    EXPECT_EQ(second.initialize(), E_POINTER);
    ASSERT_EQ(replaced.initialize(), S_OK);
    EXPECT_EQ(replaced.getImageHeight(), 3u);
    other.reset();
    EXPECT_EQ(replaced.initialize(), E_POINTER);
}

TEST(ContractTest, FailingSourceCodesPassThroughTheChain) {
    const HRESULT codes[] = {E_FAIL, E_OUTOFMEMORY, E_INVALIDARG, HFILE_ERROR,
                             static_cast<HRESULT>(0x80001234)};
    for (HRESULT code : codes) {
        Chain chain(grayRamp());
        chain.connect();
        chain.source.failInitialize(code);
        EXPECT_EQ(chain.reverse->initialize(), code);

        chain.source.failInitialize(S_OK);
        chain.source.failLinesAt(1, code, 77);
        ASSERT_EQ(chain.reverse->initialize(), S_OK);
        BYTE buffer[6];
        DWORD result = 0;
        EXPECT_EQ(chain.reverse->getLinesData(3, buffer, &result), S_OK);
        result = 0;
        EXPECT_EQ(chain.reverse->getLinesData(3, buffer, &result), code);
        EXPECT_EQ(result, 3u * chain.reverse->getLineBufferSize());
    }
}

// What each filter reports on its own over a failing source.
TEST(ContractTest, EachFilterReturnsTheSourceFailureWithItsByteCount) {
    BYTE table[768] = {};
    const struct {
        const char* name;
        std::function<std::unique_ptr<IIpmImageSource>(IIpmImageSource*)> make;
        DWORD expectedResult;  // 77 is the source's count, 999 the caller's value left alone
    } cases[] = {
        {"table lookup",
         [&](IIpmImageSource* s) {
             auto f = std::make_unique<CIpmTableLookupG>();
             f->setImageSource(s);
             f->setParameters(table);
             return f;
         },
         77},
        {"gray to bitonal",
         [](IIpmImageSource* s) {
             auto f = std::make_unique<CIpmGrayToBitonal>();
             f->setImageSource(s);
             return f;
         },
         999},
        {"bitonal reverse",
         [](IIpmImageSource* s) {
             auto f = std::make_unique<CIpmBitonalReverse>();
             f->setImageSource(s);
             return f;
         },
         2 * 12},
        {"null",
         [](IIpmImageSource* s) {
             auto f = std::make_unique<CIpmNull>();
             f->setImageSource(s);
             return f;
         },
         77},
    };
    for (const auto& c : cases) {
        MemorySource source(grayRamp());
        source.failLinesAt(0, E_FAIL, 77);
        auto filter = c.make(&source);
        ASSERT_EQ(filter->initialize(), S_OK) << c.name;
        std::vector<BYTE> buffer(2 * 12, 0x5A);
        DWORD result = 999;
        EXPECT_EQ(filter->getLinesData(2, buffer.data(), &result), E_FAIL) << c.name;
        EXPECT_EQ(result, c.expectedResult) << c.name;
        EXPECT_EQ(buffer, std::vector<BYTE>(2 * 12, 0x5A)) << c.name << ": lines left as they were";
    }
}

TEST(ContractTest, InitializeWithoutSourceIsEPointerAndUninitializeIsSOk) {
    CIpmTableLookupC lookup;
    CIpmGrayToBitonal toBitonal;
    CIpmBitonalReverse reverse;
    CIpmNull null;
    for (IIpmImageSource* stage :
         std::vector<IIpmImageSource*>{&lookup, &toBitonal, &reverse, &null}) {
        EXPECT_EQ(stage->initialize(), E_POINTER);
        EXPECT_EQ(stage->uninitialize(), S_OK);
        BYTE buffer[4];
        DWORD result = 0;
        EXPECT_EQ(stage->getLinesData(1, buffer, &result), E_POINTER);
    }
}

// The trace of a whole chain, line for line. Addresses the test cannot know are '?'.
TEST(ContractTest, TraceOfAChainShowsEveryCallAtItsDepth) {
    kvarn::test::ScopedRegistry registry;
    kvarn::test::TempDir folder;
    resetTrace();
    registry.setString(kvarn::test::kDebugKey, "LogDir", folder.str());
    registry.setDword(kvarn::test::kDebugKey, "LogFlagIPM", 1);
    ASSERT_EQ(logStart("KvarnIPMLog.txt", "Kvar"), 1);
    const size_t header = kvarn::test::readTextFile(folder.file("KvarnIPMLog.txt")).size();

    // clang-format off
    std::vector<std::string> expected;
    {
        Chain chain(grayRamp());
        chain.connect();
        chain.reverse->initialize();
        BYTE buffer[6];
        DWORD result = 0;
        chain.reverse->getLinesData(3, buffer, &result);
        chain.reverse->uninitialize();
        const std::string source = traceHex(&chain.source);
        const std::string table = traceHex(chain.table);
        const std::string lookup = traceHex(chain.lookup.get());
        const std::string toBitonal = traceHex(chain.toBitonal.get());
        const std::string out = traceHex(buffer);
        expected = {
            " ", "CIpmTableLookup::CIpmTableLookup()", "  Return()",
            " ", "CIpmGrayToBitonal::CIpmGrayToBitonal()", "  Return()",
            " ", "CIpmBitonalReverse::CIpmBitonalReverse()", "  Return()",
            " ", "CIpmTableLookup::setImageSource()",
                 "  *pIIpmImageSource = " + source,
                 "  Return( S_OK )",
            " ", "CIpmTableLookup::setParameters()",
                 "  *pTransTable = " + table,
                 "  Return( S_OK )",
            " ", "CIpmGrayToBitonal::setImageSource()",
                 "  *pIIpmImageSource = " + lookup,
                 "  Return( S_OK )",
            " ", "CIpmGrayToBitonal::setParameters()",
                 "  threshold = 128",
                 "  Return( S_OK )",
            " ", "CIpmBitonalReverse::setImageSource()",
                 "  *pIIpmImageSource = " + toBitonal,
                 "  Return( S_OK )",
            " ", "CIpmBitonalReverse::setParameters()",
                 "  Return( S_OK )",
            " ", "CIpmBitonalReverse::initialize()",
                 "  CIpmGrayToBitonal::initialize()",
                 "    CIpmTableLookup::initialize()",
                 "      Return( S_OK )",
                 "    CIpmTableLookup::getImageHeight()",
                 "      Return( 3 )",
                 "    CIpmTableLookup::getImageWidth()",
                 "      Return( 10 )",
                 "    CIpmTableLookup::getLineBufferSize()",
                 "      Return( 12 )",
                 "    Return( S_OK )",
                 "  CIpmGrayToBitonal::getImageHeight()",
                 "    Return( 3 )",
                 "  CIpmGrayToBitonal::getImageWidth()",
                 "    Return( 10 )",
                 "  CIpmGrayToBitonal::getLineBufferSize()",
                 "    Return( 2 )",
                 "  Return( S_OK )",
            " ", "CIpmBitonalReverse::getLinesData()",
                 "  nLine = 3",
                 "  *pImageBuffer = " + out,
                 "  CIpmGrayToBitonal::getLinesData()",
                 "    nLine = 3",
                 "    *pImageBuffer = " + out,
                 "    CIpmTableLookup::getLinesData()",
                 "      nLine = 3",
                 "      *pImageBuffer = 0x????????",  // the gray-to-bitonal filter's own buffer
                 "      Return( S_OK )",
                 "    Return( S_OK )",
                 "  Return( S_OK )",
            " ", "CIpmBitonalReverse::uninitialize()",
                 "  CIpmGrayToBitonal::uninitialize()",
                 "    CIpmTableLookup::uninitialize()",
                 "      Return( S_OK )",
                 "    Return( S_OK )",
                 "  Return( S_OK )",
            // The chain goes from its last stage: each destructor uninitializes its stage.
            " ", "CIpmBitonalReverse::~CIpmBitonalReverse()",
                 "  CIpmBitonalReverse::uninitialize()",
                 "    Return( S_OK )",
                 "  Return()",
            " ", "CIpmGrayToBitonal::~CIpmGrayToBitonal()",
                 "  CIpmGrayToBitonal::uninitialize()",
                 "    Return( S_OK )",
                 "  Return()",
            " ", "CIpmTableLookup::~CIpmTableLookup()",
                 "  CIpmTableLookup::uninitialize()",
                 "    Return( S_OK )",
                 "  Return()",
        };
    }
    // clang-format on
    std::string text;
    for (const std::string& line : expected)
        text += line + "\n";
    const std::string traced =
        kvarn::test::readTextFile(folder.file("KvarnIPMLog.txt")).substr(header);
    EXPECT_TRUE(kvarn::test::matchesWithHoles(traced, text)) << traced;
    resetTrace();
}

}  // namespace
