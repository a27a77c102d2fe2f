#include "ipm/factory.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "filter_catalog.h"
#include "ipm/filters/bitonal.h"
#include "ipm/filters/table_lookup.h"
#include "ipm/filters/test_sources.h"

namespace {

using namespace kvarn::ipm;

template <class T>
bool is(IIpmImageSource* p) {
    return dynamic_cast<T*>(p) != nullptr;
}

struct Accepted {
    const char* name;
    std::function<bool(IIpmImageSource*)> isRightClass;
};

TEST(FactoryTest, BothSpellingsOfARowCreateItsClass) {
    const Accepted cases[] = {
        {"IIpmNullImageFilter", is<CIpmNull>},
        {"IIpmTableLookupC", is<CIpmTableLookupC>},
        {"CIpmTableLookupC", is<CIpmTableLookupC>},
        {"IIpmTableLookupG", is<CIpmTableLookupG>},
        {"CIpmTableLookupG", is<CIpmTableLookupG>},
        {"IIpmGrayToBitonal", is<CIpmGrayToBitonal>},
        {"CIpmGrayToBitonal", is<CIpmGrayToBitonal>},
        {"CIpmBmpSourceC", is<CIpmBmpSourceC>},
        {"CIpmFillSource", is<CIpmFillSource>},
        {"IIpmBitonalReverse", is<CIpmBitonalReverse>},
        {"CIpmBitonalReverse", is<CIpmBitonalReverse>},
    };
    for (const auto& c : cases) {
        std::unique_ptr<IIpmImageSource> filter(createFilter(c.name));
        ASSERT_NE(filter, nullptr) << c.name;
        EXPECT_TRUE(c.isRightClass(filter.get())) << c.name;
    }
}

TEST(FactoryTest, OnlyExactSpellingsOfTheTableAreAccepted) {
    const char* refused[] = {
        "iipmtablelookupg",     // case
        "IIPMTableLookupG",     // case
        "IIpmTableLookupG ",    // trailing blank
        " IIpmTableLookupG",    // leading blank
        "IIpmTableLookup",      // shortened
        "IIpmBitonalRevers",    // shortened by its last letter
        "IIpmBitonalReverseX",  // longer
        "CIpmNull",             // class name of a row that lists only the interface name
        "CIpmVoid",
        "CIpmBitScale",
        "CIpmColorMatching",
        "IIpmBmpSourceC",  // interface name of a row that lists only the class name
        "IIpmFillSource",
        "CImageSource",  // not offered
        "IIpmImageSource",
        "",
    };
    for (const char* name : refused)
        EXPECT_EQ(createFilter(name), nullptr) << '"' << name << '"';
    EXPECT_EQ(createFilter(nullptr), nullptr);
}

TEST(FactoryTest, EveryCallGivesANewObjectThatTheCallerDeletesThroughTheInterface) {
    IIpmImageSource* first = createFilter("IIpmBitonalReverse");
    IIpmImageSource* second = createFilter("IIpmBitonalReverse");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    // The interface of the name is the same object.
    auto* reverse = static_cast<IIpmBitonalReverse*>(first);
    EXPECT_EQ(reverse->setParameters(), S_OK);
    delete first;
    delete second;
}

// Every spelling the factory accepts, in the order it compares them.
TEST(FactoryTest, TheCatalogHoldsEveryNameInComparisonOrder) {
    const std::vector<std::string> expected = {
        "IIpmNullImageFilter",
        "IIpmMatrix3C",
        "IIpmMatrix3G",
        "IIpmIcm",
        "CIpmIcm",
        "IIpmTableLookupC",
        "CIpmTableLookupC",
        "IIpmTableLookupG",
        "CIpmTableLookupG",
        "IIpmBrightnessContrastC",
        "CIpmBrightnessContrastC",
        "IIpmBrightnessContrastG",
        "CIpmBrightnessContrastG",
        "IIpmColorToGray",
        "CIpmColorToGray",
        "IIpmGrayToColor",
        "CIpmGrayToColor",
        "IIpmGrayToBitonal",
        "CIpmGrayToBitonal",
        "IIpmBitonalToGray",
        "CIpmBitonalToGray",
        "IIpmErrorDiffusion1G",
        "CIpmErrorDiffusion1G",
        "IIpmErrorDiffusion2G",
        "CIpmErrorDiffusion2G",
        "IIpmTileC",
        "CIpmTileC",
        "IIpmTileG",
        "CIpmTileG",
        "CIpmBmpSourceC",
        "CIpmFillSource",
        "IIpmVoid",
        "IIpmBitScale",
        "IIpmColorMatching",
        "IIpmJpeg",
        "CIpmJpeg",
        "IIpmLossLessJpeg",
        "CIpmLossLessJpeg",
        "IIpmByteHandling",
        "CIpmByteHandling",
        "IIpmBitonalReverse",
        "CIpmBitonalReverse",
        "IIpmLineToDot",
        "CIpmLineToDot",
        "IIpmDotToLine",
        "CIpmDotToLine",
        "IIpmLineGap",
        "CIpmLineGap",
        "IIpmLineGapMake",
        "CIpmLineGapMake",
        "IIpmAveLinearColor",
        "CIpmAveLinearColor",
        "IIpmAveLinearGray",
        "CIpmAveLinearGray",
        "IIpmAverageColor",
        "CIpmAverageColor",
        "IIpmAverageGray",
        "CIpmAverageGray",
        "IIpmBiLinearColor",
        "CIpmBiLinearColor",
        "IIpmBiLinearGray",
        "CIpmBiLinearGray",
        "IIpmLinearColor",
        "CIpmLinearColor",
        "IIpmLinearGray",
        "CIpmLinearGray",
        "IIpmLinearMono",
        "CIpmLinearMono",
        "IIpmImageSourceRotate",
        "CIpmImageSourceRotate",
        "IIpmImageSourceJpeg",
        "CIpmImageSourceJpeg",
    };
    std::vector<std::string> names;
    for (const FilterRow& row : filterCatalog()) {
        names.push_back(row.name);
        if (row.otherName)
            names.push_back(row.otherName);
    }
    EXPECT_EQ(names, expected);
}

// A binding whose name is not the first name of a row would never be reached.
TEST(FactoryTest, EveryBindingNamesARowAndCreatesItsClass) {
    for (const char* name : boundFilterNames()) {
        const FilterRow* row = findFilterRow(name);
        ASSERT_NE(row, nullptr) << name;
        EXPECT_STREQ(row->name, name);
        std::unique_ptr<IIpmImageSource> filter(createFilter(name));
        EXPECT_NE(filter, nullptr) << name;
    }
}

}  // namespace
