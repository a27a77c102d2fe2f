#include "escl_xml.h"

#include <pugixml.hpp>

#include <sstream>

namespace kvarn::escl {

namespace {

constexpr const char* kScanNamespace = "http://schemas.hp.com/imaging/escl/2011/05/03";
constexpr const char* kPwgNamespace = "http://www.pwg.org/schemas/2010/12/sm";
constexpr const char* kKvarnNamespace = "urn:kvarn:escl";
constexpr const char* kVersion = "2.63";

pugi::xml_node rootElement(pugi::xml_document& document, const char* name) {
    pugi::xml_node declaration = document.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "UTF-8";
    pugi::xml_node root = document.append_child(name);
    root.append_attribute("xmlns:scan") = kScanNamespace;
    root.append_attribute("xmlns:pwg") = kPwgNamespace;
    root.append_child("pwg:Version").text() = kVersion;
    return root;
}

void add(pugi::xml_node parent, const char* name, const std::string& text) {
    parent.append_child(name).text() = text.c_str();
}

void add(pugi::xml_node parent, const char* name, uint64_t value) {
    parent.append_child(name).text() = static_cast<unsigned long long>(value);
}

std::string serialised(const pugi::xml_document& document) {
    std::ostringstream out;
    document.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
    return out.str();
}

const char* modeName(ColourMode mode) {
    switch (mode) {
        case ColourMode::kBlackAndWhite1:
            return "BlackAndWhite1";
        case ColourMode::kGrayscale8:
            return "Grayscale8";
        case ColourMode::kRgb24:
            return "RGB24";
    }
    return "RGB24";
}

void addSettingProfile(pugi::xml_node caps, const ScannerInfo& info) {
    pugi::xml_node profile =
        caps.append_child("scan:SettingProfiles").append_child("scan:SettingProfile");
    pugi::xml_node modes = profile.append_child("scan:ColorModes");
    for (ColourMode mode : info.modes)
        add(modes, "scan:ColorMode", modeName(mode));
    pugi::xml_node formats = profile.append_child("scan:DocumentFormats");
    for (DocumentFormat format : info.formats) {
        add(formats, "pwg:DocumentFormat", mimeType(format));
        add(formats, "scan:DocumentFormatExt", mimeType(format));
    }
    pugi::xml_node discrete =
        profile.append_child("scan:SupportedResolutions").append_child("scan:DiscreteResolutions");
    for (uint32_t r : info.resolutions) {
        pugi::xml_node entry = discrete.append_child("scan:DiscreteResolution");
        add(entry, "scan:XResolution", r);
        add(entry, "scan:YResolution", r);
    }
}

void addInputCaps(pugi::xml_node parent, const char* name, const InputCaps& input,
                  const ScannerInfo& info) {
    pugi::xml_node caps = parent.append_child(name);
    add(caps, "scan:MinWidth", input.minWidth);
    add(caps, "scan:MaxWidth", input.maxWidth);
    add(caps, "scan:MinHeight", input.minHeight);
    add(caps, "scan:MaxHeight", input.maxHeight);
    add(caps, "scan:MaxScanRegions", 1);
    addSettingProfile(caps, info);
    pugi::xml_node intents = caps.append_child("scan:SupportedIntents");
    for (const char* intent : {"Document", "TextAndGraphic", "Photo", "Preview"})
        add(intents, "scan:Intent", intent);
    add(caps, "scan:MaxOpticalXResolution", info.maxResolution);
    add(caps, "scan:MaxOpticalYResolution", info.maxResolution);
}

const char* feederName(FeederState state) {
    switch (state) {
        case FeederState::kLoaded:
            return "ScannerAdfLoaded";
        case FeederState::kEmpty:
            return "ScannerAdfEmpty";
        case FeederState::kJam:
            return "ScannerAdfJam";
        case FeederState::kDoorOpen:
            return "ScannerAdfDoorOpen";
        case FeederState::kProcessing:
            return "ScannerAdfProcessing";
        case FeederState::kNone:
            break;
    }
    return nullptr;
}

void addJob(pugi::xml_node jobs, const Job& job, std::chrono::steady_clock::time_point now) {
    pugi::xml_node info = jobs.append_child("scan:JobInfo");
    add(info, "pwg:JobUri", "/eSCL/ScanJobs/" + job.uuid);
    add(info, "pwg:JobUuid", job.uuid);
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - job.created).count();
    add(info, "scan:Age", static_cast<uint64_t>(age < 0 ? 0 : age));
    add(info, "pwg:ImagesCompleted", job.imagesCompleted);
    add(info, "pwg:ImagesToTransfer", job.imagesToTransfer);
    add(info, "pwg:JobState", jobStateName(job.state));
    add(info.append_child("pwg:JobStateReasons"), "pwg:JobStateReason", job.reason);
    if (!job.detail.empty()) {
        pugi::xml_node detail = info.append_child("kvarn:Reason");
        detail.append_attribute("xmlns:kvarn") = kKvarnNamespace;
        detail.text() = job.detail.c_str();
    }
}

}  // namespace

std::string capabilitiesXml(const ScannerInfo& info) {
    pugi::xml_document document;
    pugi::xml_node root = rootElement(document, "scan:ScannerCapabilities");
    add(root, "pwg:MakeAndModel", info.make + " " + info.model);
    add(root, "pwg:SerialNumber", info.serial);
    add(root, "scan:Manufacturer", info.make);
    add(root, "scan:UUID", info.uuid);
    if (info.platen.present)
        addInputCaps(root.append_child("scan:Platen"), "scan:PlatenInputCaps", info.platen, info);
    if (info.feeder.present) {
        pugi::xml_node adf = root.append_child("scan:Adf");
        addInputCaps(adf, "scan:AdfSimplexInputCaps", info.feeder, info);
        if (info.duplex)
            addInputCaps(adf, "scan:AdfDuplexInputCaps", info.feeder, info);
        if (info.feederCapacity)
            add(adf, "scan:FeederCapacity", info.feederCapacity);
        pugi::xml_node options = adf.append_child("scan:AdfOptions");
        add(options, "scan:AdfOption", "DetectPaperLoaded");
        if (info.duplex)
            add(options, "scan:AdfOption", "Duplex");
    }
    return serialised(document);
}

std::string statusXml(const StatusSnapshot& status) {
    pugi::xml_document document;
    pugi::xml_node root = rootElement(document, "scan:ScannerStatus");
    add(root, "pwg:State", status.processing ? "Processing" : status.stopped ? "Stopped" : "Idle");
    if (const char* feeder = feederName(status.feeder))
        add(root, "scan:AdfState", feeder);
    if (status.jobs && !status.jobs->jobs().empty()) {
        pugi::xml_node jobs = root.append_child("scan:Jobs");
        for (const Job& job : status.jobs->jobs())
            addJob(jobs, job, status.now);
    }
    return serialised(document);
}

std::string imageInfoXml(const Job& job) {
    pugi::xml_document document;
    pugi::xml_node root = rootElement(document, "scan:ScanImageInfo");
    add(root, "pwg:JobUri", "/eSCL/ScanJobs/" + job.uuid);
    add(root, "pwg:JobUuid", job.uuid);
    add(root, "scan:ActualWidth", job.page.width);
    add(root, "scan:ActualHeight", job.page.height);
    add(root, "scan:ActualBytesPerLine", job.page.rowBytes);
    return serialised(document);
}

}  // namespace kvarn::escl
