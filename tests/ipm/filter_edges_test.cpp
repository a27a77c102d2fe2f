// What a component driving the filters through their interfaces can meet at the edges: a null
// parameter table, a pull after the chain stopped or after its source was deleted, and sizes past
// what a line or an image can hold.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "filter_catalog.h"
#include "ipm/factory.h"
#include "ipm/kit/filter_kit.h"
#include "ipm/kit/scale_models.h"
#include "kvarn/ipm.h"

namespace {

using kvarn::ipm::createFilter;
using kvarn::test::Image;
using kvarn::test::MemorySource;
using kvarn::test::PixelFormat;
namespace kit = kvarn::test;

using Filter = std::unique_ptr<IIpmImageSource>;

template <class Interface>
Interface& as(const Filter& f) {
    return static_cast<Interface&>(*f);
}

using Connect = HRESULT (*)(const Filter&, IIpmImageSource*);

// setImageSource through the interface of the filter's name.
template <class Interface>
HRESULT connect(const Filter& f, IIpmImageSource* source) {
    return as<Interface>(f).setImageSource(source);
}

// A null table is refused and changes nothing: the defaults set afterwards run as usual.
TEST(FilterEdgesTest, NullParameterTablesAreRefused) {
    const struct {
        const char* name;
        Connect connect;
        PixelFormat input;
        std::function<HRESULT(const Filter&)> setNull;
        std::function<HRESULT(const Filter&)> setDefaults;
    } cases[] = {
        {"IIpmColorToGray", connect<IIpmColorToGray>, PixelFormat::kColor,
         [](const Filter& f) { return as<IIpmColorToGray>(f).setParameters(nullptr); },
         [](const Filter& f) { return as<IIpmColorToGray>(f).setParameters(); }},
        {"IIpmGrayToColor", connect<IIpmGrayToColor>, PixelFormat::kGray,
         [](const Filter& f) { return as<IIpmGrayToColor>(f).setParameters(nullptr); },
         [](const Filter& f) { return as<IIpmGrayToColor>(f).setParameters(); }},
        {"IIpmBitonalToGray", connect<IIpmBitonalToGray>, PixelFormat::kBitonal,
         [](const Filter& f) { return as<IIpmBitonalToGray>(f).setParameters(nullptr); },
         [](const Filter& f) { return as<IIpmBitonalToGray>(f).setParameters(); }},
        {"IIpmErrorDiffusion2G", connect<IIpmErrorDiffusion2G>, PixelFormat::kGray,
         [](const Filter& f) { return as<IIpmErrorDiffusion2G>(f).setParameters(nullptr); },
         [](const Filter& f) { return as<IIpmErrorDiffusion2G>(f).setParameters(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(8);
        MemorySource source(kit::randomImage(rng, c.input, 9, 4, kit::pixelBytes(c.input, 9)));
        Filter filter(createFilter(c.name));
        ASSERT_NE(filter, nullptr);
        ASSERT_EQ(c.connect(filter, &source), S_OK);
        EXPECT_EQ(c.setNull(filter), E_POINTER);
        EXPECT_EQ(c.setDefaults(filter), S_OK);
        ASSERT_EQ(filter->initialize(), S_OK);
        HRESULT hr = E_FAIL;
        EXPECT_EQ(kit::pullLines(*filter, {1, 3}, &hr).size(), 4u * filter->getLineBufferSize());
        EXPECT_EQ(hr, S_OK);
    }
}

// A source made by the factory and deleted while a filter still holds it: the filter forgets it,
// a pull is refused (E_POINTER, or E_FAIL from the filters that find themselves not ready) and
// touches no byte of the buffer, and the filter is then ended and deleted without calling the
// deleted source.
TEST(FilterEdgesTest, APullAfterTheSourceWasDeletedIsRefused) {
    const struct {
        const char* name;
        Connect connect;
        std::function<void(const Filter&)> setParameters;
        DWORD bpp;      // of the fill source's pixels
        DWORD counted;  // the byte count the refused pull reports, for 2 lines
        HRESULT refused = E_POINTER;
        bool bitonal = false;  // the fill's gray made bitonal by a stage between, deleted instead
    } cases[] = {
        {"IIpmBitonalToGray", connect<IIpmBitonalToGray>,
         [](const Filter& f) { as<IIpmBitonalToGray>(f).setParameters(); }, 1, 2 * 6, E_POINTER,
         true},
        {"IIpmColorToGray", connect<IIpmColorToGray>,
         [](const Filter& f) { as<IIpmColorToGray>(f).setParameters(); }, 3, 2 * 6},
        {"IIpmGrayToColor", connect<IIpmGrayToColor>,
         [](const Filter& f) { as<IIpmGrayToColor>(f).setParameters(); }, 1, 2 * 18},
        {"IIpmErrorDiffusion2G", connect<IIpmErrorDiffusion2G>,
         [](const Filter& f) { as<IIpmErrorDiffusion2G>(f).setParameters(); }, 1, 2 * 6},
        {"IIpmErrorDiffusion1G", connect<IIpmErrorDiffusion1G>,
         [](const Filter& f) { as<IIpmErrorDiffusion1G>(f).setParameters(); }, 1, 2 * 6},
        {"IIpmBitScale", connect<IIpmBitScale>,
         [](const Filter& f) { as<IIpmBitScale>(f).setParameters(16, 8, 2); }, 1, 0, E_FAIL},
        {"IIpmBiLinearGray", connect<IIpmBiLinearGray>,
         [](const Filter& f) { as<IIpmBiLinearGray>(f).setParameters(9, 5, 9); }, 1, 18, E_FAIL},
        {"IIpmLinearGray", connect<IIpmLinearGray>,
         [](const Filter& f) { as<IIpmLinearGray>(f).setParameters(9, 5, 9); }, 1, 18, E_FAIL},
        {"IIpmMatrix3G", connect<IIpmMatrix3G>,
         [](const Filter& f) {
             const std::vector<LONG> k(27, 28);
             as<IIpmMatrix3G>(f).setParameters(k.data());
         },
         1, 0},
        {"IIpmMatrix3C", connect<IIpmMatrix3C>,
         [](const Filter& f) {
             const std::vector<LONG> k(27, 28);
             as<IIpmMatrix3C>(f).setParameters(k.data());
         },
         3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Filter fill(createFilter("CIpmFillSource"));
        const BYTE pattern[] = {10, 20, 30};
        ASSERT_EQ(as<IIpmFillSource>(fill).setParameters(6, 4, c.bpp, c.bpp, pattern), S_OK);
        Filter between(c.bitonal ? createFilter("IIpmGrayToBitonal") : nullptr);
        if (between) {
            ASSERT_EQ(connect<IIpmGrayToBitonal>(between, fill.get()), S_OK);
            ASSERT_EQ(as<IIpmGrayToBitonal>(between).setParameters(), S_OK);
        }
        Filter& source = between ? between : fill;
        Filter filter(createFilter(c.name));
        ASSERT_EQ(c.connect(filter, source.get()), S_OK);
        c.setParameters(filter);
        ASSERT_EQ(filter->initialize(), S_OK);
        source.reset();
        std::vector<BYTE> out(2 * filter->getLineBufferSize() + 8, 0x5A);
        DWORD result = 999;
        EXPECT_EQ(filter->getLinesData(2, out.data(), &result), c.refused);
        EXPECT_EQ(result, c.counted);
        EXPECT_EQ(out, std::vector<BYTE>(out.size(), 0x5A));
        EXPECT_EQ(filter->uninitialize(), S_OK);
        EXPECT_EQ(filter->initialize(), E_POINTER);
    }
}

// Pulls of a filter that was never initialized, or after uninitialize, are refused with E_FAIL
// (the source is still there) and leave the buffer alone; a later initialize starts afresh.
TEST(FilterEdgesTest, APullOutsideInitializeIsRefused) {
    const struct {
        const char* name;
        Connect connect;
        std::function<void(const Filter&)> setParameters;
        HRESULT noLines;  // what a request of no lines answers meanwhile
    } cases[] = {
        {"IIpmErrorDiffusion2G", connect<IIpmErrorDiffusion2G>,
         [](const Filter& f) { as<IIpmErrorDiffusion2G>(f).setParameters(); }, E_FAIL},
        {"IIpmLineGapMake", connect<IIpmLineGapMake>,
         [](const Filter& f) { as<IIpmLineGapMake>(f).setParameters(2); }, S_OK},
        {"IIpmLineGap", connect<IIpmLineGap>,
         [](const Filter& f) { as<IIpmLineGap>(f).setParameters(2); }, S_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(3);
        const Image in = kit::randomImage(rng, PixelFormat::kColor, 4, 6, 12);
        for (bool afterUninitialize : {false, true}) {
            MemorySource source(in);
            Filter filter(createFilter(c.name));
            c.connect(filter, &source);
            c.setParameters(filter);
            if (afterUninitialize) {
                ASSERT_EQ(filter->initialize(), S_OK);
                ASSERT_EQ(filter->uninitialize(), S_OK);
                c.connect(filter, &source);
            }
            std::vector<BYTE> out(64, 0x5A);
            DWORD result = 7;
            EXPECT_EQ(filter->getLinesData(0, out.data(), &result), c.noLines) << "no lines";
            EXPECT_EQ(filter->getLinesData(2, out.data(), &result), E_FAIL);
            EXPECT_EQ(out, std::vector<BYTE>(64, 0x5A));
            EXPECT_EQ(source.linesCalls(), 0) << "the source was asked";
            ASSERT_EQ(filter->initialize(), S_OK);
            HRESULT hr = E_FAIL;
            kit::pullLines(*filter, {1, filter->getImageHeight() - 1}, &hr);
            EXPECT_EQ(hr, S_OK);
        }
    }
}

// A source that reports sizes and holds no lines: the filters must refuse before they read.
class SizeOnlySource : public IIpmImageSource {
  public:
    SizeOnlySource(DWORD width, DWORD height, DWORD lineSize)
        : m_width(width), m_height(height), m_lineSize(lineSize) {}
    HRESULT initialize() override {
        ++initializeCount;
        return S_OK;
    }
    HRESULT uninitialize() override {
        ++uninitializeCount;
        return S_OK;
    }
    DWORD getImageHeight() override { return m_height; }
    DWORD getImageWidth() override { return m_width; }
    DWORD getLineBufferSize() override { return m_lineSize; }
    HRESULT getLinesData(DWORD, BYTE*, DWORD* lpdwResult) override {
        ++linesCalls;
        *lpdwResult = 0;
        return E_FAIL;
    }
    int initializeCount = 0;
    int uninitializeCount = 0;
    int linesCalls = 0;

  private:
    DWORD m_width, m_height, m_lineSize;
};

TEST(FilterEdgesTest, SizesPastWhatALineOrAnImageHoldsAreRefused) {
    const struct {
        const char* what;
        const char* name;
        Connect connect;
        SizeOnlySource source;
        std::function<void(const Filter&)> setParameters;
        bool uninitializesTheSource;
    } cases[] = {
        {"gray lines too long to triple",
         "IIpmGrayToColor",
         connect<IIpmGrayToColor>,
         {100, 2, 0x60000000},
         [](const Filter& f) { as<IIpmGrayToColor>(f).setParameters(); },
         true},
        {"a tile line past 4 GiB",
         "IIpmTileC",
         connect<IIpmTileC>,
         {4, 2, 12},
         [](const Filter& f) { as<IIpmTileC>(f).setParameters(0x60000000, 2); },
         false},
        {"a source image past 4 GiB to hold",
         "IIpmTileG",
         connect<IIpmTileG>,
         {0x10000, 0x10000, 0x10000},
         [](const Filter& f) { as<IIpmTileG>(f).setParameters(8, 8); },
         false},
        {"a gap past the line count",
         "IIpmLineGapMake",
         connect<IIpmLineGapMake>,
         {4, 3, 12},
         [](const Filter& f) { as<IIpmLineGapMake>(f).setParameters(0xFFFFFFFFu); },
         true},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.what);
        Filter filter(createFilter(c.name));
        c.connect(filter, &c.source);
        c.setParameters(filter);
        EXPECT_EQ(filter->initialize(), E_INVALIDARG);
        EXPECT_EQ(c.source.linesCalls, 0);
        EXPECT_EQ(c.source.uninitializeCount, c.uninitializesTheSource ? 1 : 0);
    }
}

// A filter that never had a source is ended and deleted without harm, whatever its name (the
// tile filters excepted: theirs is not guarded).
TEST(FilterEdgesTest, UninitializeWithoutASourceAnswersSOk) {
    for (const kvarn::ipm::FilterRow& row : kvarn::ipm::filterCatalog()) {
        if (kvarn::ipm::isSourceRow(row) || row.dump == kvarn::ipm::kDumpTile)
            continue;
        SCOPED_TRACE(row.name);
        Filter filter(createFilter(row.name));
        ASSERT_NE(filter, nullptr);
        EXPECT_EQ(filter->uninitialize(), S_OK);
        EXPECT_EQ(filter->uninitialize(), S_OK) << "twice";
    }
}

// A steep reduction steps over source rows it reads and drops; a source failing there passes its
// code on, and after uninitialize the filter gives the reference image from a fresh source.
TEST(FilterEdgesTest, ASourceFailingWhileRowsAreSkippedPassesItsCodeOn) {
    std::mt19937 rng(21);
    const Image in = kit::randomImage(rng, PixelFormat::kGray, 8, 400, 8);
    for (int failing = 1; failing < 4; ++failing) {
        SCOPED_TRACE(failing);
        MemorySource source(in), fresh(in);
        source.failLinesAt(failing, E_OUTOFMEMORY);
        Filter filter(createFilter("IIpmBiLinearGray"));
        ASSERT_EQ(connect<IIpmBiLinearGray>(filter, &source), S_OK);
        ASSERT_EQ(as<IIpmBiLinearGray>(filter).setParameters(4, 2, 4), S_OK);
        ASSERT_EQ(filter->initialize(), S_OK);
        HRESULT hr = S_OK;
        kit::pullLines(*filter, {1, 1}, &hr);
        EXPECT_EQ(hr, E_OUTOFMEMORY);
        EXPECT_EQ(filter->uninitialize(), S_OK);
        ASSERT_EQ(connect<IIpmBiLinearGray>(filter, &fresh), S_OK);
        ASSERT_EQ(filter->initialize(), S_OK);
        EXPECT_EQ(kit::pullLines(*filter, {2}), kit::referenceBiLinear(in, 1, 4, 2, 4).bytes);
    }
}

// A pull after a refused initialize is refused (E_FAIL) without asking the source for lines:
// the filters that read their source into a work buffer of their own sized it at the last
// successful initialize, so a source asked for lines then would write past it.
TEST(FilterEdgesTest, APullAfterARefusedInitializeIsRefused) {
    const struct {
        const char* name;
        Connect connect;
        std::function<void(const Filter&)> setParameters;
        PixelFormat input;
    } cases[] = {
        {"IIpmColorToGray", connect<IIpmColorToGray>,
         [](const Filter& f) { as<IIpmColorToGray>(f).setParameters(); }, PixelFormat::kColor},
        {"IIpmGrayToColor", connect<IIpmGrayToColor>,
         [](const Filter& f) { as<IIpmGrayToColor>(f).setParameters(); }, PixelFormat::kGray},
        {"IIpmBitonalToGray", connect<IIpmBitonalToGray>,
         [](const Filter& f) { as<IIpmBitonalToGray>(f).setParameters(); }, PixelFormat::kBitonal},
        {"IIpmGrayToBitonal", connect<IIpmGrayToBitonal>,
         [](const Filter& f) { as<IIpmGrayToBitonal>(f).setParameters(); }, PixelFormat::kGray},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(3);
        MemorySource source(kit::randomImage(rng, c.input, 11, 3, 40));
        source.failInitialize(E_FAIL);
        Filter filter(createFilter(c.name));
        ASSERT_EQ(c.connect(filter, &source), S_OK);
        c.setParameters(filter);
        ASSERT_EQ(filter->initialize(), E_FAIL);
        std::vector<BYTE> out(256, 0x5A);
        DWORD result = 0;
        EXPECT_EQ(filter->getLinesData(1, out.data(), &result), E_FAIL);
        EXPECT_EQ(out, std::vector<BYTE>(256, 0x5A));
        EXPECT_EQ(source.linesCalls(), 0);
    }
}

// A library source deleted first is forgotten by the stages that keep their source after
// uninitialize too: a pull or an uninitialize then never reaches the freed source.
TEST(FilterEdgesTest, StagesWithASourceOfTheirOwnForgetItToo) {
    const struct {
        const char* name;
        Connect connect;
        std::function<void(const Filter&)> setParameters;
        DWORD bpp;
    } cases[] = {
        {"IIpmLossLessJpeg", connect<IIpmLossLessJpeg>,
         [](const Filter& f) { as<IIpmLossLessJpeg>(f).setParameters(1, 8); }, 1},
        {"IIpmTileG", connect<IIpmTileG>,
         [](const Filter& f) { as<IIpmTileG>(f).setParameters(8, 8); }, 1},
        {"IIpmTileC", connect<IIpmTileC>,
         [](const Filter& f) { as<IIpmTileC>(f).setParameters(8, 8); }, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Filter fill(createFilter("CIpmFillSource"));
        const BYTE pattern[] = {0, 0, 0};
        ASSERT_EQ(as<IIpmFillSource>(fill).setParameters(6, 4, c.bpp, c.bpp, pattern), S_OK);
        Filter filter(createFilter(c.name));
        ASSERT_EQ(c.connect(filter, fill.get()), S_OK);
        c.setParameters(filter);
        ASSERT_EQ(filter->initialize(), S_OK);
        fill.reset();
        std::vector<BYTE> out(2 * filter->getLineBufferSize() + 8, 0x5A);
        DWORD result = 0;
        filter->getLinesData(2, out.data(), &result);
        EXPECT_EQ(filter->uninitialize(), S_OK);
        EXPECT_EQ(filter->initialize(), E_POINTER);
    }
}

}  // namespace
