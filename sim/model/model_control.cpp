// The device model's control calls (kvarn/sim_model.h).
#include <algorithm>
#include <cstring>
#include <string>

#include "kvarn/sim_model.h"
#include "model/scanner_model.h"
#include "platform/attributes.h"

using kvarn::sim::ScannerModel;

namespace {

// Cuts the text to fit and always terminates it: a 32-byte field holds at most 31 characters.
void copyText(const std::string& text, char* out, uint32_t size) {
    if (!out || size == 0)
        return;
    const size_t n = std::min<size_t>(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

}  // namespace

extern "C" {

// Valid indexes for KvarnSim_GetProfileInfo run from 0 to this count minus 1.
KVARN_EXPORT uint32_t KvarnSim_GetProfileCount(void) {
    return static_cast<uint32_t>(kvarn::sim::builtInProfiles().size());
}

KVARN_EXPORT BOOL KvarnSim_GetProfileInfo(uint32_t index, KvarnSimProfileInfo* info) {
    const auto& profiles = kvarn::sim::builtInProfiles();
    // On failure `info` is left untouched; on success it is cleared first, so the bytes after each
    // text are zero.
    if (!info || index >= profiles.size())
        return FALSE;
    const kvarn::sim::Profile& p = profiles[index];
    *info = KvarnSimProfileInfo{};
    copyText(p.name, info->name, sizeof info->name);
    copyText(p.description, info->description, sizeof info->description);
    info->olderGeneration = p.olderGeneration;
    // Any feeder kind other than 0 is reported as 1.
    info->hasFeeder = p.caps.feederKind != 0;
    info->duplex = p.caps.duplex;
    return TRUE;
}

KVARN_EXPORT BOOL KvarnSim_GetDeviceState(KvarnSimDeviceState* state) {
    if (!state)
        return FALSE;
    // All fields are filled from one snapshot, not from separate queries between which the device
    // could change.
    const kvarn::sim::DeviceSnapshot s = ScannerModel::instance().snapshot();
    *state = KvarnSimDeviceState{};
    copyText(s.profile->name, state->profile, sizeof state->profile);
    state->feederSelected = s.feederSelected;
    state->duplex = s.duplex;
    state->reverse = s.reverse;
    state->measurementUnit = s.measurementUnit;
    state->reserved = s.reserved;
    state->feederPages = s.feederPages;
    state->wakeups = s.wakeups;
    state->initializations = s.initializations;
    state->buttonNameLength = static_cast<uint32_t>(s.buttonName.size());
    return TRUE;
}

KVARN_EXPORT uint32_t KvarnSim_GetButtonName(void* buffer, uint32_t size) {
    const kvarn::sim::DeviceSnapshot s = ScannerModel::instance().snapshot();
    // Copies what fits and adds no terminator. The full length is returned regardless, so a null
    // buffer asks for the size, and an answer above `size` means the data was cut: 40 bytes held
    // and a 16-byte buffer copy 16 and answer 40.
    if (buffer && size > 0 && !s.buttonName.empty())
        std::memcpy(buffer, s.buttonName.data(), std::min<size_t>(size, s.buttonName.size()));
    return static_cast<uint32_t>(s.buttonName.size());
}

KVARN_EXPORT BOOL KvarnSim_SetFeederPages(uint32_t pages) {
    ScannerModel& model = ScannerModel::instance();
    // Checked first, so a device without a feeder keeps its state; with one, 0 pages is a valid
    // request.
    if (model.profile().caps.feederKind == 0)
        return FALSE;
    model.setFeederPages(pages);
    return TRUE;
}

KVARN_EXPORT BOOL KvarnSim_GetScanInfo(KvarnSimScanInfo* info) {
    if (!info)
        return FALSE;
    const kvarn::sim::ScanSnapshot s = ScannerModel::instance().scanSnapshot();
    *info = KvarnSimScanInfo{};
    // Before a window is accepted there is no geometry: windowSet and the size fields stay 0,
    // while the counters and gamma length below are still filled in.
    if (s.geometry) {
        const kvarn::sim::ScanGeometry& g = *s.geometry;
        info->windowSet = 1;
        info->resolutionX = g.window.resolutionX;
        info->resolutionY = g.window.resolutionY;
        info->imageCode = g.window.imageCode;
        // The enum's numeric value goes straight to callers, so its numbering is part of this
        // interface.
        info->colourClass = static_cast<uint32_t>(g.colour);
        info->jpegLevel = g.jpegLevel;
        info->planes = g.planes;
        info->width = g.width;
        info->height = g.height;
        info->rowBytes = g.rowBytes;
        info->padding = g.padding;
        info->gapLines = g.gapLines;
        info->acquireRowBytes = g.acquireRowBytes();
        info->acquireHeight = g.acquireHeight();
    }
    info->scanning = s.scanning;
    info->pages = s.pages;
    info->pageNumber = s.pageNumber;
    info->backSide = s.backSide;
    info->reads = s.reads;
    // The 64-bit count is split in halves: 5000000000 bytes give low 705032704 and high 1.
    info->bytesSentLow = static_cast<uint32_t>(s.bytesSent);
    info->bytesSentHigh = static_cast<uint32_t>(s.bytesSent >> 32);
    info->gammaLength = static_cast<uint32_t>(s.gamma.size());
    return TRUE;
}

KVARN_EXPORT uint32_t KvarnSim_GetPageLine(uint32_t line, void* buffer, uint32_t size) {
    // The checks on `line` and `size` are left to the model. Unlike the button name and gamma
    // calls, which copy a part, a line is copied whole or not at all.
    return ScannerModel::instance().pageLine(line, static_cast<uint8_t*>(buffer), size);
}

KVARN_EXPORT uint32_t KvarnSim_GetGamma(void* buffer, uint32_t size) {
    const kvarn::sim::ScanSnapshot s = ScannerModel::instance().scanSnapshot();
    // Same convention as KvarnSim_GetButtonName: with a 768-byte block, a 256-byte buffer receives
    // the first 256 bytes and the answer is 768.
    if (buffer && size > 0 && !s.gamma.empty())
        std::memcpy(buffer, s.gamma.data(), std::min<size_t>(size, s.gamma.size()));
    return static_cast<uint32_t>(s.gamma.size());
}

}  // extern "C"
