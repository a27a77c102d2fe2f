#include "filter_catalog.h"

#include <cstdint>
#include <cstring>

#include "further_set_ups.h"
#include "tool_arguments.h"

namespace kvarn::ipm {

namespace {

using enum PixelFormat;

constexpr const char* kKindNames[kRawDumpKindCount] = {
    "IpmAveLinear",
    "IpmAverage",
    "IpmBiLinear",
    "IpmBitonalReverse",
    "IpmBitscale",
    "IpmBrightnessContrast",
    "IpmByteHandling",
    "IpmColorMatching",
    "IpmColorToGray",
    "IpmErrorDiffusion1G",
    "IpmErrorDiffusion2G",
    "IpmGrayToBitonal",
    "IpmBitonalToGray",
    "IpmGrayToColor",
    "IpmIcm",
    "IpmImageSourceJpeg",
    "IpmImageSourceRotate",
    "IpmJpeg",
    "IpmLinear",
    "IpmLineGap",
    "IpmLineGapMake",
    "IpmLineToDot",
    "IpmDotToLine",
    "IpmLossLessJpeg",
    "IpmMatrix",
    "IpmTableLookup",
    "IpmTile",
    "IpmVoid",
};

constexpr PixelFormats kBitonalLines{kBitonal};
constexpr PixelFormats kGrayLines{kGray};
constexpr PixelFormats kColorLines{kColor};
constexpr PixelFormats kDeviceLines{kBitonal, kGray, kColor, kColorPlanes};
constexpr PixelFormats kStream{kCompressed};

// Rows that kvarn-ipm does not set up yet.
constexpr ToolSyntax kNotInTool{};

// A first stage of the tool: "fill:W,H,BPP,HEX".
SetUpResult setUpFill(ToolStep& step) {
    uint32_t width = 0, height = 0, bpp = 0;
    std::vector<BYTE> pattern;
    if (!argumentCount(step, 4, 4) || !readNumber(step, 0, "W", 1u, UINT32_MAX, width) ||
        !readNumber(step, 1, "H", 1u, UINT32_MAX, height) ||
        !readNumber(step, 2, "BPP", 1u, 3u, bpp) || !readHexBytes(step, 3, "HEX", pattern)) {
        return SetUpResult::kBadArguments;
    }
    if (bpp == 2) {
        step.error = "BPP must be 1 (gray) or 3 (colour), not 2";
        return SetUpResult::kBadArguments;
    }
    step.format = bpp == 1 ? kGray : kColor;
    return checked(step,
                   step.as<IIpmFillSource>()->setParameters(
                       width, height, bpp, static_cast<DWORD>(pattern.size()), pattern.data()),
                   "setParameters");
}

template <class Interface, size_t kTableSize>
SetUpResult setUpTableLookup(ToolStep& step) {
    std::vector<BYTE> table;
    SetUpResult result = transferTable(step, kTableSize, table);
    if (result == SetUpResult::kDone)
        result = connect<Interface>(step);
    if (result == SetUpResult::kDone)
        result = checked(step, step.as<Interface>()->setParameters(table.data()), "setParameters");
    return result;
}

// "MODE,WIDTH,HEIGHT,BOUNDARY,HEADER,ANGLE,FILE": a stored image (colour mode 0 bitonal, 2 gray,
// 5 colour) turned clockwise.
SetUpResult setUpRotate(ToolStep& step) {
    int32_t mode = 0, width = 0, height = 0, boundary = 0, header = 0, angle = 0;
    if (!argumentCount(step, 7, 7) || !readNumber(step, 0, "MODE", 0, 5, mode) ||
        !readNumber(step, 1, "WIDTH", 1, INT32_MAX, width) ||
        !readNumber(step, 2, "HEIGHT", 1, INT32_MAX, height) ||
        !readNumber(step, 3, "BOUNDARY", 1, INT32_MAX, boundary) ||
        !readNumber(step, 4, "HEADER", 0, INT32_MAX, header) ||
        !readNumber(step, 5, "ANGLE", 0, 270, angle)) {
        return SetUpResult::kBadArguments;
    }
    if (mode != 0 && mode != 2 && mode != 5) {
        step.error = "MODE must be 0 (bitonal), 2 (gray) or 5 (colour)";
        return SetUpResult::kBadArguments;
    }
    if (angle % 90 != 0) {
        step.error = "ANGLE must be 0, 90, 180 or 270";
        return SetUpResult::kBadArguments;
    }
    step.format = mode == 0 ? kBitonal : mode == 2 ? kGray : kColor;
    return checked(step,
                   step.as<IIpmImageSourceRotate>()->setParameters(
                       mode, width, height, boundary, header, angle, step.args[6].c_str()),
                   "setParameters");
}

// The decoder gives the lines its source reports: 3 bytes a pixel make colour, else gray. The
// source is initialized once here to learn them.
SetUpResult setUpJpeg(ToolStep& step) {
    if (!argumentCount(step, 0, 0))
        return SetUpResult::kBadArguments;
    SetUpResult result = connect<IIpmJpeg>(step);
    if (result == SetUpResult::kDone)
        result = checked(step, step.as<IIpmJpeg>()->setParameters(), "setParameters");
    if (result == SetUpResult::kDone)
        result = checked(step, step.source->initialize(), "initialize of its source");
    if (result != SetUpResult::kDone)
        return result;
    const uint64_t width = step.source->getImageWidth();
    step.format = step.source->getLineBufferSize() >= 3 * width ? kColor : kGray;
    step.source->uninitialize();
    return SetUpResult::kDone;
}

// The scalers: "WIDTH,HEIGHT[,ROWBYTES]", the target size; ROWBYTES defaults to the bytes of
// WIDTH pixels of the source's format.
template <class Interface>
SetUpResult setUpScaler(ToolStep& step) {
    uint32_t width = 0, height = 0;
    if (!argumentCount(step, 2, 3) || !readNumber(step, 0, "WIDTH", 1u, UINT32_MAX, width) ||
        !readNumber(step, 1, "HEIGHT", 1u, UINT32_MAX, height)) {
        return SetUpResult::kBadArguments;
    }
    const uint64_t pixels = step.format == kBitonal ? (uint64_t{width} + 7) / 8
                            : step.format == kColor ? 3 * uint64_t{width}
                                                    : width;
    if (pixels > UINT32_MAX) {
        step.error = "WIDTH " + std::to_string(width) + " is too wide for a line";
        return SetUpResult::kBadArguments;
    }
    uint32_t rowBytes = static_cast<uint32_t>(pixels);
    if (step.args.size() == 3 && !readNumber(step, 2, "ROWBYTES", rowBytes, UINT32_MAX, rowBytes)) {
        return SetUpResult::kBadArguments;
    }
    SetUpResult result = connect<Interface>(step);
    if (result == SetUpResult::kDone) {
        result = checked(step, step.as<Interface>()->setParameters(width, height, rowBytes),
                         "setParameters");
    }
    return result;
}

// The line gap filters: "GAP", in lines.
template <class Interface>
SetUpResult setUpLineGap(ToolStep& step) {
    uint32_t gap = 0;
    if (!argumentCount(step, 1, 1) || !readNumber(step, 0, "GAP", 0u, UINT32_MAX, gap))
        return SetUpResult::kBadArguments;
    SetUpResult result = connect<Interface>(step);
    if (result == SetUpResult::kDone)
        result = checked(step, step.as<Interface>()->setParameters(gap), "setParameters");
    return result;
}

// The plane conversions take no arguments.
template <class Interface>
SetUpResult setUpPlaneConversion(ToolStep& step) {
    SetUpResult result =
        argumentCount(step, 0, 0) ? connect<Interface>(step) : SetUpResult::kBadArguments;
    if (result == SetUpResult::kDone)
        result = checked(step, step.as<Interface>()->setParameters(), "setParameters");
    return result;
}

// "BYTE[,MODE[,COMPRESSION]]": the new line size; MODE 1 moves the planes of plane-by-plane
// lines (default 0: whole lines); COMPRESSION non-zero as for a JPEG scan (default 0).
SetUpResult setUpByteHandling(ToolStep& step) {
    int32_t byte = 0, compression = 0;
    uint32_t mode = 0;
    if (!argumentCount(step, 1, 3) || !readNumber(step, 0, "BYTE", 0, INT32_MAX, byte) ||
        (step.args.size() > 1 && !readNumber(step, 1, "MODE", 0u, 65535u, mode)) ||
        (step.args.size() > 2 &&
         !readNumber(step, 2, "COMPRESSION", INT32_MIN, INT32_MAX, compression))) {
        return SetUpResult::kBadArguments;
    }
    SetUpResult result = connect<IIpmByteHandling>(step);
    if (result == SetUpResult::kDone) {
        result = checked(
            step,
            step.as<IIpmByteHandling>()->setParameters(byte, static_cast<WORD>(mode), compression),
            "setParameters");
    }
    return result;
}

constexpr const char* kScalerUsage =
    "WIDTH,HEIGHT[,ROWBYTES]  (the target size; ROWBYTES: bytes a line, at least the pixels')";
constexpr const char* kHalvingUsage =
    "WIDTH,HEIGHT[,ROWBYTES]  (the target size, down to half the source each way at most)";

// Names are compared in this order, row by row and within a row the name before the other name.
// A row whose class exists is bound to it in the factory; one that kvarn-ipm can set up has its
// tool syntax.
constexpr FilterRow kCatalog[] = {
    {
        .name = "IIpmNullImageFilter",
        .input = PixelFormats{kBitonal, kGray, kColor, kColorPlanes, kCompressed},
        .tool = {"",
                 [](ToolStep& step) {
                     if (!argumentCount(step, 0, 0))
                         return SetUpResult::kBadArguments;
                     return connect<IIpmNullImageFilter>(step);
                 }},
    },
    {
        .name = "IIpmMatrix3C",
        .dump = kDumpMatrix,
        .input = kColorLines,
        .tool = {"sharpen | blur | K0,...,K8 | K0,...,K26 (256ths)", setUpMatrix3C},
    },
    {
        .name = "IIpmMatrix3G",
        .dump = kDumpMatrix,
        .input = kGrayLines,
        .tool = {"sharpen | blur | K0,...,K8 (256ths)", setUpMatrix3G},
    },
    {
        .name = "IIpmIcm",
        .otherName = "CIpmIcm",
        .dump = kDumpIcm,
        .input = kColorLines,
        .tool = {"DEST,SOURCE[,OTHER]", setUpIcm},
    },
    {
        .name = "IIpmTableLookupC",
        .otherName = "CIpmTableLookupC",
        .dump = kDumpTableLookup,
        .input = kColorLines,
        .tool = {"[invert | gamma=G | table=FILE]", setUpTableLookup<IIpmTableLookupC, 768>},
    },
    {
        .name = "IIpmTableLookupG",
        .otherName = "CIpmTableLookupG",
        .dump = kDumpTableLookup,
        .input = kGrayLines,
        .tool = {"[invert | gamma=G | table=FILE]", setUpTableLookup<IIpmTableLookupG, 256>},
    },
    {
        .name = "IIpmBrightnessContrastC",
        .otherName = "CIpmBrightnessContrastC",
        .dump = kDumpBrightnessContrast,
        .input = kColorLines,
        .tool = {"BRIGHTNESS,CONTRAST (-127 ... 127)", setUpBrightnessContrastC},
    },
    {
        .name = "IIpmBrightnessContrastG",
        .otherName = "CIpmBrightnessContrastG",
        .dump = kDumpBrightnessContrast,
        .input = kGrayLines,
        .tool = {"BRIGHTNESS,CONTRAST (-127 ... 127)", setUpBrightnessContrastG},
    },
    {
        .name = "IIpmColorToGray",
        .otherName = "CIpmColorToGray",
        .dump = kDumpColorToGray,
        .input = kColorLines,
        .output = OutputFormat::kGray,
        .tool = {"[W0,W1,W2] (256ths; default 76,150,29)", setUpColorToGray},
    },
    {
        .name = "IIpmGrayToColor",
        .otherName = "CIpmGrayToColor",
        .dump = kDumpGrayToColor,
        .input = kGrayLines,
        .output = OutputFormat::kColor,
        .tool = {"[F0,F1,F2] (256ths; default 256,256,256)", setUpGrayToColor},
    },
    {
        .name = "IIpmGrayToBitonal",
        .otherName = "CIpmGrayToBitonal",
        .dump = kDumpGrayToBitonal,
        .input = kGrayLines,
        .output = OutputFormat::kBitonal,
        .tool = {"[THRESHOLD]",
                 [](ToolStep& step) {
                     int32_t threshold = 0;
                     if (!argumentCount(step, 0, 1) ||
                         (!step.args.empty() &&
                          !readNumber(step, 0, "THRESHOLD", INT32_MIN, INT32_MAX, threshold))) {
                         return SetUpResult::kBadArguments;
                     }
                     auto* filter = step.as<IIpmGrayToBitonal>();
                     SetUpResult result = connect<IIpmGrayToBitonal>(step);
                     if (result == SetUpResult::kDone) {
                         result = checked(step,
                                          step.args.empty() ? filter->setParameters()
                                                            : filter->setParameters(threshold),
                                          "setParameters");
                     }
                     return result;
                 }},
    },
    {
        .name = "IIpmBitonalToGray",
        .otherName = "CIpmBitonalToGray",
        .dump = kDumpBitonalToGray,
        .input = kBitonalLines,
        .output = OutputFormat::kGray,
        .tool = {"[CLEAR,SET] (default 0,255)", setUpBitonalToGray},
    },
    {
        .name = "IIpmErrorDiffusion1G",
        .otherName = "CIpmErrorDiffusion1G",
        .dump = kDumpErrorDiffusion1G,
        .input = kGrayLines,
        .tool = {"", setUpErrorDiffusion1G},
    },
    {
        .name = "IIpmErrorDiffusion2G",
        .otherName = "CIpmErrorDiffusion2G",
        .dump = kDumpErrorDiffusion2G,
        .input = kGrayLines,
        .tool = {"[K0,K1,K2,K3] (256ths; default 75,52,75,52)", setUpErrorDiffusion2G},
    },
    {
        .name = "IIpmTileC",
        .otherName = "CIpmTileC",
        .dump = kDumpTile,
        .input = kColorLines,
        .tool = {"WIDTH,HEIGHT", setUpTileC},
    },
    {
        .name = "IIpmTileG",
        .otherName = "CIpmTileG",
        .dump = kDumpTile,
        .input = kGrayLines,
        .tool = {"WIDTH,HEIGHT", setUpTileG},
    },
    {
        .name = "CIpmBmpSourceC",
        .input = kNoSource,
        .output = OutputFormat::kColor,
        .tool = {"FILE",
                 [](ToolStep& step) {
                     if (!argumentCount(step, 1, 1))
                         return SetUpResult::kBadArguments;
                     return checked(step,
                                    step.as<IIpmBmpSourceC>()->setParameters(step.args[0].c_str()),
                                    "setParameters");
                 }},
    },
    {
        .name = "CIpmFillSource",
        .input = kNoSource,
        .output = OutputFormat::kSetUpDecides,
        .tool = {"W,H,BPP,HEX", setUpFill},
    },
    {
        .name = "IIpmVoid",
        .dump = kDumpVoid,
        .input = kImageLines,
        .tool = {"TOP,BOTTOM,LEFT,RIGHT[,REVERSE]", setUpVoid},
    },
    {
        .name = "IIpmBitScale",
        .dump = kDumpBitscale,
        .input = kGrayLines,
        .output = OutputFormat::kBitonal,
        .tool = {"WIDTH,HEIGHT[,ROWBYTES]", setUpBitScale},
    },
    {
        .name = "IIpmColorMatching",
        .dump = kDumpColorMatching,
        .input = kColorLines,
        .tool = {"FILE (a colour-matching file)", setUpColorMatching},
    },
    {
        .name = "IIpmJpeg",
        .otherName = "CIpmJpeg",
        .dump = kDumpJpeg,
        .input = kStream,
        .output = OutputFormat::kSetUpDecides,
        .tool = {"", setUpJpeg},
    },
    {
        .name = "IIpmLossLessJpeg",
        .otherName = "CIpmLossLessJpeg",
        .dump = kDumpLossLessJpeg,
        .input = kStream,
        .output = OutputFormat::kSetUpDecides,
        .tool = {"CHAN (1 gray, 3 colour; INPUT stream:FILE,W,H[,CHUNK])", setUpLossLessJpeg},
    },
    {
        .name = "IIpmByteHandling",
        .otherName = "CIpmByteHandling",
        .dump = kDumpByteHandling,
        .input = kDeviceLines,
        .tool =
            {"BYTE[,MODE[,COMPRESSION]]  (BYTE: the new line size; MODE 1: plane-by-plane lines)",
             setUpByteHandling},
    },
    {
        .name = "IIpmBitonalReverse",
        .otherName = "CIpmBitonalReverse",
        .dump = kDumpBitonalReverse,
        .input = kBitonalLines,
        .tool = {"",
                 [](ToolStep& step) {
                     SetUpResult result = argumentCount(step, 0, 0)
                                              ? connect<IIpmBitonalReverse>(step)
                                              : SetUpResult::kBadArguments;
                     if (result == SetUpResult::kDone) {
                         result = checked(step, step.as<IIpmBitonalReverse>()->setParameters(),
                                          "setParameters");
                     }
                     return result;
                 }},
    },
    {
        .name = "IIpmLineToDot",
        .otherName = "CIpmLineToDot",
        .dump = kDumpLineToDot,
        .input = PixelFormats{kColorPlanes},
        .output = OutputFormat::kColor,
        .tool = {"", setUpPlaneConversion<IIpmLineToDot>},
    },
    {
        .name = "IIpmDotToLine",
        .otherName = "CIpmDotToLine",
        .dump = kDumpDotToLine,
        .input = kColorLines,
        .output = OutputFormat::kColorPlanes,
        .tool = {"", setUpPlaneConversion<IIpmDotToLine>},
    },
    {
        .name = "IIpmLineGap",
        .otherName = "CIpmLineGap",
        .dump = kDumpLineGap,
        .input = kColorLines,
        .tool = {"GAP  (lines; green comes GAP/2 and blue GAP lines after red)",
                 setUpLineGap<IIpmLineGap>},
    },
    {
        .name = "IIpmLineGapMake",
        .otherName = "CIpmLineGapMake",
        .dump = kDumpLineGapMake,
        .input = kColorLines,
        .tool = {"GAP  (lines; green goes GAP/2 and blue GAP lines after red)",
                 setUpLineGap<IIpmLineGapMake>},
    },
    {
        .name = "IIpmAveLinearColor",
        .otherName = "CIpmAveLinearColor",
        .dump = kDumpAveLinear,
        .input = kColorLines,
        .tool = {kHalvingUsage, setUpScaler<IIpmAveLinearColor>},
    },
    {
        .name = "IIpmAveLinearGray",
        .otherName = "CIpmAveLinearGray",
        .dump = kDumpAveLinear,
        .input = kGrayLines,
        .tool = {kHalvingUsage, setUpScaler<IIpmAveLinearGray>},
    },
    {
        .name = "IIpmAverageColor",
        .otherName = "CIpmAverageColor",
        .dump = kDumpAverage,
        .input = kColorLines,
        .tool = {kHalvingUsage, setUpScaler<IIpmAverageColor>},
    },
    {
        .name = "IIpmAverageGray",
        .otherName = "CIpmAverageGray",
        .dump = kDumpAverage,
        .input = kGrayLines,
        .tool = {kHalvingUsage, setUpScaler<IIpmAverageGray>},
    },
    {
        .name = "IIpmBiLinearColor",
        .otherName = "CIpmBiLinearColor",
        .dump = kDumpBiLinear,
        .input = kColorLines,
        .tool = {kScalerUsage, setUpScaler<IIpmBiLinearColor>},
    },
    {
        .name = "IIpmBiLinearGray",
        .otherName = "CIpmBiLinearGray",
        .dump = kDumpBiLinear,
        .input = kGrayLines,
        .tool = {kScalerUsage, setUpScaler<IIpmBiLinearGray>},
    },
    {
        .name = "IIpmLinearColor",
        .otherName = "CIpmLinearColor",
        .dump = kDumpLinear,
        .input = kColorLines,
        .tool = {kScalerUsage, setUpScaler<IIpmLinearColor>},
    },
    {
        .name = "IIpmLinearGray",
        .otherName = "CIpmLinearGray",
        .dump = kDumpLinear,
        .input = kGrayLines,
        .tool = {kScalerUsage, setUpScaler<IIpmLinearGray>},
    },
    {
        .name = "IIpmLinearMono",
        .otherName = "CIpmLinearMono",
        .dump = kDumpLinear,
        .input = kBitonalLines,
        .tool = {kScalerUsage, setUpScaler<IIpmLinearMono>},
    },
    {
        .name = "IIpmImageSourceRotate",
        .otherName = "CIpmImageSourceRotate",
        .dump = kDumpImageSourceRotate,
        .input = kNoSource,
        .output = OutputFormat::kSetUpDecides,
        .tool = {"MODE,WIDTH,HEIGHT,BOUNDARY,HEADER,ANGLE,FILE (after other stages: ANGLE)",
                 setUpRotate},
    },
    {
        .name = "IIpmImageSourceJpeg",
        .otherName = "CIpmImageSourceJpeg",
        .dump = kDumpImageSourceJpeg,
        .input = kNoSource,
        .output = OutputFormat::kCompressed,
        .tool = {"FILE",
                 [](ToolStep& step) {
                     if (!argumentCount(step, 1, 1))
                         return SetUpResult::kBadArguments;
                     return checked(
                         step, step.as<IIpmImageSourceJpeg>()->setParameters(step.args[0].c_str()),
                         "setParameters");
                 }},
    },
};

bool matches(const char* name, const char* spelling) {
    return spelling && std::strcmp(name, spelling) == 0;
}

}  // namespace

const char* rawDumpKindName(int kind) {
    return kind >= 0 && kind < kRawDumpKindCount ? kKindNames[kind] : nullptr;
}

const char* pixelFormatName(PixelFormat format) {
    switch (format) {
        case kBitonal:
            return "bitonal";
        case kGray:
            return "gray";
        case kColor:
            return "colour";
        case kColorPlanes:
            return "plane-by-plane colour";
        case kCompressed:
            return "compressed";
    }
    return "?";
}

std::span<const FilterRow> filterCatalog() {
    return kCatalog;
}

const FilterRow* findFilterRow(const char* name) {
    if (!name)
        return nullptr;
    for (const FilterRow& row : kCatalog) {
        if (matches(name, row.name) || matches(name, row.otherName))
            return &row;
    }
    return nullptr;
}

bool isSourceRow(const FilterRow& row) {
    return row.input.empty();
}

SetUpResult setUpFilter(const FilterRow& row, ToolStep& step) {
    if (!row.tool.setUp) {
        step.error = "not a filter this tool can set up (see --list)";
        return SetUpResult::kBadArguments;
    }
    if (!isSourceRow(row) && !row.input.contains(step.format)) {
        step.error = std::string("does not take ") + pixelFormatName(step.format) + " lines";
        return SetUpResult::kBadArguments;
    }
    const PixelFormat input = step.format;
    const SetUpResult result = row.tool.setUp(step);
    if (result != SetUpResult::kDone)
        return result;
    switch (row.output) {
        case OutputFormat::kSameAsInput:
            step.format = input;
            break;
        case OutputFormat::kBitonal:
            step.format = kBitonal;
            break;
        case OutputFormat::kGray:
            step.format = kGray;
            break;
        case OutputFormat::kColor:
            step.format = kColor;
            break;
        case OutputFormat::kColorPlanes:
            step.format = kColorPlanes;
            break;
        case OutputFormat::kCompressed:
            step.format = kCompressed;
            break;
        case OutputFormat::kSetUpDecides:
            break;
    }
    return result;
}

}  // namespace kvarn::ipm
