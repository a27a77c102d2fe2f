// The catalog's set-ups, as kvarn-ipm runs them: every row's arguments read strictly (a wrong one
// refused with the text the tool prints after the filter's name), the filter made by the factory
// connected and parameterised, and the format of its lines handed on to the next filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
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

using enum PixelFormat;
using Args = std::vector<std::string>;

constexpr DWORD kWidth = 11;
constexpr DWORD kHeight = 5;

// Lines of the source of a transform filter: 11 x 5 pixels with 2 bytes behind each line; a
// compressed source serves zero bytes (category-0 codes of a lossless stream).
Image sourceImage(PixelFormat format) {
    if (format == kCompressed)
        return Image::blank(3, kHeight, 7, 7);
    std::mt19937 rng(17);
    return kit::randomImage(rng, format, kWidth, kHeight, kit::pixelBytes(format, kWidth) + 2);
}

// The files the arguments name, made once per test: "{dir}" in an argument is their folder.
struct Files {
    TempDir folder;
    Files() {
        std::vector<BYTE> table(768);
        for (size_t i = 0; i < table.size(); ++i)
            table[i] = static_cast<BYTE>(i * 7 + 3);
        kit::writeFile(folder.file("t768"), table);
        table.resize(256);
        kit::writeFile(folder.file("t256"), table);
        kit::writeFile(folder.file("t100"), std::vector<BYTE>(100, 1));
        std::vector<BYTE> clm(63, 0);  // a 3-byte colour-matching table
        clm[56] = 3;
        clm[60] = 10;
        kit::writeFile(folder.file("good.clm"), clm);
        std::mt19937 rng(4);
        kit::writeFile(folder.file("in.bmp"),
                       kit::bmpFile(kit::randomImage(rng, kColor, 4, 3, 12)));
        kit::writeFile(folder.file("scan.raw"), std::vector<BYTE>(64, 0x5A));
        const Image gray = kit::smoothImage(rng, kGray, 13, 6);
        kit::writeFile(folder.file("gray.jpg"), kit::encodeJpeg(gray, kGray));
        const Image colour = kit::smoothImage(rng, kColor, 13, 6);
        kit::writeFile(folder.file("colour.jpg"), kit::encodeJpeg(colour, kColor));
        kit::writeFile(folder.file("broken.jpg"), std::vector<BYTE>(100, 0x42));
    }
    Args resolve(const Args& args) const {
        Args resolved = args;
        for (std::string& arg : resolved) {
            const size_t at = arg.find("{dir}");
            if (at != std::string::npos)
                arg.replace(at, 5, folder.str());
        }
        return resolved;
    }
};

// A filter of the factory, its source and the step the tool hands its row's set-up.
struct Trial {
    const FilterRow& row;
    std::unique_ptr<MemorySource> source;
    std::unique_ptr<IIpmImageSource> filter;  // after its source: deleted first
    Args args;
    ToolStep step;

    Trial(const char* name, PixelFormat input, Args arguments, bool withSource = true)
        : row(*findFilterRow(name)),
          source(withSource && !isSourceRow(row)
                     ? std::make_unique<MemorySource>(sourceImage(input))
                     : nullptr),
          filter(createFilter(name)),
          args(std::move(arguments)),
          step{filter.get(), source.get(), args, input, {}} {}

    SetUpResult setUp() { return setUpFilter(row, step); }
};

struct Refusal {
    const char* name;
    PixelFormat input;
    Args args;
    SetUpResult result;
    std::string error;  // exactly, with "{dir}" for the files' folder
};

const std::string kAnyInt = "a whole number from -2147483648 to 2147483647";

TEST(CatalogSetUpTest, WrongArgumentsAreRefusedNamingWhatIsWrong) {
    const SetUpResult kBad = SetUpResult::kBadArguments;
    const SetUpResult kFailed = SetUpResult::kFailed;
    const Refusal cases[] = {
        {"IIpmNullImageFilter", kGray, {"x"}, kBad, "takes no arguments"},
        {"IIpmMatrix3C", kColor, {"soften"}, kBad, "takes sharpen, blur, 9 or 27 coefficients"},
        {"IIpmMatrix3G",
         kGray,
         {"1", "2", "3", "x", "5", "6", "7", "8", "9"},
         kBad,
         "K3 must be " + kAnyInt + ", not \"x\""},
        {"IIpmMatrix3G", kGray, Args(27, "1"), kBad, "takes sharpen, blur or 9 coefficients"},
        {"IIpmMatrix3C", kColor, Args(8, "1"), kBad, "takes sharpen, blur, 9 or 27 coefficients"},
        {"IIpmIcm", kColor, {"dest.icm"}, kBad, "takes 2 to 3 arguments, not 1"},
        {"IIpmIcm", kColor, {"a", "b", "c", "d"}, kBad, "takes 2 to 3 arguments, not 4"},
        {"IIpmTableLookupG", kGray, {"invert", "x"}, kBad, "takes 0 to 1 arguments, not 2"},
        {"IIpmTableLookupG",
         kGray,
         {"bogus"},
         kBad,
         "the table is invert, gamma=G or table=FILE, not \"bogus\""},
        {"IIpmTableLookupG",
         kGray,
         {"table="},
         kBad,
         "the table is invert, gamma=G or table=FILE, not \"table=\""},
        {"IIpmTableLookupG", kGray, {"gamma="}, kBad, "gamma must be a number above 0, not \"\""},
        {"IIpmTableLookupG", kGray, {"gamma=0"}, kBad, "gamma must be a number above 0, not \"0\""},
        {"IIpmTableLookupC",
         kColor,
         {"gamma=inf"},
         kBad,
         "gamma must be a number above 0, not \"inf\""},
        {"IIpmTableLookupC",
         kColor,
         {"gamma=1.5x"},
         kBad,
         "gamma must be a number above 0, not \"1.5x\""},
        {"IIpmTableLookupC",
         kColor,
         {"table={dir}/t100"},
         kFailed,
         "cannot read {dir}/t100: holds 100 bytes, a table 256 or 768 bytes"},
        {"IIpmTableLookupG",
         kGray,
         {"table={dir}/t768"},
         kFailed,
         "cannot read {dir}/t768: holds 768 bytes, a table 256 bytes"},
        {"IIpmBrightnessContrastG", kGray, {"10"}, kBad, "takes 2 arguments, not 1"},
        {"IIpmBrightnessContrastC",
         kColor,
         {"10", "y"},
         kBad,
         "BC1 must be " + kAnyInt + ", not \"y\""},
        {"IIpmColorToGray", kColor, {"76", "150"}, kBad, "takes no arguments or three weights"},
        {"IIpmColorToGray", kColor, Args(4, "1"), kBad, "takes no arguments or three weights"},
        {"IIpmColorToGray",
         kColor,
         {"76", "x", "29"},
         kBad,
         "W1 must be " + kAnyInt + ", not \"x\""},
        {"IIpmGrayToColor", kGray, {"1"}, kBad, "takes no arguments or three weights"},
        {"IIpmGrayToBitonal", kGray, {"1", "2"}, kBad, "takes 0 to 1 arguments, not 2"},
        {"IIpmBitonalToGray",
         kBitonal,
         {"0"},
         kBad,
         "takes no arguments or the gray values of a clear and a set bit"},
        {"IIpmBitonalToGray",
         kBitonal,
         {"0", "1", "2"},
         kBad,
         "takes no arguments or the gray values of a clear and a set bit"},
        {"IIpmBitonalToGray",
         kBitonal,
         {"256", "0"},
         kBad,
         "CLEAR must be a whole number from 0 to 255, not \"256\""},
        {"IIpmBitonalToGray",
         kBitonal,
         {"0", "-1"},
         kBad,
         "SET must be a whole number from 0 to 255, not \"-1\""},
        {"IIpmErrorDiffusion1G", kGray, {"1"}, kBad, "takes no arguments"},
        {"IIpmErrorDiffusion2G", kGray, {"75"}, kBad, "takes no arguments or four coefficients"},
        {"IIpmErrorDiffusion2G",
         kGray,
         {"75", "52", "75", "z"},
         kBad,
         "K3 must be " + kAnyInt + ", not \"z\""},
        {"IIpmTileC", kColor, {"4"}, kBad, "takes 2 arguments, not 1"},
        {"IIpmTileG",
         kGray,
         {"0", "4"},
         kBad,
         "WIDTH must be a whole number from 1 to 1048576, not \"0\""},
        {"IIpmTileG",
         kGray,
         {"4", "1048577"},
         kBad,
         "HEIGHT must be a whole number from 1 to 1048576, not \"1048577\""},
        {"CIpmBmpSourceC", kColor, {}, kBad, "takes 1 argument, not 0"},
        {"CIpmFillSource",
         kGray,
         {"2", "2", "1", "0g"},
         kBad,
         "HEX must be pairs of hexadecimal digits, not \"0g\""},
        {"CIpmFillSource",
         kGray,
         {"2", "2", "1", "808"},
         kBad,
         "HEX must be pairs of hexadecimal digits, not \"808\""},
        {"IIpmVoid", kGray, {"1", "1", "1"}, kBad, "takes 4 to 5 arguments, not 3"},
        {"IIpmVoid", kGray, {"1", "1", "1", "x"}, kBad, "M3 must be " + kAnyInt + ", not \"x\""},
        {"IIpmVoid",
         kBitonal,
         {"1", "1", "1", "1", "256"},
         kBad,
         "REVERSE must be a whole number from 0 to 255, not \"256\""},
        {"IIpmBitScale", kGray, {"8"}, kBad, "takes 2 to 3 arguments, not 1"},
        {"IIpmBitScale",
         kGray,
         {"8", "0"},
         kBad,
         "HEIGHT must be a whole number from 1 to 1048576, not \"0\""},
        {"IIpmBitScale",
         kGray,
         {"16", "8", "1"},
         kBad,
         "ROWBYTES must be a whole number from 2 to 1048576, not \"1\""},
        {"IIpmColorMatching", kColor, {}, kBad, "takes 1 argument, not 0"},
        {"IIpmColorMatching", kColor, {"{dir}"}, kFailed, "cannot read {dir}: not a regular file"},
        {"IIpmColorMatching",
         kColor,
         {"{dir}/none.clm"},
         kFailed,
         "cannot read {dir}/none.clm: not a regular file"},
        {"IIpmJpeg", kCompressed, {"x"}, kBad, "takes no arguments"},
        {"IIpmLossLessJpeg", kCompressed, {}, kBad, "takes 1 argument, not 0"},
        {"IIpmLossLessJpeg",
         kCompressed,
         {"4"},
         kBad,
         "CHAN must be a whole number from 1 to 3, not \"4\""},
        {"IIpmLossLessJpeg",
         kCompressed,
         {"2"},
         kBad,
         "CHAN must be 1 (gray) or 3 (colour), not 2"},
        {"IIpmByteHandling", kGray, {}, kBad, "takes 1 to 3 arguments, not 0"},
        {"IIpmByteHandling", kGray, Args(4, "1"), kBad, "takes 1 to 3 arguments, not 4"},
        {"IIpmByteHandling",
         kGray,
         {"-1"},
         kBad,
         "BYTE must be a whole number from 0 to 2147483647, not \"-1\""},
        {"IIpmByteHandling",
         kColorPlanes,
         {"33", "65536"},
         kBad,
         "MODE must be a whole number from 0 to 65535, not \"65536\""},
        {"IIpmByteHandling",
         kColor,
         {"33", "0", "1.5"},
         kBad,
         "COMPRESSION must be " + kAnyInt + ", not \"1.5\""},
        {"IIpmBitonalReverse", kBitonal, {"x"}, kBad, "takes no arguments"},
        {"IIpmLineToDot", kColorPlanes, {"x"}, kBad, "takes no arguments"},
        {"IIpmDotToLine", kColor, {"x", "y"}, kBad, "takes no arguments"},
        {"IIpmLineGap", kColor, {}, kBad, "takes 1 argument, not 0"},
        {"IIpmLineGapMake",
         kColor,
         {"-2"},
         kBad,
         "GAP must be a whole number from 0 to 4294967295, not \"-2\""},
        {"IIpmLineGapMake",
         kColor,
         {"+2"},
         kBad,
         "GAP must be a whole number from 0 to 4294967295, not \"+2\""},
        {"IIpmAveLinearColor",
         kColor,
         {"2000000000", "4"},
         kBad,
         "WIDTH 2000000000 is too wide for a line"},
        {"IIpmAverageGray", kGray, {"8"}, kBad, "takes 2 to 3 arguments, not 1"},
        {"IIpmBiLinearGray",
         kGray,
         {"8", "0"},
         kBad,
         "HEIGHT must be a whole number from 1 to 4294967295, not \"0\""},
        {"IIpmLinearGray",
         kGray,
         {" 8", "4"},
         kBad,
         "WIDTH must be a whole number from 1 to 4294967295, not \" 8\""},
        {"IIpmLinearColor",
         kColor,
         {"8", "4", "23"},
         kBad,
         "ROWBYTES must be a whole number from 24 to 4294967295, not \"23\""},
        {"IIpmLinearMono",
         kBitonal,
         {"17", "4", "2"},
         kBad,
         "ROWBYTES must be a whole number from 3 to 4294967295, not \"2\""},
        {"IIpmImageSourceRotate", kGray, {"90"}, kBad, "takes 7 arguments, not 1"},
        {"IIpmImageSourceRotate",
         kGray,
         {"6", "3", "2", "4", "0", "90", "{dir}/scan.raw"},
         kBad,
         "MODE must be a whole number from 0 to 5, not \"6\""},
        {"IIpmImageSourceRotate",
         kGray,
         {"1", "3", "2", "4", "0", "90", "{dir}/scan.raw"},
         kBad,
         "MODE must be 0 (bitonal), 2 (gray) or 5 (colour)"},
        {"IIpmImageSourceRotate",
         kGray,
         {"2", "3", "2", "0", "0", "90", "{dir}/scan.raw"},
         kBad,
         "BOUNDARY must be a whole number from 1 to 2147483647, not \"0\""},
        {"IIpmImageSourceRotate",
         kGray,
         {"2", "3", "2", "4", "0", "45", "{dir}/scan.raw"},
         kBad,
         "ANGLE must be 0, 90, 180 or 270"},
        {"IIpmImageSourceRotate",
         kGray,
         {"2", "3", "2", "4", "0", "360", "{dir}/scan.raw"},
         kBad,
         "ANGLE must be a whole number from 0 to 270, not \"360\""},
        {"IIpmImageSourceJpeg", kGray, {}, kBad, "takes 1 argument, not 0"},
        {"CIpmFillSource",
         kGray,
         {"1", "1", "4", "00"},
         kBad,
         "BPP must be a whole number from 1 to 3, not \"4\""},
        {"CIpmFillSource",
         kGray,
         {"1", "1", "1", ""},
         kBad,
         "HEX must be pairs of hexadecimal digits, not \"\""},
        {"IIpmImageSourceRotate",
         kGray,
         {"2", "0", "2", "4", "0", "90", "{dir}/scan.raw"},
         kBad,
         "WIDTH must be a whole number from 1 to 2147483647, not \"0\""},
        {"IIpmImageSourceRotate",
         kGray,
         {"2", "3", "x", "4", "0", "90", "{dir}/scan.raw"},
         kBad,
         "HEIGHT must be a whole number from 1 to 2147483647, not \"x\""},
        {"IIpmImageSourceRotate",
         kGray,
         {"2", "3", "2", "4", "-1", "90", "{dir}/scan.raw"},
         kBad,
         "HEADER must be a whole number from 0 to 2147483647, not \"-1\""},
        {"IIpmGrayToColor",
         kGray,
         {"256", "y", "256"},
         kBad,
         "W1 must be " + kAnyInt + ", not \"y\""},
        {"IIpmTileG",
         kGray,
         {"", "4"},
         kBad,
         "WIDTH must be a whole number from 1 to 1048576, not \"\""},
        {"IIpmTableLookupG", kGray, {"gamma=x"}, kBad, "gamma must be a number above 0, not \"x\""},
        // Lines of a format the filter does not take.
        {"IIpmTableLookupG", kBitonal, {}, kBad, "does not take bitonal lines"},
        {"IIpmTableLookupG", kColor, {}, kBad, "does not take colour lines"},
        {"IIpmTableLookupG", kColorPlanes, {}, kBad, "does not take plane-by-plane colour lines"},
        {"IIpmTableLookupG", kCompressed, {}, kBad, "does not take compressed lines"},
        {"IIpmTableLookupC", kGray, {}, kBad, "does not take gray lines"},
        {"IIpmByteHandling", kCompressed, {"4"}, kBad, "does not take compressed lines"},
        {"IIpmVoid",
         kColorPlanes,
         {"0", "0", "0", "0"},
         kBad,
         "does not take plane-by-plane colour lines"},
    };
    Files files;
    for (const Refusal& c : cases) {
        const Args args = files.resolve(c.args);
        std::string context = c.name;
        for (const std::string& arg : args)
            context += " " + arg;
        SCOPED_TRACE(context);
        Trial trial(c.name, c.input, args);
        ASSERT_NE(trial.filter, nullptr);
        EXPECT_EQ(trial.setUp(), c.result);
        EXPECT_EQ(trial.step.error, files.resolve({c.error})[0]);
        EXPECT_EQ(trial.step.format, c.input) << "a refused set-up keeps the format";
    }
}

// What a filter's lines hold, from its source's image: the pixel bytes of each line compared.
using Model = std::function<Image(const Image& in)>;

// The same pixels, each byte mapped through `map(value, byte index in its line)`.
Model mapped(std::function<BYTE(BYTE, DWORD)> map) {
    return [map](const Image& in) {
        Image out = Image::blank(in.width, in.height, in.rowBytes, in.rowBytes);
        for (DWORD y = 0; y < in.height; ++y) {
            for (DWORD i = 0; i < in.rowBytes; ++i)
                out.line(y)[i] = map(in.line(y)[i], i);
        }
        return out;
    };
}

// Every pixel byte `value`.
Model filled(DWORD width, DWORD height, DWORD rowBytes, BYTE value) {
    return [=](const Image&) {
        Image out = Image::blank(width, height, rowBytes, rowBytes);
        std::fill(out.bytes.begin(), out.bytes.end(), value);
        return out;
    };
}

// Pixel x of line y from the source pixel `at(x, y)`, `bytes` bytes a pixel.
Model picked(DWORD width, DWORD height, DWORD bytes,
             std::function<std::pair<DWORD, DWORD>(DWORD, DWORD)> at) {
    return [=](const Image& in) {
        Image out = Image::blank(width, height, width * bytes, width * bytes);
        for (DWORD y = 0; y < height; ++y) {
            for (DWORD x = 0; x < width; ++x) {
                const auto [sx, sy] = at(x, y);
                std::memcpy(out.line(y) + x * bytes, in.line(sy) + sx * bytes, bytes);
            }
        }
        return out;
    };
}

// Tiles of the whole source lines, their padding included.
Model tiled(DWORD width, DWORD height, DWORD bytes) {
    return [=](const Image& in) {
        Image out = Image::blank(width, height, width * bytes, width * bytes);
        for (DWORD y = 0; y < height; ++y) {
            for (DWORD b = 0; b < width * bytes; ++b)
                out.line(y)[b] = in.line(y % in.height)[b % in.stride];
        }
        return out;
    };
}

// Plane-by-plane lines of `width` pixels to red-green-blue pixels.
Model dotted(DWORD width) {
    return [=](const Image& in) {
        Image out = Image::blank(width, in.height, 3 * width, 3 * width);
        for (DWORD y = 0; y < in.height; ++y) {
            for (DWORD x = 0; x < width; ++x) {
                for (DWORD c = 0; c < 3; ++c)
                    out.line(y)[3 * x + c] = in.line(y)[c * width + x];
            }
        }
        return out;
    };
}

BYTE gammaByte(BYTE v, double gamma) {
    return static_cast<BYTE>(std::lround(255.0 * std::pow(v / 255.0, 1.0 / gamma)));
}

// The tables of Files: byte i is i * 7 + 3.
BYTE tableByte(size_t i) {
    return static_cast<BYTE>(i * 7 + 3);
}

struct Accepted {
    const char* name;
    PixelFormat input;
    Args args;
    PixelFormat output;
    DWORD width, height, lineBytes;  // after initialize
    Model model;                     // null: the bytes are the filters' own tests' matter
    // What the set-up answers without a source (transform filters) and when the filter is set up
    // a second time: "" for done, else the error.
    std::string withoutSource = "";
    std::string again = "";
};

const std::string kNullRefused = "setImageSource answered 0x80004003";
const std::string kSecondRefused = "setImageSource answered 0x80004005";

TEST(CatalogSetUpTest, RightArgumentsSetTheFilterUpForItsLines) {
    const Model same = mapped([](BYTE v, DWORD) { return v; });
    // clang-format off
    const Accepted cases[] = {
        {"IIpmNullImageFilter", kGray, {}, kGray, 11, 5, 13, same},
        {"IIpmMatrix3C", kColor, {"sharpen"}, kColor, 11, 5, 33, nullptr},
        {"IIpmMatrix3C", kColor, Args(27, "0"), kColor, 11, 5, 33, filled(11, 5, 33, 0)},
        {"IIpmMatrix3G", kGray, {"blur"}, kGray, 11, 5, 11, nullptr},
        {"IIpmMatrix3G", kGray, {"0", "0", "0", "0", "256", "0", "0", "0", "0"}, kGray, 11, 5, 11,
         same},
        {"IIpmIcm", kColor, {"dest.icm", "source.icm"}, kColor, 11, 5, 35, same},
        {"IIpmIcm", kColor, {"dest.icm", "source.icm", "other"}, kColor, 11, 5, 35, same},
        {"IIpmTableLookupG", kGray, {}, kGray, 11, 5, 13, same, "", kSecondRefused},
        {"IIpmTableLookupG", kGray, {"invert"}, kGray, 11, 5, 13,
         mapped([](BYTE v, DWORD) { return static_cast<BYTE>(255 - v); }), "", kSecondRefused},
        {"IIpmTableLookupG", kGray, {"gamma=2.2"}, kGray, 11, 5, 13,
         mapped([](BYTE v, DWORD) { return gammaByte(v, 2.2); }), "", kSecondRefused},
        {"IIpmTableLookupG", kGray, {"table={dir}/t256"}, kGray, 11, 5, 13,
         mapped([](BYTE v, DWORD) { return tableByte(v); }), "", kSecondRefused},
        {"IIpmTableLookupC", kColor, {"table={dir}/t768"}, kColor, 11, 5, 35,
         mapped([](BYTE v, DWORD i) { return tableByte(i % 3 * 256 + v); }), "", kSecondRefused},
        {"IIpmTableLookupC", kColor, {"table={dir}/t256"}, kColor, 11, 5, 35,
         mapped([](BYTE v, DWORD) { return tableByte(v); }), "", kSecondRefused},
        {"IIpmTableLookupC", kColor, {"gamma=0.5"}, kColor, 11, 5, 35,
         mapped([](BYTE v, DWORD) { return gammaByte(v, 0.5); }), "", kSecondRefused},
        {"IIpmBrightnessContrastC", kColor, {"10", "-10"}, kColor, 11, 5, 35, nullptr},
        {"IIpmBrightnessContrastG", kGray, {"-10", "10"}, kGray, 11, 5, 13, nullptr},
        {"IIpmColorToGray", kColor, {}, kGray, 11, 5, 11, nullptr, kNullRefused},
        {"IIpmColorToGray", kColor, {"0", "256", "0"}, kGray, 11, 5, 11,
         picked(11, 5, 1, [](DWORD x, DWORD y) { return std::pair{3 * x + 1, y}; }), kNullRefused},
        {"IIpmGrayToColor", kGray, {}, kColor, 11, 5, 39, nullptr},
        {"IIpmGrayToColor", kGray, {"256", "0", "256"}, kColor, 11, 5, 39,
         [](const Image& in) {
             Image out = Image::blank(11, 5, 33, 33);
             for (DWORD y = 0; y < 5; ++y) {
                 for (DWORD x = 0; x < 11; ++x) {
                     out.line(y)[3 * x] = out.line(y)[3 * x + 2] = in.line(y)[x];
                 }
             }
             return out;
         }},
        {"IIpmGrayToBitonal", kGray, {}, kBitonal, 11, 5, 2, nullptr},
        {"IIpmGrayToBitonal", kGray, {"100"}, kBitonal, 11, 5, 2, nullptr},
        {"IIpmBitonalToGray", kBitonal, {}, kGray, 11, 5, 11, nullptr},
        {"IIpmBitonalToGray", kBitonal, {"10", "200"}, kGray, 11, 5, 11, nullptr},
        {"IIpmErrorDiffusion1G", kGray, {}, kGray, 11, 5, 13, nullptr},
        {"IIpmErrorDiffusion2G", kGray, {}, kGray, 11, 5, 13, nullptr},
        {"IIpmErrorDiffusion2G", kGray, {"75", "52", "75", "52"}, kGray, 11, 5, 13, nullptr},
        {"IIpmTileC", kColor, {"25", "12"}, kColor, 25, 12, 75, tiled(25, 12, 3)},
        {"IIpmTileG", kGray, {"25", "12"}, kGray, 25, 12, 25, tiled(25, 12, 1)},
        {"IIpmVoid", kColor, {"0", "0", "0", "0"}, kColor, 11, 5, 35, same},
        {"IIpmVoid", kGray, {"1", "1", "2", "2"}, kGray, 11, 5, 13, nullptr},
        {"IIpmVoid", kBitonal, {"0", "0", "1", "1", "1"}, kBitonal, 11, 5, 4, nullptr},
        {"IIpmBitScale", kGray, {"16", "8"}, kBitonal, 16, 8, 2, nullptr},
        {"IIpmBitScale", kGray, {"16", "8", "4"}, kBitonal, 16, 8, 4, nullptr},
        {"IIpmColorMatching", kColor, {"{dir}/good.clm"}, kColor, 11, 5, 35, nullptr,
         kNullRefused},
        {"IIpmLossLessJpeg", kCompressed, {"1"}, kGray, 3, 5, 3, filled(3, 5, 3, 127)},
        {"IIpmLossLessJpeg", kCompressed, {"3"}, kColor, 3, 5, 9, nullptr},
        {"IIpmByteHandling", kGray, {"9"}, kGray, 11, 5, 9,
         picked(9, 5, 1, [](DWORD x, DWORD y) { return std::pair{x, y}; }), kNullRefused},
        {"IIpmByteHandling", kColor, {"36", "0", "1"}, kColor, 11, 5, 36,
         picked(11, 5, 3, [](DWORD x, DWORD y) { return std::pair{x, y}; }), kNullRefused},
        {"IIpmByteHandling", kColorPlanes, {"36", "1"}, kColorPlanes, 11, 5, 36, nullptr,
         kNullRefused},
        {"IIpmBitonalReverse", kBitonal, {}, kBitonal, 11, 5, 4,
         mapped([](BYTE v, DWORD) { return static_cast<BYTE>(~v); }), kNullRefused},
        {"IIpmLineToDot", kColorPlanes, {}, kColor, 11, 5, 35, dotted(11), kNullRefused},
        {"IIpmDotToLine", kColor, {}, kColorPlanes, 11, 5, 35, nullptr, kNullRefused},
        {"IIpmLineGap", kColor, {"2"}, kColor, 11, 3, 35, nullptr, kNullRefused},
        {"IIpmLineGapMake", kColor, {"2"}, kColor, 11, 7, 35, nullptr, kNullRefused},
        {"IIpmAveLinearColor", kColor, {"6", "3"}, kColor, 6, 3, 18, nullptr, kNullRefused},
        {"IIpmAveLinearGray", kGray, {"6", "3", "8"}, kGray, 6, 3, 8, nullptr, kNullRefused},
        {"IIpmAverageColor", kColor, {"6", "3"}, kColor, 6, 3, 18, nullptr, kNullRefused},
        {"IIpmAverageGray", kGray, {"6", "3", "7"}, kGray, 6, 3, 7, nullptr, kNullRefused},
        {"IIpmBiLinearColor", kColor, {"20", "9"}, kColor, 20, 9, 60, nullptr, kNullRefused},
        {"IIpmBiLinearGray", kGray, {"20", "9", "24"}, kGray, 20, 9, 24, nullptr, kNullRefused},
        {"IIpmLinearColor", kColor, {"22", "10", "66"}, kColor, 22, 10, 66, nullptr,
         kNullRefused},
        {"IIpmLinearGray", kGray, {"11", "5"}, kGray, 11, 5, 11,
         picked(11, 5, 1, [](DWORD x, DWORD y) { return std::pair{x, y}; }), kNullRefused},
        {"IIpmLinearMono", kBitonal, {"20", "9"}, kBitonal, 20, 9, 3, nullptr, kNullRefused},
        {"CIpmFillSource", kGray, {"4", "3", "3", "010203"}, kColor, 4, 3, 12,
         mapped([](BYTE, DWORD i) { return static_cast<BYTE>(i % 3 + 1); })},
        {"CIpmFillSource", kColor, {"4", "3", "1", "80"}, kGray, 4, 3, 4, filled(4, 3, 4, 0x80)},
        {"CIpmBmpSourceC", kGray, {"{dir}/in.bmp"}, kColor, 4, 3, 12, nullptr},
        {"IIpmImageSourceRotate", kGray, {"5", "3", "2", "12", "0", "90", "{dir}/scan.raw"},
         kColor, 2, 3, 6, filled(2, 3, 6, 0x5A)},
        {"IIpmImageSourceRotate", kGray, {"2", "3", "2", "4", "2", "180", "{dir}/scan.raw"},
         kGray, 3, 2, 3, filled(3, 2, 3, 0x5A)},
        {"IIpmImageSourceRotate", kGray, {"0", "16", "2", "4", "0", "0", "{dir}/scan.raw"},
         kBitonal, 16, 2, 2, filled(16, 2, 2, 0x5A)},
        {"IIpmImageSourceJpeg", kGray, {"{dir}/gray.jpg"}, kCompressed, 13, 6, 13, nullptr},
    };
    // clang-format on
    Files files;
    for (const Accepted& c : cases) {
        const Args args = files.resolve(c.args);
        std::string context = c.name;
        for (const std::string& arg : args)
            context += " " + arg;
        SCOPED_TRACE(context);
        Trial trial(c.name, c.input, args);
        ASSERT_NE(trial.filter, nullptr);
        ASSERT_EQ(trial.setUp(), SetUpResult::kDone) << trial.step.error;
        EXPECT_EQ(trial.step.format, c.output);
        if (!isSourceRow(trial.row)) {
            // Asked again, as a second filter of the same name on the same source would be.
            trial.step.format = c.input;
            EXPECT_EQ(trial.setUp(), c.again.empty() ? SetUpResult::kDone : SetUpResult::kFailed);
            EXPECT_EQ(trial.step.error, c.again) << "set up a second time";
            Trial alone(c.name, c.input, args, false);
            EXPECT_EQ(alone.setUp(),
                      c.withoutSource.empty() ? SetUpResult::kDone : SetUpResult::kFailed);
            EXPECT_EQ(alone.step.error, c.withoutSource) << "without a source";
        }
        if (trial.filter->initialize() != S_OK) {
            ADD_FAILURE() << "initialize refused";
            continue;
        }
        EXPECT_EQ(trial.filter->getImageWidth(), c.width);
        EXPECT_EQ(trial.filter->getImageHeight(), c.height);
        EXPECT_EQ(trial.filter->getLineBufferSize(), c.lineBytes);
        if (c.model) {
            const Image in = trial.source ? trial.source->image() : Image{};
            const Image expected = c.model(in);
            HRESULT hr = E_FAIL;
            const std::vector<BYTE> out = kit::pullLines(*trial.filter, {1, c.height - 1}, &hr);
            EXPECT_EQ(hr, S_OK);
            const DWORD stride = trial.filter->getLineBufferSize();
            ASSERT_EQ(out.size(), size_t{stride} * c.height);
            for (DWORD y = 0; y < expected.height; ++y) {
                const std::vector<BYTE> want(expected.line(y),
                                             expected.line(y) + expected.rowBytes);
                const std::vector<BYTE> got(out.begin() + size_t{y} * stride,
                                            out.begin() + size_t{y} * stride + expected.rowBytes);
                EXPECT_EQ(got, want) << "line " << y;
            }
        }
        EXPECT_EQ(trial.filter->uninitialize(), S_OK);
    }
}

std::vector<BYTE> fileBytes(const std::string& path) {
    const std::string text = kit::readFile(path);
    return std::vector<BYTE>(text.begin(), text.end());
}

// The decoder's set-up learns the format from its source, a JPEG file: colour for 3 bytes a
// pixel, else gray. A file that is not there or not a JPEG stream fails it.
TEST(CatalogSetUpTest, TheDecoderTakesItsFormatFromTheFile) {
    Files files;
    struct Case {
        const char* file;
        SetUpResult result;
        std::string error;
        PixelFormat format;
    };
    const Case cases[] = {
        {"gray.jpg", SetUpResult::kDone, "", kGray},
        {"colour.jpg", SetUpResult::kDone, "", kColor},
        {"none.jpg", SetUpResult::kFailed, "initialize of its source answered 0xffffffff",
         kCompressed},
        {"broken.jpg", SetUpResult::kFailed, "initialize of its source answered 0x80004005",
         kCompressed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = files.folder.file(c.file);
        std::unique_ptr<IIpmImageSource> file(createFilter("IIpmImageSourceJpeg"));
        ASSERT_EQ(static_cast<IIpmImageSourceJpeg&>(*file).setParameters(path.c_str()), S_OK);
        std::unique_ptr<IIpmImageSource> decoder(createFilter("CIpmJpeg"));
        const Args none;
        ToolStep step{decoder.get(), file.get(), none, kCompressed, {}};
        EXPECT_EQ(setUpFilter(*findFilterRow("CIpmJpeg"), step), c.result);
        EXPECT_EQ(step.error, c.error);
        EXPECT_EQ(step.format, c.format);
        if (c.result != SetUpResult::kDone)
            continue;
        const Image expected = kit::decodeJpeg(fileBytes(path));
        ASSERT_EQ(decoder->initialize(), S_OK);
        ASSERT_EQ(decoder->getLineBufferSize(), expected.stride);
        HRESULT hr = E_FAIL;
        EXPECT_EQ(kit::pullLines(*decoder, {2, expected.height - 2}, &hr), expected.bytes);
        EXPECT_EQ(hr, S_OK);
        decoder.reset();
    }
    std::unique_ptr<IIpmImageSource> alone(createFilter("IIpmJpeg"));
    const Args none;
    ToolStep step{alone.get(), nullptr, none, kCompressed, {}};
    EXPECT_EQ(setUpFilter(*findFilterRow("IIpmJpeg"), step), SetUpResult::kFailed);
    EXPECT_EQ(step.error, kNullRefused);
}

// A row kvarn-ipm offers no set-up for, and the name of a format past the list.
TEST(CatalogSetUpTest, ARowWithoutASetUpIsRefused) {
    const FilterRow row{.name = "IIpmSomeday"};
    std::unique_ptr<IIpmImageSource> filter(createFilter("IIpmNullImageFilter"));
    const Args none;
    ToolStep step{filter.get(), nullptr, none, kGray, {}};
    EXPECT_EQ(setUpFilter(row, step), SetUpResult::kBadArguments);
    EXPECT_EQ(step.error, "not a filter this tool can set up (see --list)");
    EXPECT_STREQ(pixelFormatName(static_cast<PixelFormat>(9)), "?");
}

}  // namespace
