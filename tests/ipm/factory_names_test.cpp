// Every name of the factory table on a small image: the object it gives runs initialize,
// getLinesData and uninitialize (under the sanitizers of the test build), and both spellings of a
// row give the same class.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "filter_catalog.h"
#include "ipm/factory.h"
#include "ipm/kit/filter_kit.h"
#include "jpeg_stream.h"
#include "kit/test_env.h"

namespace {

using namespace kvarn::ipm;
using kvarn::test::Image;
using kvarn::test::MemorySource;
using kvarn::test::TempDir;
namespace kit = kvarn::test;

struct NameRow {
    const char* name;  // the first name of the catalog row
    // The source's lines (for a transform filter); null for a first stage.
    std::function<Image(std::mt19937&)> source;
    // setImageSource (when there is a source) and setParameters.
    std::function<void(IIpmImageSource&, IIpmImageSource*, const TempDir&)> setUp;
    bool byteMode = false;  // a compressed-data source: it serves byte requests (nLine 0) only
};

Image lines(std::mt19937& rng, kit::PixelFormat format) {
    return kit::randomImage(rng, format, 11, 5, kit::pixelBytes(format, 11) + 2);
}
Image gray(std::mt19937& rng) {
    return lines(rng, kit::PixelFormat::kGray);
}
Image colour(std::mt19937& rng) {
    return lines(rng, kit::PixelFormat::kColor);
}
Image bitonal(std::mt19937& rng) {
    return lines(rng, kit::PixelFormat::kBitonal);
}

// A small gray page as the JPEG stream a compressed-data source serves.
Image jpegStream(std::mt19937& rng) {
    const Image page = kit::smoothImage(rng, kit::PixelFormat::kGray, 13, 6);
    Image stream = Image::blank(13, 6, 13, 13);
    stream.bytes = kit::encodeJpeg(page, kit::PixelFormat::kGray);
    return stream;
}

template <class Interface>
Interface& as(IIpmImageSource& f) {
    return static_cast<Interface&>(f);
}

// A scaler of the 11 x 5 source to 8 x 4 pixels of `bytesPerPixel` bytes.
template <class Interface>
NameRow scalerRow(const char* name, DWORD bytesPerPixel) {
    return {name, bytesPerPixel == 3 ? colour : gray, [bytesPerPixel](auto& f, auto* s, auto&) {
                as<Interface>(f).setImageSource(s);
                as<Interface>(f).setParameters(8, 4, 8 * bytesPerPixel);
            }};
}

// A filter whose setParameters takes no arguments, on `source`'s lines.
template <class Interface>
NameRow plainRow(const char* name, Image (*source)(std::mt19937&)) {
    return {name, source, [](auto& f, auto* s, auto&) {
                as<Interface>(f).setImageSource(s);
                as<Interface>(f).setParameters();
            }};
}

// The line gap filters with a gap of 2 lines, on colour lines.
template <class Interface>
NameRow lineGapRow(const char* name) {
    return {name, colour, [](auto& f, auto* s, auto&) {
                as<Interface>(f).setImageSource(s);
                as<Interface>(f).setParameters(2);
            }};
}

const NameRow kRows[] = {
    {"IIpmNullImageFilter", gray,
     [](auto& f, auto* s, auto&) { as<IIpmNullImageFilter>(f).setImageSource(s); }},
    {"IIpmMatrix3C", colour,
     [](auto& f, auto* s, auto&) {
         const std::vector<LONG> k(27, 28);
         as<IIpmMatrix3C>(f).setImageSource(s);
         as<IIpmMatrix3C>(f).setParameters(k.data());
     }},
    {"IIpmMatrix3G", gray,
     [](auto& f, auto* s, auto&) {
         const std::vector<LONG> k = {-1, -2, -1, 0, 256, 0, 1, 2, 1};
         as<IIpmMatrix3G>(f).setImageSource(s);
         as<IIpmMatrix3G>(f).setParameters(k.data());
     }},
    {"IIpmIcm", colour,
     [](auto& f, auto* s, auto&) {
         as<IIpmIcm>(f).setImageSource(s);
         as<IIpmIcm>(f).setParameters(L"dest.icm", L"source.icm", L"");
     }},
    {"IIpmTableLookupC", colour,
     [](auto& f, auto* s, auto&) {
         const std::vector<BYTE> table(768, 9);
         as<IIpmTableLookupC>(f).setImageSource(s);
         as<IIpmTableLookupC>(f).setParameters(table.data());
     }},
    {"IIpmTableLookupG", gray,
     [](auto& f, auto* s, auto&) {
         const std::vector<BYTE> table(256, 9);
         as<IIpmTableLookupG>(f).setImageSource(s);
         as<IIpmTableLookupG>(f).setParameters(table.data());
     }},
    {"IIpmBrightnessContrastC", colour,
     [](auto& f, auto* s, auto&) {
         as<IIpmBrightnessContrastC>(f).setImageSource(s);
         as<IIpmBrightnessContrastC>(f).setParameters(30, -40);
     }},
    {"IIpmBrightnessContrastG", gray,
     [](auto& f, auto* s, auto&) {
         as<IIpmBrightnessContrastG>(f).setImageSource(s);
         as<IIpmBrightnessContrastG>(f).setParameters(-30, 40);
     }},
    {"IIpmColorToGray", colour,
     [](auto& f, auto* s, auto&) {
         as<IIpmColorToGray>(f).setImageSource(s);
         as<IIpmColorToGray>(f).setParameters();
     }},
    {"IIpmGrayToColor", gray,
     [](auto& f, auto* s, auto&) {
         as<IIpmGrayToColor>(f).setImageSource(s);
         as<IIpmGrayToColor>(f).setParameters();
     }},
    {"IIpmGrayToBitonal", gray,
     [](auto& f, auto* s, auto&) {
         as<IIpmGrayToBitonal>(f).setImageSource(s);
         as<IIpmGrayToBitonal>(f).setParameters();
     }},
    {"IIpmBitonalToGray", bitonal,
     [](auto& f, auto* s, auto&) {
         as<IIpmBitonalToGray>(f).setImageSource(s);
         as<IIpmBitonalToGray>(f).setParameters();
     }},
    {"IIpmErrorDiffusion1G", gray,
     [](auto& f, auto* s, auto&) {
         as<IIpmErrorDiffusion1G>(f).setImageSource(s);
         as<IIpmErrorDiffusion1G>(f).setParameters();
     }},
    {"IIpmErrorDiffusion2G", gray,
     [](auto& f, auto* s, auto&) {
         as<IIpmErrorDiffusion2G>(f).setImageSource(s);
         as<IIpmErrorDiffusion2G>(f).setParameters();
     }},
    {"IIpmTileC", colour,
     [](auto& f, auto* s, auto&) {
         as<IIpmTileC>(f).setImageSource(s);
         as<IIpmTileC>(f).setParameters(25, 12);
     }},
    {"IIpmTileG", gray,
     [](auto& f, auto* s, auto&) {
         as<IIpmTileG>(f).setImageSource(s);
         as<IIpmTileG>(f).setParameters(25, 12);
     }},
    {"CIpmBmpSourceC", nullptr,
     [](auto& f, auto*, const TempDir& folder) {
         std::mt19937 rng(2);
         kit::writeFile(folder.file("in.bmp"), kit::bmpFile(colour(rng)));
         as<IIpmBmpSourceC>(f).setParameters(folder.file("in.bmp").c_str());
     }},
    {"CIpmFillSource", nullptr,
     [](auto& f, auto*, auto&) {
         const BYTE pattern[] = {1, 2, 3, 4};
         as<IIpmFillSource>(f).setParameters(11, 5, 3, 4, pattern);
     }},
    {"IIpmVoid", bitonal,
     [](auto& f, auto* s, auto&) {
         as<IIpmVoid>(f).setImageSource(s);
         as<IIpmVoid>(f).setParameters(0, 1, 1, 3, 3, 1);
     }},
    {"IIpmBitScale", gray,
     [](auto& f, auto* s, auto&) {
         as<IIpmBitScale>(f).setImageSource(s);
         as<IIpmBitScale>(f).setParameters(23, 9, 4);
     }},
    {"IIpmColorMatching", colour,
     [](auto& f, auto* s, const TempDir& folder) {
         std::vector<BYTE> file(60 + 300, 0x11);
         file[56] = 44;  // a 300-byte table
         file[57] = 1;
         file[58] = file[59] = 0;
         kit::writeFile(folder.file("t.clm"), file);
         as<IIpmColorMatching>(f).setImageSource(s);
         as<IIpmColorMatching>(f).setParameters(folder.file("t.clm").c_str(), nullptr);
     }},
    {"IIpmLossLessJpeg",
     // Zero bytes (the source's lines and those past them) are category-0 codes, 16 bytes a
     // line of 3 samples, here served 7 bytes a pull.
     [](std::mt19937&) { return Image::blank(3, 5, 7, 7); },
     [](auto& f, auto* s, auto&) {
         as<IIpmLossLessJpeg>(f).setImageSource(s);
         as<IIpmLossLessJpeg>(f).setParameters(1, 8);
     }},
    {"IIpmBitonalReverse", bitonal,
     [](auto& f, auto* s, auto&) {
         as<IIpmBitonalReverse>(f).setImageSource(s);
         as<IIpmBitonalReverse>(f).setParameters();
     }},
    {"IIpmByteHandling", gray,
     [](auto& f, auto* s, auto&) {
         as<IIpmByteHandling>(f).setImageSource(s);
         as<IIpmByteHandling>(f).setParameters(11, 0, 0);  // the 2 bytes of padding cut
     }},
    plainRow<IIpmLineToDot>("IIpmLineToDot", colour),
    plainRow<IIpmDotToLine>("IIpmDotToLine", colour),
    lineGapRow<IIpmLineGap>("IIpmLineGap"),
    lineGapRow<IIpmLineGapMake>("IIpmLineGapMake"),
    scalerRow<IIpmAveLinearColor>("IIpmAveLinearColor", 3),
    scalerRow<IIpmAveLinearGray>("IIpmAveLinearGray", 1),
    scalerRow<IIpmAverageColor>("IIpmAverageColor", 3),
    scalerRow<IIpmAverageGray>("IIpmAverageGray", 1),
    scalerRow<IIpmBiLinearColor>("IIpmBiLinearColor", 3),
    scalerRow<IIpmBiLinearGray>("IIpmBiLinearGray", 1),
    scalerRow<IIpmLinearColor>("IIpmLinearColor", 3),
    scalerRow<IIpmLinearGray>("IIpmLinearGray", 1),
    {"IIpmLinearMono", bitonal,
     [](auto& f, auto* s, auto&) {
         as<IIpmLinearMono>(f).setImageSource(s);
         as<IIpmLinearMono>(f).setParameters(20, 9, 3);
     }},
    {"IIpmJpeg", jpegStream,
     [](auto& f, auto* s, auto&) {
         as<IIpmJpeg>(f).setImageSource(s);
         as<IIpmJpeg>(f).setParameters();
     }},
    {"IIpmImageSourceRotate", nullptr,
     [](auto& f, auto*, const TempDir& folder) {
         kit::writeFile(folder.file("scan.raw"), std::vector<BYTE>(5 * 3 * 4, 7));
         as<IIpmImageSourceRotate>(f).setParameters(5, 5, 4, 1, 0, 90,
                                                    folder.file("scan.raw").c_str());
     }},
    {"IIpmImageSourceJpeg", nullptr,
     [](auto& f, auto*, const TempDir& folder) {
         std::mt19937 rng(6);
         kit::writeFile(folder.file("scan.jpg"), jpegStream(rng).bytes);
         as<IIpmImageSourceJpeg>(f).setParameters(folder.file("scan.jpg").c_str());
     },
     true},
};

const NameRow* nameRow(const FilterRow& row) {
    for (const NameRow& r : kRows) {
        if (std::string(r.name) == row.name)
            return &r;
    }
    return nullptr;
}

TEST(FactoryNamesTest, EveryNameGivesAFilterThatRunsOnASmallImage) {
    for (const FilterRow& row : filterCatalog()) {
        for (const char* name : {row.name, row.otherName}) {
            if (!name)
                continue;
            SCOPED_TRACE(name);
            std::unique_ptr<IIpmImageSource> filter(createFilter(name));
            const NameRow* r = nameRow(row);
            if (!filter) {
                // A row whose class is not in this build yet; every row here has one.
                EXPECT_EQ(r, nullptr) << "gives no object";
                continue;
            }
            ASSERT_NE(r, nullptr) << "has a class but no row in this test";
            std::unique_ptr<IIpmImageSource> first(createFilter(row.name));
            EXPECT_EQ(typeid(*filter), typeid(*first)) << "the two spellings differ";
            TempDir folder;
            std::mt19937 rng(5);
            std::unique_ptr<MemorySource> source;
            if (r->source)
                source = std::make_unique<MemorySource>(r->source(rng));
            r->setUp(*filter, source.get(), folder);
            ASSERT_EQ(filter->initialize(), S_OK);
            if (r->byteMode) {
                std::vector<BYTE> bytes(64);
                DWORD count = static_cast<DWORD>(bytes.size());
                EXPECT_EQ(filter->getLinesData(0, bytes.data(), &count), S_OK);
                EXPECT_EQ(filter->uninitialize(), S_OK);
                continue;
            }
            const DWORD height = filter->getImageHeight();
            ASSERT_GT(height, 2u);
            HRESULT hr = E_FAIL;
            kit::pullLines(*filter, {2, height - 2}, &hr);
            EXPECT_EQ(hr, S_OK);
            EXPECT_EQ(filter->uninitialize(), S_OK);
            filter.reset();
        }
    }
}

}  // namespace
