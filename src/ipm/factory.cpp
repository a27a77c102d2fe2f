#include "ipm/factory.h"

#include <cstring>
#include <new>

#include "ipm/filters/bitonal.h"
#include "ipm/filters/table_lookup.h"
#include "ipm/filters/test_sources.h"

namespace kvarn::ipm {

namespace {

using CreateFilter = IIpmImageSource* (*)();

template <class Filter>
IIpmImageSource* create() {
    return new (std::nothrow) Filter;
}

struct FactoryEntry {
    const char* name;
    CreateFilter create;  // null: the class is not built yet, the name gives null
};

// Names are compared in this order, each exactly (case included, no prefix). The "IIpm" and
// "CIpm" spelling of one row create the same class. A new filter class replaces its nullptr.
constexpr FactoryEntry kFactoryTable[] = {
    {"IIpmNullImageFilter", create<CIpmNull>},
    {"IIpmMatrix3C", nullptr},
    {"IIpmMatrix3G", nullptr},
    {"IIpmIcm", nullptr},
    {"CIpmIcm", nullptr},
    {"IIpmTableLookupC", create<CIpmTableLookupC>},
    {"CIpmTableLookupC", create<CIpmTableLookupC>},
    {"IIpmTableLookupG", create<CIpmTableLookupG>},
    {"CIpmTableLookupG", create<CIpmTableLookupG>},
    {"IIpmBrightnessContrastC", nullptr},
    {"CIpmBrightnessContrastC", nullptr},
    {"IIpmBrightnessContrastG", nullptr},
    {"CIpmBrightnessContrastG", nullptr},
    {"IIpmColorToGray", nullptr},
    {"CIpmColorToGray", nullptr},
    {"IIpmGrayToColor", nullptr},
    {"CIpmGrayToColor", nullptr},
    {"IIpmGrayToBitonal", create<CIpmGrayToBitonal>},
    {"CIpmGrayToBitonal", create<CIpmGrayToBitonal>},
    {"IIpmBitonalToGray", nullptr},
    {"CIpmBitonalToGray", nullptr},
    {"IIpmErrorDiffusion1G", nullptr},
    {"CIpmErrorDiffusion1G", nullptr},
    {"IIpmErrorDiffusion2G", nullptr},
    {"CIpmErrorDiffusion2G", nullptr},
    {"IIpmTileC", nullptr},
    {"CIpmTileC", nullptr},
    {"IIpmTileG", nullptr},
    {"CIpmTileG", nullptr},
    {"CIpmBmpSourceC", create<CIpmBmpSourceC>},
    {"CIpmFillSource", create<CIpmFillSource>},
    {"IIpmVoid", nullptr},
    {"IIpmBitScale", nullptr},
    {"IIpmColorMatching", nullptr},
    {"IIpmJpeg", nullptr},
    {"CIpmJpeg", nullptr},
    {"IIpmLossLessJpeg", nullptr},
    {"CIpmLossLessJpeg", nullptr},
    {"IIpmByteHandling", nullptr},
    {"CIpmByteHandling", nullptr},
    {"IIpmBitonalReverse", create<CIpmBitonalReverse>},
    {"CIpmBitonalReverse", create<CIpmBitonalReverse>},
    {"IIpmLineToDot", nullptr},
    {"CIpmLineToDot", nullptr},
    {"IIpmDotToLine", nullptr},
    {"CIpmDotToLine", nullptr},
    {"IIpmLineGap", nullptr},
    {"CIpmLineGap", nullptr},
    {"IIpmLineGapMake", nullptr},
    {"CIpmLineGapMake", nullptr},
    {"IIpmAveLinearColor", nullptr},
    {"CIpmAveLinearColor", nullptr},
    {"IIpmAveLinearGray", nullptr},
    {"CIpmAveLinearGray", nullptr},
    {"IIpmAverageColor", nullptr},
    {"CIpmAverageColor", nullptr},
    {"IIpmAverageGray", nullptr},
    {"CIpmAverageGray", nullptr},
    {"IIpmBiLinearColor", nullptr},
    {"CIpmBiLinearColor", nullptr},
    {"IIpmBiLinearGray", nullptr},
    {"CIpmBiLinearGray", nullptr},
    {"IIpmLinearColor", nullptr},
    {"CIpmLinearColor", nullptr},
    {"IIpmLinearGray", nullptr},
    {"CIpmLinearGray", nullptr},
    {"IIpmLinearMono", nullptr},
    {"CIpmLinearMono", nullptr},
    {"IIpmImageSourceRotate", nullptr},
    {"CIpmImageSourceRotate", nullptr},
    {"IIpmImageSourceJpeg", nullptr},
    {"CIpmImageSourceJpeg", nullptr},
};

}  // namespace

IIpmImageSource* createFilter(const char* name) {
    if (!name)
        return nullptr;
    for (const FactoryEntry& entry : kFactoryTable) {
        if (std::strcmp(name, entry.name) == 0)
            return entry.create ? entry.create() : nullptr;
    }
    return nullptr;
}

}  // namespace kvarn::ipm
