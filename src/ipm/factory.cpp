/*
 * Turns a filter name into a new object in two steps: the catalog finds the row for the name, then
 * that row's own name is looked up in a constant table that pairs it with a function allocating
 * the class. The caller's string is never compared with the table, so whatever names the catalog
 * accepts for a row lead to the same class. Nothing here is kept between calls. A failure at
 * either step, or in the allocation, comes back as null.
 */
#include "ipm/factory.h"

#include <cstring>
#include <new>

#include "filter_catalog.h"
#include "ipm/filters/ave_linear.h"
#include "ipm/filters/average.h"
#include "ipm/filters/bilinear.h"
#include "ipm/filters/bit_scale.h"
#include "ipm/filters/bitonal.h"
#include "ipm/filters/brightness_contrast.h"
#include "ipm/filters/byte_handling.h"
#include "ipm/filters/color_management.h"
#include "ipm/filters/conversions.h"
#include "ipm/filters/error_diffusion.h"
#include "ipm/filters/jpeg.h"
#include "ipm/filters/line_gap.h"
#include "ipm/filters/line_to_dot.h"
#include "ipm/filters/linear.h"
#include "ipm/filters/lossless_jpeg.h"
#include "ipm/filters/matrix.h"
#include "ipm/filters/rotate.h"
#include "ipm/filters/table_lookup.h"
#include "ipm/filters/test_sources.h"
#include "ipm/filters/tile.h"
#include "ipm/filters/void.h"

namespace kvarn::ipm {

namespace {

using CreateFilter = IIpmImageSource* (*)();

// One instantiation per class gives functions of a single type, CreateFilter, so classes with
// different interfaces fit in one table. The conversion to IIpmImageSource* happens here, where
// the concrete class is still known.
template <class Filter>
IIpmImageSource* create() {
    // The nothrow form turns a failed allocation into null instead of an exception, which would
    // otherwise travel out through the extern "C" factory export.
    return new (std::nothrow) Filter;
}

struct Binding {
    // Must equal FilterRow::name letter for letter, case included, since classOf compares with
    // strcmp. A name that differs leaves its row without a class, and createFilter then answers
    // null for it.
    const char* rowName;  // the first name of the class's catalog row
    CreateFilter create;
};

// The names, their order and everything else that describes a filter are in the catalog; here
// each row that has a class is bound to it, one line per class.
constexpr Binding kBindings[] = {
    {"IIpmNullImageFilter", create<CIpmNull>},
    {"IIpmMatrix3C", create<CIpmMatrix3C>},
    {"IIpmMatrix3G", create<CIpmMatrix3G>},
    {"IIpmIcm", create<CIpmIcm>},
    {"IIpmTableLookupC", create<CIpmTableLookupC>},
    {"IIpmTableLookupG", create<CIpmTableLookupG>},
    {"IIpmBrightnessContrastC", create<CIpmBrightnessContrastC>},
    {"IIpmBrightnessContrastG", create<CIpmBrightnessContrastG>},
    {"IIpmColorToGray", create<CIpmColorToGray>},
    {"IIpmGrayToColor", create<CIpmGrayToColor>},
    {"IIpmGrayToBitonal", create<CIpmGrayToBitonal>},
    {"IIpmBitonalToGray", create<CIpmBitonalToGray>},
    {"IIpmErrorDiffusion1G", create<CIpmErrorDiffusion1G>},
    {"IIpmErrorDiffusion2G", create<CIpmErrorDiffusion2G>},
    {"IIpmTileC", create<CIpmTileC>},
    {"IIpmTileG", create<CIpmTileG>},
    {"CIpmBmpSourceC", create<CIpmBmpSourceC>},
    {"CIpmFillSource", create<CIpmFillSource>},
    {"IIpmVoid", create<CIpmVoid>},
    {"IIpmBitScale", create<CIpmBitScale>},
    {"IIpmColorMatching", create<CIpmColorMatching>},
    {"IIpmJpeg", create<CIpmJpeg>},
    {"IIpmLossLessJpeg", create<CIpmLossLessJpeg>},
    {"IIpmByteHandling", create<CIpmByteHandling>},
    {"IIpmBitonalReverse", create<CIpmBitonalReverse>},
    {"IIpmLineToDot", create<CIpmLineToDot>},
    {"IIpmDotToLine", create<CIpmDotToLine>},
    {"IIpmLineGap", create<CIpmLineGap>},
    {"IIpmLineGapMake", create<CIpmLineGapMake>},
    {"IIpmAveLinearColor", create<CIpmAveLinearColor>},
    {"IIpmAveLinearGray", create<CIpmAveLinearGray>},
    {"IIpmAverageColor", create<CIpmAverageColor>},
    {"IIpmAverageGray", create<CIpmAverageGray>},
    {"IIpmBiLinearColor", create<CIpmBiLinearColor>},
    {"IIpmBiLinearGray", create<CIpmBiLinearGray>},
    {"IIpmLinearColor", create<CIpmLinearColor>},
    {"IIpmLinearGray", create<CIpmLinearGray>},
    {"IIpmLinearMono", create<CIpmLinearMono>},
    {"IIpmImageSourceRotate", create<CIpmImageSourceRotate>},
    {"IIpmImageSourceJpeg", create<CIpmImageSourceJpeg>},
};

// Linear search in which the first match wins, so a second binding with the same name would never
// be reached.
CreateFilter classOf(const FilterRow& row) {
    for (const Binding& binding : kBindings) {
        if (std::strcmp(row.name, binding.rowName) == 0)
            return binding.create;
    }
    // A row without a class is an expected case, not an error: the catalog may describe filters
    // that have no binding.
    return nullptr;
}

}  // namespace

IIpmImageSource* createFilter(const char* name) {
    const FilterRow* row = findFilterRow(name);
    if (!row)
        return nullptr;
    const CreateFilter create = classOf(*row);
    // Null here means either no bound class or no memory; the caller cannot tell the two apart.
    return create ? create() : nullptr;
}

// The pointers refer to the string literals in kBindings, so they stay valid after the vector is
// gone and must not be freed.
std::vector<const char*> boundFilterNames() {
    std::vector<const char*> names;
    for (const Binding& binding : kBindings)
        names.push_back(binding.rowName);
    return names;
}

}  // namespace kvarn::ipm
