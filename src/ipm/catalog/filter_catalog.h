// The filter catalog: what describes each filter the factory offers, in one table that the
// factory, the trace and kvarn-ipm read. It names no filter class (the factory binds a row to its
// class) and reaches the filters only through include/kvarn/ipm.h, so the tool links it without
// any export beyond the library's own.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "kvarn/ipm.h"

namespace kvarn::ipm {

// Families a raw dump is filed under; the registry counter of each is named like the family.
enum RawDumpKind : int {
    kDumpAveLinear = 0,
    kDumpAverage = 1,
    kDumpBiLinear = 2,
    kDumpBitonalReverse = 3,
    kDumpBitscale = 4,
    kDumpBrightnessContrast = 5,
    kDumpByteHandling = 6,
    kDumpColorMatching = 7,
    kDumpColorToGray = 8,
    kDumpErrorDiffusion1G = 9,
    kDumpErrorDiffusion2G = 10,
    kDumpGrayToBitonal = 11,
    kDumpBitonalToGray = 12,
    kDumpGrayToColor = 13,
    kDumpIcm = 14,
    kDumpImageSourceJpeg = 15,
    kDumpImageSourceRotate = 16,
    kDumpJpeg = 17,
    kDumpLinear = 18,
    kDumpLineGap = 19,
    kDumpLineGapMake = 20,
    kDumpLineToDot = 21,
    kDumpDotToLine = 22,
    kDumpLossLessJpeg = 23,
    kDumpMatrix = 24,
    kDumpTableLookup = 25,
    kDumpTile = 26,
    kDumpVoid = 27,
    kNoDump = -1,  // a stage that registers no dump
};
inline constexpr int kRawDumpKindCount = 28;

// "IpmLinear" for kDumpLinear; null past the table.
const char* rawDumpKindName(int kind);

// What a stage's lines hold.
enum class PixelFormat : uint8_t {
    kBitonal,      // 1 bit a pixel, first pixel in the top bit, a set bit for the brighter side
    kGray,         // 1 byte a pixel
    kColor,        // 3 bytes a pixel: red, green, blue
    kColorPlanes,  // three planes of width bytes, one per component
    kCompressed,   // a compressed stream, served in byte mode or in line-sized pulls
};

const char* pixelFormatName(PixelFormat format);

// The formats a filter takes from its source.
class PixelFormats {
  public:
    constexpr PixelFormats() = default;
    constexpr PixelFormats(std::initializer_list<PixelFormat> formats) {
        for (PixelFormat f : formats)
            m_bits = static_cast<uint8_t>(m_bits | bit(f));
    }
    constexpr bool contains(PixelFormat f) const { return (m_bits & bit(f)) != 0; }
    constexpr bool empty() const { return m_bits == 0; }

  private:
    static constexpr uint8_t bit(PixelFormat f) {
        return static_cast<uint8_t>(1u << static_cast<unsigned>(f));
    }
    uint8_t m_bits = 0;
};

inline constexpr PixelFormats kNoSource{};  // a first stage: it has no source
inline constexpr PixelFormats kImageLines{PixelFormat::kBitonal, PixelFormat::kGray,
                                          PixelFormat::kColor};

// The format of a filter's lines.
enum class OutputFormat : uint8_t {
    kSameAsInput,
    kBitonal,
    kGray,
    kColor,
    kColorPlanes,
    kCompressed,
    kSetUpDecides,  // follows from the parameters: the tool's set-up names it
};

// --- The tool's side of a row: its command-line arguments ---

enum class SetUpResult {
    kDone,
    kBadArguments,  // the argument text is wrong: a usage error
    kFailed,        // the arguments are right but the filter or a file refused them
};

// One filter of a command line, as its row's set-up sees it.
struct ToolStep {
    IIpmImageSource* filter;  // the new filter, made by the factory from the row's name
    IIpmImageSource* source;  // the stage before it; null for a first stage
    const std::vector<std::string>& args;
    PixelFormat format;  // the source's format on entry; set by rows that decide it
    std::string error;   // why, when the set-up does not answer kDone

    template <class Interface>
    Interface* as() const {
        return static_cast<Interface*>(filter);
    }
};

// Connects the filter to its source (transform filters) and sets its parameters.
using ToolSetUp = SetUpResult (*)(ToolStep& step);

struct ToolSyntax {
    const char* usage = "";     // the arguments after "NAME:", as --list shows them
    ToolSetUp setUp = nullptr;  // null: kvarn-ipm does not offer the filter yet
};

// --- The table ---

struct FilterRow {
    const char* name;                  // compared first
    const char* otherName = nullptr;   // the second spelling the factory accepts, or null
    int dump = kNoDump;                // RawDumpKind
    PixelFormats input = kImageLines;  // kNoSource for a first stage
    OutputFormat output = OutputFormat::kSameAsInput;
    ToolSyntax tool = {};
};

// Every row, in the order the factory compares the names.
std::span<const FilterRow> filterCatalog();

// The row with `name` as one of its spellings, exactly (case included); null for none.
const FilterRow* findFilterRow(const char* name);

bool isSourceRow(const FilterRow& row);

// Checks that the row takes step.format, runs the row's set-up and leaves the filter's own
// format in step.format. kBadArguments, with step.error, for a row the tool does not offer.
SetUpResult setUpFilter(const FilterRow& row, ToolStep& step);

}  // namespace kvarn::ipm
