#include "scan_options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace kvarn::scan_tool {

namespace {

constexpr double kUnitsPerInch = 1200.0;
constexpr double kMillimetresPerInch = 25.4;
constexpr double kMaxMillimetres = 10000.0;
constexpr unsigned long kMaxDpi = 32767;  // the request's resolution is a signed 16-bit value
constexpr unsigned long kMaxPixels = 1000000;
constexpr unsigned long kMaxPages = 100000;
constexpr double kMinGamma = 0.1;
constexpr double kMaxGamma = 10.0;
constexpr size_t kTableEntries = 256;

struct PaperSize {
    const char* name;
    double widthMm, heightMm;
};

constexpr PaperSize kPaperSizes[] = {
    {"letter", 215.9, 279.4}, {"legal", 215.9, 355.6}, {"a4", 210.0, 297.0}, {"a5", 148.0, 210.0}};

Units unitsFromMillimetres(double mm) {
    return static_cast<Units>(std::lround(mm * kUnitsPerInch / kMillimetresPerInch));
}

// A length for messages, in the unit the lengths were given in.
std::string length(Units units, bool inches) {
    char text[32];
    if (inches)
        std::snprintf(text, sizeof text, "%.2f in", units / kUnitsPerInch);
    else
        std::snprintf(text, sizeof text, "%.1f mm", units * kMillimetresPerInch / kUnitsPerInch);
    return text;
}

bool parseCount(const char* text, unsigned long low, unsigned long high, uint32_t& value) {
    const char* comma = std::strchr(text, ',');
    if (!isDecimal(comma ? std::string(text, comma) : std::string(text), false))
        return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (end == text || errno != 0 || v < low || v > high || text[0] == '-')
        return false;
    value = static_cast<uint32_t>(v);
    return *end == '\0' || *end == ',';
}

bool parseWholeCount(const std::string& text, unsigned long low, unsigned long high,
                     uint32_t& value) {
    return text.find(',') == std::string::npos && parseCount(text.c_str(), low, high, value);
}

bool parseResolution(const std::string& text, ScanOptions& options) {
    const size_t comma = text.find(',');
    if (!parseCount(text.c_str(), 1, kMaxDpi, options.dpiX))
        return false;
    if (comma == std::string::npos) {
        options.dpiY = options.dpiX;
        return true;
    }
    return parseWholeCount(text.substr(comma + 1), 1, kMaxDpi, options.dpiY);
}

bool parseNumber(const std::string& text, double low, double high, double& value) {
    if (!isDecimal(text, true))
        return false;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end || errno != 0 || !(v >= low) || v > high)
        return false;
    value = v;
    return true;
}

// Names are matched in any letter case: SANE frontends write "Color", "Gray", "ADF Duplex".
bool sameName(const std::string& text, const char* name) {
    size_t i = 0;
    for (; i < text.size() && name[i]; ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != name[i])
            return false;
    }
    return i == text.size() && !name[i];
}

template <typename Enum, size_t N>
bool parseName(const std::string& text, const std::pair<const char*, Enum> (&names)[N],
               Enum& value) {
    for (const auto& [name, v] : names) {
        if (sameName(text, name)) {
            value = v;
            return true;
        }
    }
    return false;
}

const std::pair<const char*, ColourMode> kModes[] = {{"lineart", ColourMode::kLineart},
                                                     {"gray", ColourMode::kGray},
                                                     {"grey", ColourMode::kGray},
                                                     {"color", ColourMode::kColor},
                                                     {"colour", ColourMode::kColor}};
const std::pair<const char*, Source> kSources[] = {
    {"flatbed", Source::kFlatbed},  {"feeder", Source::kFeeder}, {"adf", Source::kFeeder},
    {"adf front", Source::kFeeder}, {"duplex", Source::kDuplex}, {"adf duplex", Source::kDuplex}};
const std::pair<const char*, FileFormat> kFormats[] = {
    {"png", FileFormat::kPng}, {"tiff", FileFormat::kTiff}, {"pnm", FileFormat::kPnm}};
const std::pair<const char*, JpegLevel> kJpegLevels[] = {{"high", JpegLevel::kHigh},
                                                         {"medium", JpegLevel::kMedium},
                                                         {"low", JpegLevel::kLow},
                                                         {"lowest", JpegLevel::kLowest}};
const std::pair<const char*, LampColour> kLamps[] = {{"white", LampColour::kWhite},
                                                     {"blue", LampColour::kBlue},
                                                     {"red", LampColour::kRed},
                                                     {"green", LampColour::kGreen}};

bool parseSize(const std::string& text, ScanOptions& options) {
    for (const PaperSize& p : kPaperSizes) {
        if (sameName(text, p.name)) {
            options.sizeName = p.name;
            options.width = unitsFromMillimetres(p.widthMm);
            options.height = unitsFromMillimetres(p.heightMm);
            return true;
        }
    }
    return false;
}

bool parseGamma(const std::string& text, ScanOptions& options) {
    double g = 0;
    if (!parseNumber(text, kMinGamma, kMaxGamma, g))
        return false;
    options.gamma = static_cast<int16_t>(std::lround(g * 100));
    return true;
}

bool parseThreshold(const std::string& text, ScanOptions& options) {
    uint32_t t = 0;
    if (!parseWholeCount(text, 0, 255, t))
        return false;
    options.threshold = static_cast<int16_t>(t);
    return true;
}

bool parseRotate(const std::string& text, ScanOptions& options) {
    for (const char* angle : {"0", "90", "180", "270"}) {
        if (text == angle) {
            options.rotate = static_cast<int16_t>(std::atoi(angle));
            return true;
        }
    }
    return false;
}

// Options with a value: the name and what it expects.
struct Valued {
    const char* name;
    const char* expected;
};

constexpr Valued kValued[] = {{"-o", "a file name"},
                              {"--output", "a file name"},
                              {"--format", "png, tiff or pnm"},
                              {"--png-level", "a zlib level from 0 to 9"},
                              {"--mode", "lineart, gray or color"},
                              {"--resolution", "DPI or X,Y (1 to 32767)"},
                              {"--size", "letter, legal, a4 or a5"},
                              {"--source", "flatbed, feeder or duplex"},
                              {"-l", nullptr},
                              {"-t", nullptr},
                              {"-x", nullptr},
                              {"-y", nullptr},
                              {"--width", "pixels from 1 to 1000000"},
                              {"--height", "pixels from 1 to 1000000"},
                              {"--rotate", "0, 90, 180 or 270"},
                              {"--threshold", "0 to 255"},
                              {"--gamma", "a gamma from 0.1 to 10"},
                              {"--gamma-table", "a file name"},
                              {"--jpeg", "high, medium, low or lowest"},
                              {"--lamp", "white, blue, red or green"},
                              {"--pages", "a page count from 1 to 100000"}};

bool setFlag(const std::string& arg, ScanOptions& o) {
    const std::pair<const char*, bool*> flags[] = {{"--inches", &o.inches},
                                                   {"--reverse", &o.reverse},
                                                   {"--draft", &o.draft},
                                                   {"--bg-removal", &o.bgRemoval},
                                                   {"--dynamic-threshold", &o.dynamicThreshold},
                                                   {"--batch", &o.batch}};
    for (const auto& [name, flag] : flags) {
        if (arg == name) {
            *flag = true;
            return true;
        }
    }
    return false;
}

bool setValue(const std::string& arg, const std::string& value, ScanOptions& o) {
    if (arg == "-o" || arg == "--output") {
        o.output = value;
        return !value.empty();
    }
    if (arg == "--format") {
        FileFormat f{};
        const bool ok = parseName(value, kFormats, f);
        o.format = f;
        return ok;
    }
    if (arg == "--png-level") {
        uint32_t level = 0;
        const bool ok = parseWholeCount(value, 0, 9, level);
        o.pngLevel = static_cast<int>(level);
        return ok;
    }
    if (arg == "--mode")
        return parseName(value, kModes, o.mode);
    if (arg == "--resolution")
        return parseResolution(value, o);
    if (arg == "--size")
        return parseSize(value, o);
    if (arg == "--source")
        return parseName(value, kSources, o.source);
    if (arg == "--width")
        return parseWholeCount(value, 1, kMaxPixels, o.outWidth);
    if (arg == "--height")
        return parseWholeCount(value, 1, kMaxPixels, o.outHeight);
    if (arg == "--rotate")
        return parseRotate(value, o);
    if (arg == "--threshold")
        return parseThreshold(value, o);
    if (arg == "--gamma")
        return parseGamma(value, o);
    if (arg == "--gamma-table") {
        o.gammaTableFile = value;
        return !value.empty();
    }
    if (arg == "--jpeg") {
        JpegLevel level{};
        const bool ok = parseName(value, kJpegLevels, level);
        o.jpeg = level;
        return ok;
    }
    if (arg == "--lamp") {
        LampColour lamp{};
        const bool ok = parseName(value, kLamps, lamp);
        o.lamp = lamp;
        return ok;
    }
    if (arg == "--pages") {
        o.batch = true;
        return parseWholeCount(value, 1, kMaxPages, o.pages);
    }
    // -l -t -x -y: the unit is known once every option is read.
    const size_t at = arg == "-l" ? 0 : arg == "-t" ? 1 : arg == "-x" ? 2 : 3;
    return parseNumber(value, 0.0, kMaxMillimetres, o.lengths[at]);
}

bool readGammaTable(ScanOptions& o, std::string& error) {
    // A FIFO or a device would block the open or never end: only a regular file is read.
    std::error_code ec;
    const auto status = std::filesystem::status(o.gammaTableFile, ec);
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        error = "--gamma-table " + o.gammaTableFile + ": not a regular file";
        return false;
    }
    std::ifstream in(o.gammaTableFile, std::ios::binary);
    if (!in.is_open()) {
        error = "--gamma-table " + o.gammaTableFile + ": cannot open the file";
        return false;
    }
    std::vector<uint8_t> bytes;
    char buffer[1024];
    while (bytes.size() <= 3 * kTableEntries && in.read(buffer, sizeof buffer).gcount() > 0)
        bytes.insert(bytes.end(), buffer, buffer + in.gcount());
    if (in.bad()) {
        error = "--gamma-table " + o.gammaTableFile + ": cannot read the file";
        return false;
    }
    if (bytes.size() == kTableEntries) {
        // One table for all three channels.
        o.gammaTable.clear();
        for (int c = 0; c < 3; ++c)
            o.gammaTable.insert(o.gammaTable.end(), bytes.begin(), bytes.end());
        return true;
    }
    if (bytes.size() == 3 * kTableEntries) {
        o.gammaTable = std::move(bytes);
        return true;
    }
    error = "--gamma-table " + o.gammaTableFile + ": expected 256 bytes (one table) or 768 (red, " +
            "green and blue), not " + std::to_string(bytes.size());
    return false;
}

// Lineart-only and gray/colour-only options.
bool checkModeOptions(const ScanOptions& o, std::string& error) {
    const bool lineart = o.mode == ColourMode::kLineart;
    const char* lineartOnly = o.threshold          ? "--threshold"
                              : o.reverse          ? "--reverse"
                              : o.dynamicThreshold ? "--dynamic-threshold"
                                                   : nullptr;
    if (!lineart && lineartOnly) {
        error = std::string(lineartOnly) + " is for lineart scans (--mode lineart)";
        return false;
    }
    const char* toneOnly = o.gamma                     ? "--gamma"
                           : !o.gammaTableFile.empty() ? "--gamma-table"
                           : o.jpeg                    ? "--jpeg"
                                                       : nullptr;
    if (lineart && toneOnly) {
        error = std::string(toneOnly) + " is for gray and colour scans";
        return false;
    }
    if (o.gamma && !o.gammaTableFile.empty()) {
        error = "--gamma and --gamma-table: give one";
        return false;
    }
    return true;
}

bool checkLengths(ScanOptions& o, std::string& error) {
    const bool anyLength = o.lengths[2] >= 0 || o.lengths[3] >= 0;
    if ((o.outWidth || o.outHeight) && (anyLength || !o.sizeName.empty())) {
        error = "--width/--height give the size in pixels; they do not go with -x, -y or --size";
        return false;
    }
    Units* targets[] = {&o.left, &o.top, &o.width, &o.height};
    for (size_t k = 0; k < 4; ++k) {
        const double v = o.lengths[k];
        if (v < 0)
            continue;
        if (o.inches && v > kMaxMillimetres / kMillimetresPerInch) {
            static constexpr const char* kNames[] = {"-l", "-t", "-x", "-y"};
            error = std::string(kNames[k]) + ": expected inches from 0 to 393.7";
            return false;
        }
        *targets[k] =
            o.inches ? static_cast<Units>(std::lround(v * kUnitsPerInch)) : unitsFromMillimetres(v);
    }
    if (o.lengths[2] >= 0 || o.lengths[3] >= 0)
        o.sizeName.clear();
    return true;
}

// A length in the scanner's unit, in 1/1200 inch.
Units unitsFromDevice(uint32_t value, uint16_t unit) {
    if (unit == 0)
        return 0;
    return static_cast<Units>(static_cast<double>(value) * kUnitsPerInch / unit);
}

// Half a device unit of slack, so a paper size that is the platen's size fits it.
Units slack(uint16_t unit) {
    return unit == 0 ? 0 : static_cast<Units>(kUnitsPerInch / unit / 2 + 1);
}

bool checkSource(const SCANLIBParam& caps, Source source, std::string& error) {
    if (source != Source::kFlatbed && caps.type == 0) {
        error = "--source feeder/duplex: this scanner has no document feeder";
        return false;
    }
    if (source == Source::kDuplex && caps.both == 0) {
        error = "--source duplex: this scanner's feeder scans one side only";
        return false;
    }
    return true;
}

bool checkResolution(const SCANLIBParam& caps, const ScanOptions& o, std::string& error) {
    const bool xOk = o.dpiX >= caps.minResoX && (caps.maxResoX == 0 || o.dpiX <= caps.maxResoX);
    const bool yOk = o.dpiY >= caps.minResoY && (caps.maxResoY == 0 || o.dpiY <= caps.maxResoY);
    if (xOk && yOk)
        return true;
    error = "--resolution " + std::to_string(o.dpiX) + "," + std::to_string(o.dpiY) +
            ": this scanner scans from " + std::to_string(caps.minResoX) + "," +
            std::to_string(caps.minResoY) + " to " + std::to_string(caps.maxResoX) + "," +
            std::to_string(caps.maxResoY) + " dpi";
    return false;
}

// The image options the capability block reports, each checked where it is asked for.
bool checkFeatures(const SCANLIBParam& caps, const ScanOptions& o, std::string& error) {
    if (o.jpeg) {
        if (*o.jpeg == JpegLevel::kLowest) {
            error =
                "--jpeg lowest: the library's JPEG transfer has the levels high, medium and "
                "low";
            return false;
        }
        const bool colour = o.mode == ColourMode::kColor;
        const uint16_t levels[3][2] = {{caps.jpegColorH, caps.jpegGrayH},
                                       {caps.jpegColorM, caps.jpegGrayM},
                                       {caps.jpegColorL, caps.jpegGrayL}};
        if (levels[static_cast<size_t>(*o.jpeg)][colour ? 0 : 1] == 0) {
            static constexpr const char* kNames[] = {"high", "medium", "low"};
            error = std::string("--jpeg ") + kNames[static_cast<size_t>(*o.jpeg)] +
                    ": this scanner has no JPEG transfer at that level for " +
                    (colour ? "colour" : "gray");
            return false;
        }
    }
    if (o.lamp) {
        const uint16_t lamps[] = {caps.W, caps.B, caps.R, caps.G};
        if (lamps[static_cast<size_t>(*o.lamp)] == 0) {
            static constexpr const char* kNames[] = {"white", "blue", "red", "green"};
            error = std::string("--lamp ") + kNames[static_cast<size_t>(*o.lamp)] +
                    ": this scanner has no lamp of that colour";
            return false;
        }
    }
    if (o.bgRemoval && caps.BR == 0) {
        error = "--bg-removal: this scanner has no background removal";
        return false;
    }
    if (o.dynamicThreshold && caps.DT == 0) {
        error = "--dynamic-threshold: this scanner has no dynamic threshold";
        return false;
    }
    return true;
}

// "-l 215.8 -y 5": the area options as given, for messages.
std::string givenArea(const ScanOptions& o) {
    static constexpr const char* kNames[] = {"-l", "-t", "-x", "-y"};
    std::string text;
    for (size_t k = 0; k < 4; ++k) {
        if (o.lengths[k] < 0)
            continue;
        char value[32];
        std::snprintf(value, sizeof value, "%g", o.lengths[k]);
        text += std::string(text.empty() ? "" : " ") + kNames[k] + " " + value;
    }
    return text;
}

// An area narrower or shorter than one pixel at the resolution gives the library nothing to
// scan: refused here, naming the options, rather than by the scanner's bare status.
bool holdsAPixel(const ScanOptions& o, const std::string& asked, std::string& error) {
    const bool wide = uint64_t{o.dpiX} * static_cast<uint32_t>(o.width) >= kUnitsPerInch;
    const bool tall = uint64_t{o.dpiY} * static_cast<uint32_t>(o.height) >= kUnitsPerInch;
    if (wide && tall)
        return true;
    const std::string area = givenArea(o);
    error = (area.empty() ? asked : area) + ": the area (" + length(o.width, o.inches) + " x " +
            length(o.height, o.inches) + ") is " + (wide ? "shorter" : "narrower") +
            " than one pixel at " + std::to_string(wide ? o.dpiY : o.dpiX) + " dpi";
    return false;
}

uint32_t ceilDiv(uint64_t a, uint64_t b) {
    return static_cast<uint32_t>((a + b - 1) / b);
}

// --width/--height: the request's fWidth/fHeight, in the device's orientation (the library
// exchanges them for a quarter turn), and the area they cover at the resolution.
void applyPixelSize(ScanOptions& o) {
    const bool quarter = o.rotate == 90 || o.rotate == 270;
    uint32_t devW = static_cast<uint32_t>(uint64_t{o.dpiX} * static_cast<uint32_t>(o.width) /
                                          static_cast<uint64_t>(kUnitsPerInch));
    uint32_t devH = static_cast<uint32_t>(uint64_t{o.dpiY} * static_cast<uint32_t>(o.height) /
                                          static_cast<uint64_t>(kUnitsPerInch));
    if (o.outWidth)
        (quarter ? devH : devW) = o.outWidth;
    if (o.outHeight)
        (quarter ? devW : devH) = o.outHeight;
    o.requestWidth = devW;
    o.requestHeight = devH;
    o.width = static_cast<Units>(ceilDiv(uint64_t{devW} * 1200, o.dpiX));
    o.height = static_cast<Units>(ceilDiv(uint64_t{devH} * 1200, o.dpiY));
}

}  // namespace

bool isDecimal(const std::string& text, bool fraction) {
    size_t digits = 0, points = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9')
            ++digits;
        else if (c == '.' && fraction && points == 0)
            ++points;
        else
            return false;
    }
    return digits > 0;
}

int parseScanOption(const std::vector<std::string>& args, size_t& i, ScanOptions& options,
                    std::string& error) {
    const std::string& arg = args[i];
    if (setFlag(arg, options)) {
        options.any = true;
        return 1;
    }
    const Valued* valued = nullptr;
    for (const Valued& v : kValued) {
        if (arg == v.name)
            valued = &v;
    }
    if (!valued)
        return 0;
    if (i + 1 >= args.size()) {
        error = arg + " needs a value";
        return -1;
    }
    const std::string& value = args[++i];
    options.any = true;
    if (setValue(arg, value, options))
        return 1;
    const char* expected = valued->expected ? valued->expected : "a length from 0 to 10000 mm";
    error = arg + " " + value + ": expected " + expected;
    return -1;
}

bool completeOptions(ScanOptions& o, std::string& error) {
    if (!checkLengths(o, error) || !checkModeOptions(o, error))
        return false;
    return o.gammaTableFile.empty() || readGammaTable(o, error);
}

bool fitToScanner(const SCANLIBParam& caps, ScanOptions& o, std::string& error) {
    if (!checkSource(caps, o.source, error) || !checkResolution(caps, o, error) ||
        !checkFeatures(caps, o, error))
        return false;
    const bool platen = o.source == Source::kFlatbed;
    const uint16_t unit = caps.MeasuementUnit;
    const Units maxW = unitsFromDevice(platen ? caps.maxXsizePlaten : caps.maxXsizeSPF, unit);
    const Units maxH = unitsFromDevice(platen ? caps.maxYsizePlaten : caps.maxYsizeSPF, unit);
    const char* where = platen ? "platen" : "feeder";
    if (o.left == kNotGiven)
        o.left = 0;
    if (o.top == kNotGiven)
        o.top = 0;
    if (o.width == kNotGiven)
        o.width = std::max(maxW - o.left, 0);
    if (o.height == kNotGiven)
        o.height = std::max(maxH - o.top, 0);
    const bool pixels = o.outWidth || o.outHeight;
    if (pixels)
        applyPixelSize(o);
    const std::string asked = !o.sizeName.empty() ? "--size " + o.sizeName
                              : pixels            ? std::string("--width/--height")
                                                  : std::string("the area");
    if (o.width == 0 || o.height == 0) {
        error = asked + " is empty";
        return false;
    }
    const Units s = slack(unit);
    if (o.left + o.width > maxW + s || o.top + o.height > maxH + s) {
        const bool in = o.inches;
        error = asked + " (" + length(o.left, in) + " + " + length(o.width, in) + " x " +
                length(o.top, in) + " + " + length(o.height, in) + ") is outside the " + where +
                " (" + length(maxW, in) + " x " + length(maxH, in) + ")";
        return false;
    }
    // A paper size that matches within the slack is cut to the scanner's size.
    if (!pixels) {
        o.width = std::min(o.width, maxW - o.left);
        o.height = std::min(o.height, maxH - o.top);
    }
    return holdsAPixel(o, asked, error);
}

}  // namespace kvarn::scan_tool
