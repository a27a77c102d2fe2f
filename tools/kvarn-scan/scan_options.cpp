#include "scan_options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace kvarn_scan {

namespace {

constexpr double kUnitsPerInch = 1200.0;
constexpr double kMillimetresPerInch = 25.4;
constexpr double kMaxMillimetres = 10000.0;
constexpr unsigned long kMaxDpi = 32767;  // the request's resolution is a signed 16-bit value

struct PaperSize {
    const char* name;
    double widthMm, heightMm;
};

constexpr PaperSize kPaperSizes[] = {
    {"letter", 215.9, 279.4}, {"legal", 215.9, 355.6}, {"a4", 210.0, 297.0}, {"a5", 148.0, 210.0}};

Units unitsFromMillimetres(double mm) {
    return static_cast<Units>(std::lround(mm * kUnitsPerInch / kMillimetresPerInch));
}

double millimetres(Units units) {
    return units * kMillimetresPerInch / kUnitsPerInch;
}

std::string mm(Units units) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f mm", millimetres(units));
    return text;
}

bool parseDpi(const char* text, uint32_t& dpi) {
    errno = 0;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (end == text || errno != 0 || v == 0 || v > kMaxDpi || text[0] == '-')
        return false;
    dpi = static_cast<uint32_t>(v);
    return *end == '\0' || *end == ',';
}

bool parseResolution(const std::string& text, ScanOptions& options) {
    const size_t comma = text.find(',');
    if (!parseDpi(text.c_str(), options.dpiX))
        return false;
    if (comma == std::string::npos) {
        options.dpiY = options.dpiX;
        return true;
    }
    const std::string y = text.substr(comma + 1);
    return y.find(',') == std::string::npos && parseDpi(y.c_str(), options.dpiY);
}

bool parseMillimetres(const char* text, Units& value) {
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end || errno != 0 || !(v >= 0.0) || v > kMaxMillimetres)
        return false;
    value = unitsFromMillimetres(v);
    return true;
}

bool parseMode(const std::string& text, ColourMode& mode) {
    if (text == "lineart")
        mode = ColourMode::kLineart;
    else if (text == "gray" || text == "grey")
        mode = ColourMode::kGray;
    else if (text == "color" || text == "colour")
        mode = ColourMode::kColor;
    else
        return false;
    return true;
}

bool parseSource(const std::string& text, Source& source) {
    if (text == "flatbed")
        source = Source::kFlatbed;
    else if (text == "feeder" || text == "adf")
        source = Source::kFeeder;
    else if (text == "duplex")
        source = Source::kDuplex;
    else
        return false;
    return true;
}

bool parseSize(const std::string& text, ScanOptions& options) {
    for (const PaperSize& p : kPaperSizes) {
        if (text == p.name) {
            options.sizeName = p.name;
            options.width = unitsFromMillimetres(p.widthMm);
            options.height = unitsFromMillimetres(p.heightMm);
            return true;
        }
    }
    return false;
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

}  // namespace

int parseScanOption(int argc, char** argv, int& i, ScanOptions& options, std::string& error) {
    const std::string arg = argv[i];
    static constexpr const char* kValued[] = {
        "-o", "--output", "--mode", "--resolution", "--size", "--source", "-l", "-t", "-x", "-y"};
    bool known = false;
    for (const char* name : kValued)
        known = known || arg == name;
    if (!known)
        return 0;
    if (i + 1 >= argc) {
        error = arg + " needs a value";
        return -1;
    }
    const std::string value = argv[++i];
    options.any = true;
    bool ok = true;
    if (arg == "-o" || arg == "--output") {
        options.output = value;
        ok = !value.empty();
    } else if (arg == "--mode") {
        ok = parseMode(value, options.mode);
    } else if (arg == "--resolution") {
        ok = parseResolution(value, options);
    } else if (arg == "--size") {
        ok = parseSize(value, options);
    } else if (arg == "--source") {
        ok = parseSource(value, options.source);
    } else {
        Units& target = arg == "-l"   ? options.left
                        : arg == "-t" ? options.top
                        : arg == "-x" ? options.width
                                      : options.height;
        ok = parseMillimetres(value.c_str(), target);
        if (ok && (arg == "-x" || arg == "-y"))
            options.sizeName.clear();
    }
    if (ok)
        return 1;
    static constexpr const char* kExpected[][2] = {{"-o", "a file name"},
                                                   {"--output", "a file name"},
                                                   {"--mode", "lineart, gray or color"},
                                                   {"--resolution", "DPI or X,Y (1 to 32767)"},
                                                   {"--size", "letter, legal, a4 or a5"},
                                                   {"--source", "flatbed, feeder or duplex"}};
    const char* expected = "millimetres from 0 to 10000";
    for (const auto& e : kExpected) {
        if (arg == e[0])
            expected = e[1];
    }
    error = arg + " " + value + ": expected " + expected;
    return -1;
}

bool fitToScanner(const SCANLIBParam& caps, ScanOptions& o, std::string& error) {
    if (!checkSource(caps, o.source, error) || !checkResolution(caps, o, error))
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
    const std::string asked = o.sizeName.empty() ? std::string("the area") : "--size " + o.sizeName;
    if (o.width == 0 || o.height == 0) {
        error = asked + " is empty";
        return false;
    }
    const Units s = slack(unit);
    if (o.left + o.width > maxW + s || o.top + o.height > maxH + s) {
        error = asked + " (" + mm(o.left) + " + " + mm(o.width) + " x " + mm(o.top) + " + " +
                mm(o.height) + ") is outside the " + where + " (" + mm(maxW) + " x " + mm(maxH) +
                ")";
        return false;
    }
    // A paper size that matches within the slack is cut to the scanner's size.
    o.width = std::min(o.width, maxW - o.left);
    o.height = std::min(o.height, maxH - o.top);
    return true;
}

}  // namespace kvarn_scan
