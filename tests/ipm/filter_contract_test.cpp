// The filter contract, run over every row of the factory table that has a class: the checks every
// filter owes whatever it computes. A class joins by its contract row below, which says how to
// feed and parameterise it; a class without one fails the coverage test.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "filter_catalog.h"
#include "ipm/factory.h"
#include "ipm/jpeg_stream.h"
#include "ipm/kit/filter_kit.h"
#include "ipm/trace.h"
#include "kit/test_env.h"

namespace {

using namespace kvarn::ipm;
using kvarn::test::Image;
using kvarn::test::MemorySource;
using kvarn::test::TempDir;

// What a filter reports in *lpdwResult when its source's getLinesData fails.
enum class FailedCount {
    kLinesTimesStride,  // nLine x getLineBufferSize(), the usual rule
    kSourceCount,       // the count the source reported, passed through
    kCallerValue,       // the caller's value, left as it was
    kLinesDelivered,    // the bytes of the lines made before the failure (0 here)
};

using SetSource = HRESULT (*)(IIpmImageSource& filter, IIpmImageSource* source);

// setImageSource through the interface of the filter's name.
template <class Interface>
HRESULT setSourceOf(IIpmImageSource& filter, IIpmImageSource* source) {
    return static_cast<Interface&>(filter).setImageSource(source);
}

struct ContractRow {
    const char* name;               // the first name of the catalog row
    SetSource setSource = nullptr;  // null for a first stage
    // The source's image (transform filters); empty: random lines of the row's first format.
    std::function<Image(std::mt19937&)> sourceImage = {};
    // Everything after setImageSource that makes initialize succeed; `folder` holds any file.
    std::function<void(IIpmImageSource&, const TempDir& folder)> parameterise = {};
    FailedCount failedCount = FailedCount::kLinesTimesStride;
    bool byteMode = false;  // a compressed-data source: it serves byte requests (nLine 0) only
    // Departures from the usual contract that the filter's own description asks for.
    bool initializeFailureIsEFail = false;     // a failing source initialize is answered E_FAIL
    bool halftonesAFailedRead = false;         // a failed read that reports bytes is processed
    bool readsSourceOnlyAtInitialize = false;  // getLinesData never asks the source
    bool keepsSourceOnDeletion = false;  // keeps its source after uninitialize; the destructor
                                         // does not call it
};

// A small gray page as the JPEG stream a compressed-data source serves, with the page's sizes.
Image jpegStreamImage() {
    std::mt19937 rng(4);
    const Image page = kvarn::test::smoothImage(rng, kvarn::test::PixelFormat::kGray, 13, 6);
    Image stream = Image::blank(13, 6, 13, 13);
    stream.bytes = kvarn::test::encodeJpeg(page, kvarn::test::PixelFormat::kGray);
    return stream;
}

// Coefficients that keep each pixel: 256 at the centre of every channel.
template <size_t kChannels>
std::vector<LONG> centreMatrix() {
    std::vector<LONG> k(9 * kChannels, 0);
    for (size_t c = 0; c < kChannels; ++c)
        k[4 * kChannels + c] = 256;
    return k;
}

// A scaler of the 13 x 6 source image to 8 x 4 pixels of `bytesPerPixel` bytes.
template <class Interface>
ContractRow scalerRow(const char* name, DWORD bytesPerPixel) {
    return {
        .name = name,
        .setSource = setSourceOf<Interface>,
        .parameterise =
            [bytesPerPixel](IIpmImageSource& f, const TempDir&) {
                static_cast<Interface&>(f).setParameters(8, 4, 8 * bytesPerPixel);
            },
    };
}

// In catalog order.
const ContractRow kContractRows[] = {
    {.name = "IIpmNullImageFilter",
     .setSource = setSourceOf<IIpmNullImageFilter>,
     .failedCount = FailedCount::kSourceCount},
    {
        .name = "IIpmMatrix3C",
        .setSource = setSourceOf<IIpmMatrix3C>,
        .parameterise =
            [](IIpmImageSource& f, const TempDir&) {
                static_cast<IIpmMatrix3C&>(f).setParameters(centreMatrix<3>().data());
            },
        .failedCount = FailedCount::kSourceCount,
    },
    {
        .name = "IIpmMatrix3G",
        .setSource = setSourceOf<IIpmMatrix3G>,
        .parameterise =
            [](IIpmImageSource& f, const TempDir&) {
                static_cast<IIpmMatrix3G&>(f).setParameters(centreMatrix<1>().data());
            },
        .failedCount = FailedCount::kSourceCount,
    },
    {
        .name = "IIpmIcm",
        .setSource = setSourceOf<IIpmIcm>,
        .parameterise =
            [](IIpmImageSource& f, const TempDir&) {
                static_cast<IIpmIcm&>(f).setParameters("sRGB.icm", "scanner.icm", "");
            },
        .failedCount = FailedCount::kSourceCount,
    },
    {
        .name = "IIpmTableLookupC",
        .setSource = setSourceOf<IIpmTableLookupC>,
        .parameterise =
            [](IIpmImageSource& f, const TempDir&) {
                std::vector<BYTE> table(768);
                for (size_t i = 0; i < table.size(); ++i)
                    table[i] = static_cast<BYTE>(255 - i % 256);
                static_cast<IIpmTableLookupC&>(f).setParameters(table.data());
            },
        .failedCount = FailedCount::kSourceCount,
    },
    {
        .name = "IIpmTableLookupG",
        .setSource = setSourceOf<IIpmTableLookupG>,
        .parameterise =
            [](IIpmImageSource& f, const TempDir&) {
                std::vector<BYTE> table(256);
                for (size_t i = 0; i < table.size(); ++i)
                    table[i] = static_cast<BYTE>(255 - i);
                static_cast<IIpmTableLookupG&>(f).setParameters(table.data());
            },
        .failedCount = FailedCount::kSourceCount,
    },
    {
        .name = "IIpmBrightnessContrastC",
        .setSource = setSourceOf<IIpmBrightnessContrastC>,
        .parameterise =
            [](IIpmImageSource& f, const TempDir&) {
                static_cast<IIpmBrightnessContrastC&>(f).setParameters(10, 20);
            },
        .failedCount = FailedCount::kSourceCount,
    },
    {
        .name = "IIpmBrightnessContrastG",
        .setSource = setSourceOf<IIpmBrightnessContrastG>,
        .parameterise =
            [](IIpmImageSource& f, const TempDir&) {
                static_cast<IIpmBrightnessContrastG&>(f).setParameters(-10, 40);
            },
        .failedCount = FailedCount::kSourceCount,
    },
    {
        .name = "IIpmColorToGray",
        .setSource = setSourceOf<IIpmColorToGray>,
        .parameterise = [](IIpmImageSource& f,
                           const TempDir&) { static_cast<IIpmColorToGray&>(f).setParameters(); },
    },
    {
        .name = "IIpmGrayToColor",
        .setSource = setSourceOf<IIpmGrayToColor>,
        .parameterise = [](IIpmImageSource& f,
                           const TempDir&) { static_cast<IIpmGrayToColor&>(f).setParameters(); },
        .failedCount = FailedCount::kSourceCount,
    },
    {
        .name = "IIpmGrayToBitonal",
        .setSource = setSourceOf<IIpmGrayToBitonal>,
        .parameterise = [](IIpmImageSource& f,
                           const TempDir&) { static_cast<IIpmGrayToBitonal&>(f).setParameters(); },
        .failedCount = FailedCount::kCallerValue,
    },
    {
        .name = "IIpmBitonalToGray",
        .setSource = setSourceOf<IIpmBitonalToGray>,
        .parameterise = [](IIpmImageSource& f,
                           const TempDir&) { static_cast<IIpmBitonalToGray&>(f).setParameters(); },
        .failedCount = FailedCount::kCallerValue,
    },
    {
        .name = "IIpmErrorDiffusion1G",
        .setSource = setSourceOf<IIpmErrorDiffusion1G>,
        .parameterise =
            [](IIpmImageSource& f, const TempDir&) {
                static_cast<IIpmErrorDiffusion1G&>(f).setParameters();
            },
        .failedCount = FailedCount::kSourceCount,
        .halftonesAFailedRead = true,
    },
    {
        .name = "IIpmErrorDiffusion2G",
        .setSource = setSourceOf<IIpmErrorDiffusion2G>,
        .parameterise =
            [](IIpmImageSource& f, const TempDir&) {
                static_cast<IIpmErrorDiffusion2G&>(f).setParameters();
            },
    },
    {
        .name = "IIpmTileC",
        .setSource = setSourceOf<IIpmTileC>,
        .parameterise = [](IIpmImageSource& f,
                           const TempDir&) { static_cast<IIpmTileC&>(f).setParameters(20, 9); },
        .readsSourceOnlyAtInitialize = true,
        .keepsSourceOnDeletion = true,
    },
    {
        .name = "IIpmTileG",
        .setSource = setSourceOf<IIpmTileG>,
        .parameterise = [](IIpmImageSource& f,
                           const TempDir&) { static_cast<IIpmTileG&>(f).setParameters(20, 9); },
        .readsSourceOnlyAtInitialize = true,
        .keepsSourceOnDeletion = true,
    },
    {
        .name = "CIpmBmpSourceC",
        .parameterise =
            [](IIpmImageSource& f, const TempDir& folder) {
                std::mt19937 rng(3);
                const Image rgb = kvarn::test::randomImage(rng, PixelFormat::kColor, 5, 3, 15);
                kvarn::test::writeFile(folder.file("in.bmp"), kvarn::test::bmpFile(rgb));
                static_cast<IIpmBmpSourceC&>(f).setParameters(folder.file("in.bmp").c_str());
            },
    },
    {
        .name = "CIpmFillSource",
        .parameterise =
            [](IIpmImageSource& f, const TempDir&) {
                const BYTE pattern[] = {1, 2, 3};
                static_cast<IIpmFillSource&>(f).setParameters(5, 4, 1, 3, pattern);
            },
    },
    {
        .name = "IIpmVoid",
        .setSource = setSourceOf<IIpmVoid>,
        .parameterise =
            [](IIpmImageSource& f, const TempDir&) {
                static_cast<IIpmVoid&>(f).setParameters(2, 1, 1, 2, 2, 0);  // gray
            },
        .failedCount = FailedCount::kSourceCount,
        .initializeFailureIsEFail = true,
    },
    {
        .name = "IIpmBitScale",
        .setSource = setSourceOf<IIpmBitScale>,
        .parameterise =
            [](IIpmImageSource& f, const TempDir&) {
                static_cast<IIpmBitScale&>(f).setParameters(10, 8, 2);
            },
        .failedCount = FailedCount::kLinesDelivered,
    },
    {
        .name = "IIpmColorMatching",
        .setSource = setSourceOf<IIpmColorMatching>,
        .parameterise =
            [](IIpmImageSource& f, const TempDir& folder) {
                // A header whose table is 3 bytes long: cell 0 raises red by 5.
                std::vector<BYTE> file(63, 0);
                file[56] = 3;
                file[60] = 5;
                kvarn::test::writeFile(folder.file("table.clm"), file);
                static_cast<IIpmColorMatching&>(f).setParameters(folder.file("table.clm").c_str(),
                                                                 nullptr);
            },
        .failedCount = FailedCount::kSourceCount,
    },
    {
        // Zero bytes are a stream of category-0 codes: each 16 bytes one line of 2 samples.
        .name = "IIpmLossLessJpeg",
        .setSource = setSourceOf<IIpmLossLessJpeg>,
        .sourceImage = [](std::mt19937&) { return Image::blank(2, 6, 16, 16); },
        .parameterise =
            [](IIpmImageSource& f, const TempDir&) {
                static_cast<IIpmLossLessJpeg&>(f).setParameters(1, 8);
            },
        .failedCount = FailedCount::kLinesDelivered,
        .keepsSourceOnDeletion = true,
    },
    {
        .name = "IIpmByteHandling",
        .setSource = setSourceOf<IIpmByteHandling>,
        .parameterise =
            [](IIpmImageSource& f, const TempDir&) {
                static_cast<IIpmByteHandling&>(f).setParameters(13, 0, 0);
            },
    },
    {
        .name = "IIpmBitonalReverse",
        .setSource = setSourceOf<IIpmBitonalReverse>,
        .parameterise = [](IIpmImageSource& f,
                           const TempDir&) { static_cast<IIpmBitonalReverse&>(f).setParameters(); },
    },
    {
        .name = "IIpmLineToDot",
        .setSource = setSourceOf<IIpmLineToDot>,
        .sourceImage =
            [](std::mt19937& rng) {
                return kvarn::test::randomImage(rng, kvarn::test::PixelFormat::kColor, 13, 6, 42);
            },
        .parameterise = [](IIpmImageSource& f,
                           const TempDir&) { static_cast<IIpmLineToDot&>(f).setParameters(); },
    },
    {
        .name = "IIpmDotToLine",
        .setSource = setSourceOf<IIpmDotToLine>,
        .parameterise = [](IIpmImageSource& f,
                           const TempDir&) { static_cast<IIpmDotToLine&>(f).setParameters(); },
    },
    {
        .name = "IIpmLineGap",
        .setSource = setSourceOf<IIpmLineGap>,
        .parameterise = [](IIpmImageSource& f,
                           const TempDir&) { static_cast<IIpmLineGap&>(f).setParameters(2); },
    },
    {
        .name = "IIpmLineGapMake",
        .setSource = setSourceOf<IIpmLineGapMake>,
        .parameterise = [](IIpmImageSource& f,
                           const TempDir&) { static_cast<IIpmLineGapMake&>(f).setParameters(2); },
    },
    scalerRow<IIpmAveLinearColor>("IIpmAveLinearColor", 3),
    scalerRow<IIpmAveLinearGray>("IIpmAveLinearGray", 1),
    scalerRow<IIpmAverageColor>("IIpmAverageColor", 3),
    scalerRow<IIpmAverageGray>("IIpmAverageGray", 1),
    scalerRow<IIpmBiLinearColor>("IIpmBiLinearColor", 3),
    scalerRow<IIpmBiLinearGray>("IIpmBiLinearGray", 1),
    scalerRow<IIpmLinearColor>("IIpmLinearColor", 3),
    scalerRow<IIpmLinearGray>("IIpmLinearGray", 1),
    {
        .name = "IIpmLinearMono",
        .setSource = setSourceOf<IIpmLinearMono>,
        .parameterise =
            [](IIpmImageSource& f, const TempDir&) {
                static_cast<IIpmLinearMono&>(f).setParameters(20, 9, 3);
            },
    },
    {
        .name = "IIpmJpeg",
        .setSource = setSourceOf<IIpmJpeg>,
        .sourceImage = [](std::mt19937&) { return jpegStreamImage(); },
        .parameterise = [](IIpmImageSource& f,
                           const TempDir&) { static_cast<IIpmJpeg&>(f).setParameters(); },
        .failedCount = FailedCount::kLinesDelivered,
    },
    {
        .name = "IIpmImageSourceRotate",
        .parameterise =
            [](IIpmImageSource& f, const TempDir& folder) {
                kvarn::test::writeFile(folder.file("scan.raw"), std::vector<BYTE>(5 * 3 * 4, 7));
                static_cast<IIpmImageSourceRotate&>(f).setParameters(
                    5, 5, 4, 1, 0, 90, folder.file("scan.raw").c_str());
            },
    },
    {
        .name = "IIpmImageSourceJpeg",
        .parameterise =
            [](IIpmImageSource& f, const TempDir& folder) {
                kvarn::test::writeFile(folder.file("scan.jpg"), jpegStreamImage().bytes);
                static_cast<IIpmImageSourceJpeg&>(f).setParameters(folder.file("scan.jpg").c_str());
            },
        .byteMode = true,
    },
};

constexpr HRESULT kOddFailure = static_cast<HRESULT>(0x80001234);
constexpr DWORD kReportedBytes = 77;
constexpr DWORD kCallerValue = 999;

const ContractRow* contractRow(const FilterRow& row) {
    for (const ContractRow& c : kContractRows) {
        if (std::string(c.name) == row.name)
            return &c;
    }
    return nullptr;
}

bool hasClass(const FilterRow& row) {
    return std::unique_ptr<IIpmImageSource>(createFilter(row.name)) != nullptr;
}

std::vector<const FilterRow*> rowsWithAClass() {
    std::vector<const FilterRow*> rows;
    for (const FilterRow& row : filterCatalog()) {
        if (hasClass(row))
            rows.push_back(&row);
    }
    return rows;
}

// The first of the image formats the row takes.
PixelFormat firstInput(const FilterRow& row) {
    for (PixelFormat format : {PixelFormat::kGray, PixelFormat::kColor, PixelFormat::kBitonal}) {
        if (row.input.contains(format))
            return format;
    }
    return PixelFormat::kGray;
}

TEST(FilterContractCoverage, EveryRowWithAClassHasAContractRow) {
    for (const FilterRow* row : rowsWithAClass()) {
        const ContractRow* c = contractRow(*row);
        EXPECT_NE(c, nullptr) << row->name << " has a class but no contract row";
        if (c) {
            EXPECT_EQ(c->setSource == nullptr, isSourceRow(*row)) << row->name;
        }
    }
    for (const ContractRow& c : kContractRows) {
        const FilterRow* row = findFilterRow(c.name);
        EXPECT_TRUE(row && row->name == std::string(c.name) && hasClass(*row))
            << c.name << ": a contract row for no class";
    }
}

// Every test runs with the trace log on, so that the depth of every traced call is checked.
class FilterContractTest : public ::testing::TestWithParam<const FilterRow*> {
  protected:
    void SetUp() override {
        m_contract = contractRow(row());
        ASSERT_NE(m_contract, nullptr) << row().name << " has no contract row";
        resetTrace();
        m_registry.setString(kvarn::test::kDebugKey, "LogDir", m_folder.str());
        m_registry.setDword(kvarn::test::kDebugKey, "LogFlagIPM", 1);
        ASSERT_EQ(logStart("KvarnIPMLog.txt", "Kvar"), 1);
    }
    void TearDown() override { resetTrace(); }

    const FilterRow& row() const { return *GetParam(); }
    bool isSource() const { return m_contract->setSource == nullptr; }

    std::unique_ptr<IIpmImageSource> makeFilter() {
        std::unique_ptr<IIpmImageSource> filter(createFilter(row().name));
        EXPECT_NE(filter, nullptr);
        return filter;
    }
    Image sourceImage() {
        std::mt19937 rng(11);
        if (m_contract->sourceImage)
            return m_contract->sourceImage(rng);
        const PixelFormat format = firstInput(row());
        return kvarn::test::randomImage(rng, format, 13, 6,
                                        kvarn::test::pixelBytes(format, 13) + 3);
    }
    // setImageSource through the filter's own interface, then its parameters.
    void connect(IIpmImageSource& filter, IIpmImageSource* source) {
        if (source) {
            ASSERT_EQ(m_contract->setSource(filter, source), S_OK);
        }
        if (m_contract->parameterise)
            m_contract->parameterise(filter, m_folder);
    }

    const ContractRow* m_contract = nullptr;
    kvarn::test::ScopedRegistry m_registry;
    TempDir m_folder;
};

TEST_P(FilterContractTest, WithoutASourceInitializeIsEPointer) {
    if (isSource())
        GTEST_SKIP() << "a first stage has no source";
    auto filter = makeFilter();
    connect(*filter, nullptr);
    EXPECT_EQ(filter->initialize(), E_POINTER);
}

TEST_P(FilterContractTest, SourceFailuresPassThroughAndLeaveTheCallersBuffer) {
    if (isSource())
        GTEST_SKIP() << "a first stage has no source";
    {
        MemorySource source(sourceImage());
        source.failInitialize(kOddFailure);
        auto filter = makeFilter();
        connect(*filter, &source);
        EXPECT_EQ(filter->initialize(),
                  m_contract->initializeFailureIsEFail ? E_FAIL : kOddFailure);
    }
    if (m_contract->readsSourceOnlyAtInitialize)
        return;
    MemorySource source(sourceImage());
    auto filter = makeFilter();
    connect(*filter, &source);
    ASSERT_EQ(filter->initialize(), S_OK);
    source.failLinesAt(source.linesCalls(), kOddFailure, kReportedBytes);
    const size_t bytes = 2 * size_t{filter->getLineBufferSize()};
    std::vector<BYTE> buffer(bytes, 0x5A);
    DWORD result = kCallerValue;
    EXPECT_EQ(filter->getLinesData(2, buffer.data(), &result), kOddFailure);
    if (!m_contract->halftonesAFailedRead) {
        EXPECT_EQ(buffer, std::vector<BYTE>(bytes, 0x5A)) << "the caller's lines were written";
    }
    switch (m_contract->failedCount) {
        case FailedCount::kLinesTimesStride:
            EXPECT_EQ(result, bytes);
            break;
        case FailedCount::kSourceCount:
            EXPECT_EQ(result, kReportedBytes);
            break;
        case FailedCount::kCallerValue:
            EXPECT_EQ(result, kCallerValue);
            break;
        case FailedCount::kLinesDelivered:
            EXPECT_EQ(result, 0u);
            break;
    }
}

// source -> pass-through -> filter: deleting the filter uninitializes both, deletes neither.
TEST_P(FilterContractTest, DeletionUninitializesEverythingUpstream) {
    if (isSource())
        GTEST_SKIP() << "a first stage has no source";
    MemorySource source(sourceImage());
    std::unique_ptr<IIpmImageSource> middle(createFilter("IIpmNullImageFilter"));
    ASSERT_EQ(static_cast<IIpmNullImageFilter&>(*middle).setImageSource(&source), S_OK);
    auto filter = makeFilter();
    connect(*filter, middle.get());
    ASSERT_EQ(filter->initialize(), S_OK);
    std::vector<BYTE> line(filter->getLineBufferSize());
    DWORD result = 0;
    EXPECT_EQ(filter->getLinesData(1, line.data(), &result), S_OK);
    if (m_contract->keepsSourceOnDeletion) {
        // Uninitialize reaches upstream; deletion leaves the source alone.
        EXPECT_EQ(filter->uninitialize(), S_OK);
        filter.reset();
        EXPECT_EQ(source.uninitializeCount(), 1);
        return;
    }
    filter.reset();
    EXPECT_EQ(source.uninitializeCount(), 1);
    EXPECT_EQ(middle->initialize(), E_POINTER) << "the pass-through kept its source";
}

TEST_P(FilterContractTest, EveryCallEndsAtTraceDepthZero) {
    const auto atTop = [](const char* after) {
        EXPECT_EQ(traceIndentation(), 0u) << "after " << after;
    };
    MemorySource source(sourceImage());
    auto filter = makeFilter();
    atTop("the constructor");
    if (!isSource()) {
        EXPECT_EQ(filter->initialize(), E_POINTER);
        atTop("initialize without a source");
    }
    connect(*filter, isSource() ? nullptr : &source);
    atTop("setImageSource and setParameters");
    ASSERT_EQ(filter->initialize(), S_OK);
    atTop("initialize");
    filter->getImageHeight();
    filter->getImageWidth();
    const DWORD stride = filter->getLineBufferSize();
    atTop("the size queries");
    std::vector<BYTE> lines(2 * size_t{stride});
    DWORD result = m_contract->byteMode ? static_cast<DWORD>(lines.size()) : 0;
    EXPECT_EQ(filter->getLinesData(m_contract->byteMode ? 0 : 2, lines.data(), &result), S_OK);
    atTop("getLinesData");
    if (!isSource()) {
        source.failLinesAt(source.linesCalls(), E_FAIL);
        filter->getLinesData(2, lines.data(), &result);
        atTop("a failed getLinesData");
    }
    filter->uninitialize();
    atTop("uninitialize");
    filter.reset();
    atTop("the destructor");
}

std::string rowName(const ::testing::TestParamInfo<const FilterRow*>& info) {
    return info.param->name;
}

INSTANTIATE_TEST_SUITE_P(FactoryRows, FilterContractTest, ::testing::ValuesIn(rowsWithAClass()),
                         rowName);

}  // namespace
