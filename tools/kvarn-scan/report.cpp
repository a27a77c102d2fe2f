#include "report.h"

#include <string>

namespace kvarn::scan_tool {

namespace {

void row(std::FILE* out, const char* label, const std::string& value) {
    std::fprintf(out, "  %-22s %s\n", label, value.c_str());
}

std::string yesNo(unsigned value) {
    return value ? "yes" : "no";
}

// Characters of the identity without the blanks that pad them.
std::string trimmed(const char* text, size_t size) {
    std::string s(text, size);
    const size_t end = s.find_last_not_of(" \0", std::string::npos, 2);
    return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

std::string format(const char* fmt, auto... values) {
    char text[256];
    std::snprintf(text, sizeof text, fmt, values...);
    return text;
}

// A size in the device's unit, with inches when the unit is known.
std::string size(uint32_t width, uint32_t height, uint16_t unit) {
    std::string s = format("%u x %u", width, height);
    if (unit != 0)
        s += format(" (%.2f x %.2f in)", double(width) / unit, double(height) / unit);
    return s;
}

std::string margins(uint32_t top, uint32_t bottom, uint32_t left, uint32_t right) {
    return format("top %u, bottom %u, left %u, right %u", top, bottom, left, right);
}

// The levels that are supported, by name, or "none".
std::string levels(const uint16_t (&flags)[4]) {
    static constexpr const char* kNames[] = {"H", "M", "L", "LL"};
    std::string s;
    for (int i = 0; i < 4; ++i) {
        if (flags[i])
            s += s.empty() ? kNames[i] : std::string(" ") + kNames[i];
    }
    return s.empty() ? "none" : s;
}

std::string lamps(const SCANLIBParam& p) {
    std::string s;
    const std::pair<uint16_t, const char*> colours[] = {
        {p.W, "white"}, {p.B, "blue"}, {p.R, "red"}, {p.G, "green"}};
    for (const auto& [on, name] : colours) {
        if (on)
            s += s.empty() ? name : std::string(", ") + name;
    }
    return s.empty() ? "none" : s;
}

std::string feeder(const SCANLIBParam& p) {
    if (p.type == 0)
        return "none";
    std::string s = format("kind %u", p.type);
    s += p.ready ? ", ready" : ", not ready";
    s += format(", mode %u", p.mode);
    if (p.SPFPaperHold)
        s += ", paper hold";
    return s;
}

void printIdentity(std::FILE* out, const SCANLIBParam& p) {
    std::fprintf(out, "Identity\n");
    row(out, "Vendor", trimmed(p.fDeviceName, 8));
    row(out, "Product", trimmed(p.fDeviceName + 8, 16));
    row(out, "Revision", trimmed(p.fDeviceName + 24, 4));
    row(out, "Devices found", format("%u (index %u)", p.fDeviceCount, p.fDeviceIndex));
}

void printCapabilities(std::FILE* out, const SCANLIBParam& p) {
    std::fprintf(out, "\nCapabilities\n");
    row(out, "Measurement unit", format("%u per inch", p.MeasuementUnit));
    row(out, "Document feeder", feeder(p));
    if (p.type != 0) {
        row(out, "Feeder type",
            format("%u, paper stack %u, tray type %u", p.spfType, p.paperStack, p.traytype));
        row(out, "Both sides (duplex)", yesNo(p.both));
        row(out, "Reverse feeding", yesNo(p.reverse));
    }
    row(out, "Platen size", size(p.maxXsizePlaten, p.maxYsizePlaten, p.MeasuementUnit));
    if (p.type != 0)
        row(out, "Feeder size", size(p.maxXsizeSPF, p.maxYsizeSPF, p.MeasuementUnit));
    row(out, "Basic resolution", format("%u x %u dpi", p.basicResoX, p.basicResoY));
    row(out, "Maximum resolution", format("%u x %u dpi", p.maxResoX, p.maxResoY));
    row(out, "Minimum resolution", format("%u x %u dpi", p.minResoX, p.minResoY));
    row(out, "Platen void margins",
        margins(p.platenVoidTop, p.platenVoidBottom, p.platenVoidLeft, p.platenVoidRight));
    if (p.type != 0) {
        row(out, "Feeder void margins",
            margins(p.spfVoidTop, p.spfVoidBottom, p.spfVoidLeft, p.spfVoidRight));
    }
    const uint16_t colour[4] = {p.jpegColorH, p.jpegColorM, p.jpegColorL, p.jpegColorLL};
    const uint16_t gray[4] = {p.jpegGrayH, p.jpegGrayM, p.jpegGrayL, p.jpegGrayLL};
    row(out, "JPEG colour levels", levels(colour));
    row(out, "JPEG gray levels", levels(gray));
    row(out, "MH / MR / MMR", yesNo(p.MH) + " / " + yesNo(p.MR) + " / " + yesNo(p.MMR));
    row(out, "IMC", format("%u", p.IMC));
    row(out, "Background removal", yesNo(p.BR));
    row(out, "Segmentation", yesNo(p.Segment));
    row(out, "Dynamic threshold", yesNo(p.DT));
    row(out, "Lamp colours", lamps(p));
    row(out, "Bus speed", format("%u", p.BusSpeed));
}

}  // namespace

void printInfo(std::FILE* out, const std::string& source, const SCANLIBParam& param) {
    std::fprintf(out, "Scanner: %s\n\n", source.c_str());
    printIdentity(out, param);
    printCapabilities(out, param);
}

}  // namespace kvarn::scan_tool
