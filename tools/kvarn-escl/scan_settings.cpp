#include "scan_settings.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstring>

namespace kvarn::escl {

namespace {

constexpr uint32_t kMaxNumber = 1000000;
constexpr const char* kThreeHundredths = "escl:ThreeHundredthsOfInches";

// The element name without its namespace prefix: clients choose their own prefixes.
std::string_view localName(const pugi::xml_node& node) {
    const std::string_view name = node.name();
    const size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string trimmed(const char* text) {
    std::string_view view = text;
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!view.empty() && space(view.front()))
        view.remove_prefix(1);
    while (!view.empty() && space(view.back()))
        view.remove_suffix(1);
    return std::string(view);
}

bool parseNumber(const pugi::xml_node& node, uint32_t& value, std::string& error) {
    const std::string text = trimmed(node.child_value());
    uint64_t v = 0;
    bool ok = !text.empty() && text.size() <= 7;
    for (char c : text) {
        ok = ok && c >= '0' && c <= '9';
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (!ok || v > kMaxNumber) {
        error = std::string(node.name()) + ": expected a whole number from 0 to 1000000";
        return false;
    }
    value = static_cast<uint32_t>(v);
    return true;
}

bool parseBool(const pugi::xml_node& node, bool& value, std::string& error) {
    const std::string text = trimmed(node.child_value());
    if (text == "true" || text == "1")
        value = true;
    else if (text == "false" || text == "0")
        value = false;
    else {
        error = std::string(node.name()) + ": expected true or false";
        return false;
    }
    return true;
}

bool parseRegion(const pugi::xml_node& node, ScanSettings::Region& region, std::string& error) {
    bool hasWidth = false, hasHeight = false;
    for (const pugi::xml_node& child : node.children()) {
        if (child.type() != pugi::node_element)
            continue;
        const std::string_view name = localName(child);
        bool ok = true;
        if (name == "XOffset")
            ok = parseNumber(child, region.x, error);
        else if (name == "YOffset")
            ok = parseNumber(child, region.y, error);
        else if (name == "Width")
            ok = hasWidth = parseNumber(child, region.width, error);
        else if (name == "Height")
            ok = hasHeight = parseNumber(child, region.height, error);
        else if (name == "ContentRegionUnits")
            region.units = trimmed(child.child_value());
        if (!ok)
            return false;
    }
    if (!hasWidth || !hasHeight) {
        error = "ScanRegion: Width and Height are required";
        return false;
    }
    return true;
}

bool parseRegions(const pugi::xml_node& node, ScanSettings& settings, std::string& error) {
    for (const pugi::xml_node& child : node.children()) {
        if (child.type() != pugi::node_element || localName(child) != "ScanRegion")
            continue;
        ScanSettings::Region region;
        if (!parseRegion(child, region, error))
            return false;
        settings.regions.push_back(region);
    }
    return true;
}

bool parseElement(const pugi::xml_node& child, ScanSettings& s, std::string& error) {
    const std::string_view name = localName(child);
    const auto text = [&] { return trimmed(child.child_value()); };
    if (name == "Intent")
        s.intent = text();
    else if (name == "InputSource")
        s.inputSource = text();
    else if (name == "ColorMode")
        s.colorMode = text();
    else if (name == "DocumentFormat")
        s.documentFormat = text();
    else if (name == "DocumentFormatExt")
        s.documentFormatExt = text();
    else if (name == "XResolution")
        return parseNumber(child, s.xResolution.emplace(), error);
    else if (name == "YResolution")
        return parseNumber(child, s.yResolution.emplace(), error);
    else if (name == "Duplex")
        return parseBool(child, s.duplex.emplace(), error);
    else if (name == "ScanRegions")
        return parseRegions(child, s, error);
    return true;
}

bool hasDoctype(const pugi::xml_document& document) {
    for (const pugi::xml_node& node : document.children()) {
        if (node.type() == pugi::node_doctype)
            return true;
    }
    return false;
}

bool checkSource(const ScanSettings& s, const ScannerInfo& info, JobSettings& job,
                 std::string& error) {
    const std::string source = s.inputSource.value_or("Platen");
    if (source == "Platen" && info.platen.present)
        job.source = InputSource::kPlaten;
    else if (source == "Feeder" && info.feeder.present)
        job.source = InputSource::kFeeder;
    else {
        error = "InputSource " + source + ": this scanner has no such input";
        return false;
    }
    job.duplex = s.duplex.value_or(false);
    if (job.duplex && (job.source != InputSource::kFeeder || !info.duplex)) {
        error = "Duplex: this input scans one side only";
        return false;
    }
    return true;
}

bool checkMode(const ScanSettings& s, const ScannerInfo& info, JobSettings& job,
               std::string& error) {
    static constexpr struct {
        const char* name;
        ColourMode mode;
    } kModes[] = {{"BlackAndWhite1", ColourMode::kBlackAndWhite1},
                  {"Grayscale8", ColourMode::kGrayscale8},
                  {"RGB24", ColourMode::kRgb24}};
    const std::string name = s.colorMode.value_or("RGB24");
    for (const auto& m : kModes) {
        if (name == m.name &&
            std::find(info.modes.begin(), info.modes.end(), m.mode) != info.modes.end()) {
            job.mode = m.mode;
            return true;
        }
    }
    error = "ColorMode " + name + ": this scanner does not scan in that mode";
    return false;
}

bool checkFormat(const ScanSettings& s, const ScannerInfo& info, DocumentFormat& format,
                 std::string& error) {
    const std::string fallback = info.formats.empty() ? "" : mimeType(info.formats.front());
    const std::string name = s.documentFormatExt.value_or(s.documentFormat.value_or(fallback));
    for (DocumentFormat offered : info.formats) {
        if (name == mimeType(offered)) {
            format = offered;
            return true;
        }
    }
    error = "DocumentFormat " + name + ": not a format this server offers";
    return false;
}

bool checkResolution(const ScanSettings& s, const ScannerInfo& info, JobSettings& job,
                     std::string& error) {
    const uint32_t fallback = std::clamp<uint32_t>(300, info.minResolution, info.maxResolution);
    job.xResolution = s.xResolution.value_or(s.yResolution.value_or(fallback));
    job.yResolution = s.yResolution.value_or(job.xResolution);
    for (uint32_t r : {job.xResolution, job.yResolution}) {
        if (r < info.minResolution || r > info.maxResolution) {
            error = "resolution " + std::to_string(r) + ": this scanner scans from " +
                    std::to_string(info.minResolution) + " to " +
                    std::to_string(info.maxResolution) + " dpi";
            return false;
        }
    }
    return true;
}

bool checkRegion(const ScanSettings& s, const ScannerInfo& info, JobSettings& job,
                 std::string& error) {
    const InputCaps& caps = job.source == InputSource::kPlaten ? info.platen : info.feeder;
    if (s.regions.size() > 1) {
        error = "ScanRegions: this scanner scans one region";
        return false;
    }
    if (s.regions.empty()) {
        job.left = job.top = 0;
        job.width = caps.maxWidth;
        job.height = caps.maxHeight;
        return true;
    }
    const ScanSettings::Region& r = s.regions.front();
    if (!r.units.empty() && r.units != kThreeHundredths) {
        error = "ContentRegionUnits " + r.units + ": expected " + kThreeHundredths;
        return false;
    }
    if (r.width < caps.minWidth || r.height < caps.minHeight ||
        uint64_t{r.x} + r.width > caps.maxWidth || uint64_t{r.y} + r.height > caps.maxHeight) {
        error = "ScanRegion " + std::to_string(r.x) + "+" + std::to_string(r.width) + " x " +
                std::to_string(r.y) + "+" + std::to_string(r.height) + " is outside the input (" +
                std::to_string(caps.maxWidth) + " x " + std::to_string(caps.maxHeight) +
                " in 1/300 inch)";
        return false;
    }
    job.left = r.x;
    job.top = r.y;
    job.width = r.width;
    job.height = r.height;
    return true;
}

}  // namespace

const char* mimeType(DocumentFormat format) {
    return format == DocumentFormat::kJpeg ? "image/jpeg" : "image/png";
}

bool parseScanSettings(std::string_view xml, ScanSettings& settings, std::string& error) {
    pugi::xml_document document;
    const unsigned flags = pugi::parse_default | pugi::parse_doctype;
    const pugi::xml_parse_result result =
        document.load_buffer(xml.data(), xml.size(), flags, pugi::encoding_utf8);
    if (!result) {
        error = std::string("not well-formed XML: ") + result.description() + " at byte " +
                std::to_string(result.offset);
        return false;
    }
    if (hasDoctype(document)) {
        error = "a document type declaration is not accepted";
        return false;
    }
    const pugi::xml_node root = document.document_element();
    if (localName(root) != "ScanSettings") {
        error = "expected a ScanSettings document";
        return false;
    }
    settings = ScanSettings{};
    for (const pugi::xml_node& child : root.children()) {
        if (child.type() == pugi::node_element && !parseElement(child, settings, error))
            return false;
    }
    return true;
}

bool checkScanSettings(const ScanSettings& settings, const ScannerInfo& info,
                       CheckedSettings& checked, std::string& error) {
    checked = CheckedSettings{};
    return checkSource(settings, info, checked.job, error) &&
           checkMode(settings, info, checked.job, error) &&
           checkFormat(settings, info, checked.format, error) &&
           checkResolution(settings, info, checked.job, error) &&
           checkRegion(settings, info, checked.job, error);
}

}  // namespace kvarn::escl
