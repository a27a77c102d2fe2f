// Named device configurations of the simulated scanner: identity, capabilities, feeder and the
// scan-setup bytes it answers. Each profile can encode its capability block in the layout its
// generation uses.
#pragma once

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace kvarn::sim {

// Capability values as the device knows them; encodeModeSense packs them into MODE SENSE data.
struct Capabilities {
    uint16_t measurementUnit = 1200;
    uint8_t feederKind = 0;  // 0 = no feeder
    uint8_t feederReady = 0;
    uint8_t feederMode = 0;
    uint8_t paperHold = 0;
    uint32_t platenWidth = 0, platenHeight = 0;  // 1/1200 inch
    uint32_t feederWidth = 0, feederHeight = 0;
    uint8_t trayType = 0;
    uint8_t reverse = 0;
    uint8_t duplex = 0;
    uint8_t feederType = 0;
    uint8_t paperStack = 0;
    uint16_t basicResX = 0, basicResY = 0;
    uint16_t maxResX = 0, maxResY = 0;
    uint16_t minResX = 0, minResY = 0;
    uint16_t platenVoid[4] = {};  // top, bottom, left, right
    uint16_t feederVoid[4] = {};
    uint8_t lineGap = 0;
    uint8_t boundaryType = 0;
    uint8_t boundary = 0;
    uint8_t gammaType = 0;
    uint32_t maxImageSize = 0;
    uint8_t jpegColor = 0;  // bits 3..0: levels H, M, L, LL
    uint8_t jpegGray = 0;   // bits 3..0: levels H, M, L, LL
    uint8_t mh = 0, mr = 0, mmr = 0;
    uint8_t imc = 0;
    uint8_t rif = 0;
    uint8_t backgroundRemoval = 0, segmentation = 0, dynamicThreshold = 0;
    uint8_t rotation = 0;
    uint8_t lamps = 0;  // bits 3..0: white, blue, red, green
    uint8_t windowOption = 0;
    uint8_t busSpeed = 0;
};

struct Profile {
    std::string name;
    std::string description;
    std::string vendor;    // up to 8 characters
    std::string product;   // up to 16 characters
    std::string revision;  // up to 4 characters
    Capabilities caps;
    bool olderGeneration = false;  // short MODE SENSE (51) and MODE SELECT (39) blocks
    uint32_t feederPages = 0;      // sheets in the feeder when the device starts
    std::vector<uint8_t> scanSetup;
};

// The built-in profiles, the default first: one function of profiles.cpp each, listed once here.
using ProfileBuilder = Profile (*)();
Profile duplexProfile();
Profile flatbedProfile();
Profile feederProfile();
Profile legacyProfile();
Profile lineGapProfile();
inline constexpr ProfileBuilder kBuiltInProfileBuilders[] = {
    duplexProfile, flatbedProfile, feederProfile, legacyProfile, lineGapProfile};
inline constexpr size_t kBuiltInProfileCount = std::size(kBuiltInProfileBuilders);
const std::vector<Profile>& builtInProfiles();
const Profile& defaultProfile();
// The profile of that name (case-insensitive), or nullptr.
const Profile* findProfile(std::string_view name);

// MODE SENSE data: 77 bytes in the standard layout, 51 in the older generation's.
std::vector<uint8_t> encodeModeSense(const Capabilities& caps, bool olderGeneration);
// Standard INQUIRY data (36 bytes) with the profile's identity, blank-padded.
std::vector<uint8_t> encodeInquiry(const Profile& profile);

}  // namespace kvarn::sim
