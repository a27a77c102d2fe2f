// The catalog's set-ups, as kvarn-ipm runs them: every row's arguments read strictly (a wrong one
// refused with the text the tool prints after the filter's name), the filter made by the factory
// connected and parameterised, and the format of its lines handed on to the next filter.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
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

}  // namespace
