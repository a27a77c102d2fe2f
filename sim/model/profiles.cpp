#include "model/profiles.h"

#include <algorithm>
#include <cctype>

#include "protocol/blocks.h"
#include "protocol/byte_order.h"

namespace kvarn::sim {

namespace {

using protocol::storeBe16;
using protocol::storeBe32;

void putResolutions(std::vector<uint8_t>& out, size_t at, const Capabilities& c) {
    const uint16_t values[6] = {c.basicResX, c.basicResY, c.maxResX,
                                c.maxResY,   c.minResX,   c.minResY};
    for (size_t i = 0; i < 6; ++i)
        storeBe16(&out[at + 2 * i], values[i]);
}

void putMargins(std::vector<uint8_t>& out, size_t at, const uint16_t (&margins)[4]) {
    for (size_t i = 0; i < 4; ++i)
        storeBe16(&out[at + 2 * i], margins[i]);
}

uint8_t feederByte(const Capabilities& c) {
    return static_cast<uint8_t>(((c.feederReady & 1) << 7) | ((c.feederMode & 1) << 6) |
                                ((c.paperHold & 1) << 2) | (c.feederKind & 3));
}

uint8_t stackByte(const Capabilities& c) {
    return static_cast<uint8_t>(((c.duplex & 1) << 7) | ((c.feederType & 7) << 4) |
                                (c.paperStack & 0x0F));
}

std::vector<uint8_t> encodeStandard(const Capabilities& c) {
    std::vector<uint8_t> d(protocol::kModeSenseLength, 0);
    d[0] = static_cast<uint8_t>(protocol::kModeSenseLength - 1);  // length of what follows
    storeBe16(&d[8], c.measurementUnit);
    d[14] = feederByte(c);
    storeBe32(&d[17], c.platenWidth);
    storeBe32(&d[21], c.platenHeight);
    storeBe32(&d[25], c.feederWidth);
    storeBe32(&d[29], c.feederHeight);
    d[33] = static_cast<uint8_t>(((c.trayType & 3) << 6) | (c.reverse & 1));
    d[34] = stackByte(c);
    putResolutions(d, 35, c);
    putMargins(d, 47, c.platenVoid);
    putMargins(d, 55, c.feederVoid);
    d[63] = c.lineGap;
    d[64] = c.boundaryType;
    d[65] = c.boundary;
    d[66] = c.gammaType;
    storeBe32(&d[67], c.maxImageSize);
    d[71] = static_cast<uint8_t>(((c.jpegColor & 0x0F) << 4) | (c.jpegGray & 0x0F));
    d[72] = static_cast<uint8_t>(((c.mh & 1) << 7) | ((c.mr & 1) << 6) | ((c.mmr & 1) << 5));
    d[73] = c.imc;
    d[74] = static_cast<uint8_t>(((c.rif & 1) << 7) | ((c.backgroundRemoval & 1) << 6) |
                                 ((c.segmentation & 1) << 5) | ((c.dynamicThreshold & 1) << 4) |
                                 ((c.rotation & 1) << 3));
    d[75] = static_cast<uint8_t>(((c.lamps & 0x0F) << 4) | (c.windowOption & 7));
    d[76] = static_cast<uint8_t>(c.busSpeed & 3);
    return d;
}

// The older generation has one size and one set of margins for platen and feeder.
std::vector<uint8_t> encodeShort(const Capabilities& c) {
    std::vector<uint8_t> d(protocol::kModeSenseShortLength, 0);
    d[0] = static_cast<uint8_t>(protocol::kModeSenseShortLength - 1);
    storeBe16(&d[8], c.measurementUnit);
    d[14] = feederByte(c);
    storeBe32(&d[17], c.platenWidth);
    storeBe32(&d[21], c.platenHeight);
    d[25] = static_cast<uint8_t>((c.trayType & 3) << 6);
    d[26] = stackByte(c);
    putResolutions(d, 27, c);
    putMargins(d, 39, c.platenVoid);
    return d;
}

void putText(std::vector<uint8_t>& out, size_t at, size_t width, const std::string& text) {
    for (size_t i = 0; i < width; ++i)
        out[at + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
}

bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::vector<uint8_t> setupBytes(std::string_view text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace

Profile duplexProfile() {
    Profile p;
    p.name = "duplex";
    p.description = "flatbed with a duplex document feeder (25 sheets loaded)";
    p.vendor = "KVARN";
    p.product = "Duplex D600";
    p.revision = "2.10";
    Capabilities& c = p.caps;
    c.feederKind = 1;
    c.feederReady = 1;
    c.feederMode = 1;
    c.paperHold = 1;
    c.platenWidth = 10200;
    c.platenHeight = 14040;
    c.feederWidth = 10200;
    c.feederHeight = 16800;
    c.trayType = 2;
    c.reverse = 1;
    c.duplex = 1;
    c.feederType = 3;
    c.paperStack = 7;
    c.basicResX = c.basicResY = 600;
    c.maxResX = c.maxResY = 600;
    c.minResX = c.minResY = 100;
    c.platenVoid[0] = 300;
    c.feederVoid[0] = c.feederVoid[1] = 120;
    c.feederVoid[2] = c.feederVoid[3] = 60;
    c.gammaType = 0xFF;
    c.maxImageSize = 0x00100000;
    c.jpegColor = 0x0F;
    c.jpegGray = 0x0F;
    c.imc = 1;
    c.rif = 1;
    c.backgroundRemoval = 1;
    c.dynamicThreshold = 1;
    c.rotation = 1;
    c.lamps = 0x08;
    c.windowOption = 1;
    c.busSpeed = 2;
    p.feederPages = 25;
    p.scanSetup = setupBytes("DUPLEX-SETUP:600DPI;COLOR;BOTH");
    return p;
}

Profile flatbedProfile() {
    Profile p;
    p.name = "flatbed";
    p.description = "flatbed only, no document feeder";
    p.vendor = "KVARN";
    p.product = "Flatbed F1200";
    p.revision = "1.00";
    Capabilities& c = p.caps;
    c.platenWidth = 10200;
    c.platenHeight = 14040;
    c.basicResX = c.basicResY = 600;
    c.maxResX = c.maxResY = 1200;
    c.minResX = c.minResY = 50;
    c.gammaType = 0x80;
    c.maxImageSize = 0x04000000;
    c.jpegColor = 0x0E;
    c.jpegGray = 0x0E;
    c.lamps = 0x0F;
    c.windowOption = 1;
    c.busSpeed = 2;
    p.scanSetup = setupBytes("FLATBED-SETUP:300DPI;GRAY");
    return p;
}

Profile feederProfile() {
    Profile p;
    p.name = "feeder";
    p.description = "flatbed with a one-sided document feeder (10 sheets loaded)";
    p.vendor = "KVARN";
    p.product = "Feeder S300";
    p.revision = "1.20";
    Capabilities& c = p.caps;
    c.feederKind = 1;
    c.feederReady = 1;
    c.paperHold = 1;
    c.platenWidth = 10200;
    c.platenHeight = 14040;
    c.feederWidth = 10200;
    c.feederHeight = 16800;
    c.trayType = 1;
    c.feederType = 1;
    c.paperStack = 5;
    c.basicResX = c.basicResY = 300;
    c.maxResX = c.maxResY = 600;
    c.minResX = c.minResY = 75;
    c.feederVoid[0] = c.feederVoid[1] = 60;
    c.feederVoid[2] = c.feederVoid[3] = 40;
    c.gammaType = 0xFF;
    c.maxImageSize = 0x02000000;
    c.jpegColor = 0x0C;
    c.jpegGray = 0x0C;
    c.mh = 1;
    c.imc = 1;
    c.rif = 1;
    c.dynamicThreshold = 1;
    c.lamps = 0x08;
    c.windowOption = 1;
    c.busSpeed = 1;
    p.feederPages = 10;
    p.scanSetup = setupBytes("FEEDER-SETUP:300DPI;MONO");
    return p;
}

// The older generation reads its blocks with the library's bMirovel switch.
Profile legacyProfile() {
    Profile p;
    p.name = "legacy";
    p.description = "older generation with short blocks (needs bMirovel), feeder";
    p.vendor = "KVARN";
    p.product = "Mirovel M300";
    p.revision = "0.90";
    p.olderGeneration = true;
    Capabilities& c = p.caps;
    c.feederKind = 1;
    c.feederReady = 1;
    c.platenWidth = 10200;
    c.platenHeight = 14040;
    c.feederWidth = 10200;
    c.feederHeight = 14040;
    c.trayType = 1;
    c.reverse = 1;  // the library always asks this generation for reverse feeding
    c.feederType = 1;
    c.paperStack = 3;
    c.basicResX = c.basicResY = 300;
    c.maxResX = c.maxResY = 600;
    c.minResX = c.minResY = 75;
    c.platenVoid[0] = c.feederVoid[0] = 10;
    c.platenVoid[1] = c.feederVoid[1] = 20;
    c.platenVoid[2] = c.feederVoid[2] = 30;
    c.platenVoid[3] = c.feederVoid[3] = 40;
    c.gammaType = 0x80;
    c.maxImageSize = 0xFFFFFFFFu;
    c.jpegColor = 0x0F;
    c.jpegGray = 0x0F;
    c.imc = 1;
    c.rif = 1;
    c.lamps = 0x0F;
    c.windowOption = 1;
    p.feederPages = 5;
    p.scanSetup = setupBytes("LEGACY-SETUP");
    return p;
}

// Colour data with the device's quirks: line gap between the colour planes, rows padded to a
// boundary, and colour delivered plane by plane.
Profile lineGapProfile() {
    Profile p = feederProfile();
    p.name = "linegap";
    p.description = "colour with line gap 8, rows padded to 4 bytes per plane, plane-by-plane";
    p.product = "Colour C1200";
    p.revision = "3.00";
    Capabilities& c = p.caps;
    c.maxResX = c.maxResY = 1200;
    c.minResX = c.minResY = 50;
    c.lineGap = 8;
    c.boundaryType = 1;
    c.boundary = 3;
    c.gammaType = 0xFF;
    c.lamps = 0x0F;
    c.windowOption = 2;
    c.busSpeed = 2;
    p.scanSetup = setupBytes("COLOUR-SETUP:1200DPI;COLOR");
    return p;
}

const std::vector<Profile>& builtInProfiles() {
    static const std::vector<Profile> kProfiles = [] {
        std::vector<Profile> profiles;
        for (ProfileBuilder build : kBuiltInProfileBuilders)
            profiles.push_back(build());
        return profiles;
    }();
    return kProfiles;
}

const Profile& defaultProfile() {
    return builtInProfiles().front();
}

const Profile* findProfile(std::string_view name) {
    for (const Profile& p : builtInProfiles()) {
        if (sameName(p.name, name))
            return &p;
    }
    return nullptr;
}

std::vector<uint8_t> encodeModeSense(const Capabilities& caps, bool olderGeneration) {
    return olderGeneration ? encodeShort(caps) : encodeStandard(caps);
}

std::vector<uint8_t> encodeInquiry(const Profile& profile) {
    std::vector<uint8_t> d(protocol::kInquiryLength, 0);
    d[0] = 0x06;  // peripheral device type: scanner
    d[2] = 0x02;  // version
    d[3] = 0x02;  // response data format
    d[4] = static_cast<uint8_t>(protocol::kInquiryLength - 5);
    putText(d, 8, 8, profile.vendor);
    putText(d, 16, 16, profile.product);
    putText(d, 32, 4, profile.revision);
    return d;
}

}  // namespace kvarn::sim
