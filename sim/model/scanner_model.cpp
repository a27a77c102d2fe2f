#include "model/scanner_model.h"

#include "protocol/blocks.h"
#include "protocol/byte_order.h"
#include "protocol/commands.h"

namespace kvarn::sim {

using namespace protocol;

namespace {

constexpr uint8_t kIllegalRequest = 0x05;
constexpr Sense kInvalidOpcode = {kIllegalRequest, 0x20, 0x00};
constexpr Sense kLengthError = {kIllegalRequest, 0x1A, 0x00};
constexpr Sense kInvalidField = {kIllegalRequest, 0x26, 0x00};

// Commands another opener may send while the device is reserved.
bool allowedWhileReserved(uint8_t opcode) {
    return opcode == kOpInquiry || opcode == kOpRequestSense || opcode == kOpReleaseUnit;
}

std::vector<uint8_t> firstBytes(std::vector<uint8_t> bytes, uint32_t length) {
    if (bytes.size() > length)
        bytes.resize(length);
    return bytes;
}

}  // namespace

ScannerModel& ScannerModel::instance() {
    static ScannerModel model;
    return model;
}

ScannerModel::ScannerModel() {
    plugIn(defaultProfile());
}

void ScannerModel::plugIn(const Profile& profile, std::optional<uint32_t> feederPages) {
    std::lock_guard hold(mutex_);
    profile_ = &profile;
    reservedBy_.reset();
    feederPages_ = profile.caps.feederKind != 0 ? feederPages.value_or(profile.feederPages) : 0;
    wakeups_ = 0;
    initializations_ = 0;
    buttonName_.clear();
    sense_.clear();
    resetSettings();
}

const Profile& ScannerModel::profile() {
    std::lock_guard hold(mutex_);
    return *profile_;
}

void ScannerModel::resetSettings() {
    feederSelected_ = false;
    duplex_ = false;
    reverse_ = false;
    measurementUnit_ = profile_->caps.measurementUnit;
    pageError_.reset();
}

StatusReply ScannerModel::good() const {
    const bool paper = profile_->caps.feederKind != 0 && feederPages_ > 0;
    return {kStatusGood, paper ? kPaperPresent : uint8_t{0}};
}

StatusReply ScannerModel::checkCondition(OpenerId opener, Sense sense) {
    sense_[opener] = sense;
    StatusReply reply = good();
    reply.status = kStatusCheckCondition;
    return reply;
}

size_t ScannerModel::sourcePageLength() const {
    return profile_->olderGeneration ? kSourcePageShortLength : kSourcePageLength;
}

StatusReply ScannerModel::command(const Command& command) {
    std::lock_guard hold(mutex_);
    const OpenerId opener = command.opener;
    // Sense data describes the opener's command before its REQUEST SENSE, and only that one.
    if (command.opcode != kOpRequestSense)
        sense_.erase(opener);
    if (reservedBy_ && *reservedBy_ != opener && !allowedWhileReserved(command.opcode)) {
        StatusReply reply = good();
        reply.status = kStatusReservationConflict;
        return reply;
    }

    switch (command.opcode) {
        case kOpReserveUnit:
            reservedBy_ = opener;
            return good();
        case kOpReleaseUnit:
            if (reservedBy_ == opener)
                reservedBy_.reset();
            return good();
        case kOpScannerInitialize:
            ++initializations_;
            resetSettings();
            return good();
        case kOpWakeup:
            ++wakeups_;
            return good();
        case kOpModeSelect:
            return modeSelect(command);
        case kOpStatusCheck:
            if (pageError_) {
                const Sense refused = *pageError_;
                pageError_.reset();
                return checkCondition(opener, refused);
            }
            return good();
        case kOpInquiry:
        case kOpTestUnitReady:
        case kOpModeSense:
        case kOpRequestSense:
        case kOpButtonName:
        case kOpGetScanSetup:
            return good();
        default:
            return checkCondition(opener, kInvalidOpcode);
    }
}

// The page length must be one this generation takes; its contents are judged when they
// arrive, and a refused page is reported by the STATUS CHECK that follows.
StatusReply ScannerModel::modeSelect(const Command& command) {
    if (command.dataLength != sourcePageLength() && command.dataLength != kUnitPageLength)
        return checkCondition(command.opener, kLengthError);
    pageError_.reset();
    return good();
}

std::vector<uint8_t> ScannerModel::dataIn(const Command& command) {
    std::lock_guard hold(mutex_);
    switch (command.opcode) {
        case kOpInquiry:
            return firstBytes(encodeInquiry(*profile_), command.dataLength);
        case kOpModeSense: {
            Capabilities caps = profile_->caps;
            caps.measurementUnit = measurementUnit_;
            caps.feederReady = caps.feederKind != 0 && feederPages_ > 0 ? 1 : 0;
            return firstBytes(encodeModeSense(caps, profile_->olderGeneration), command.dataLength);
        }
        case kOpRequestSense:
            return firstBytes(requestSenseData(command.opener), command.dataLength);
        case kOpGetScanSetup:
            return firstBytes(profile_->scanSetup, command.dataLength);
        default:
            return {};
    }
}

std::vector<uint8_t> ScannerModel::requestSenseData(OpenerId opener) {
    Sense sense;
    if (auto it = sense_.find(opener); it != sense_.end()) {
        sense = it->second;
        sense_.erase(it);
    }
    std::vector<uint8_t> data(kSenseLength, 0);
    data[kSenseResponseCodeByte] = kSenseCurrentFixed;
    data[kSenseKeyByte] = sense.key;
    data[kSenseAdditionalLengthByte] = static_cast<uint8_t>(kSenseLength - 8);
    data[kSenseCodeByte] = sense.code;
    data[kSenseQualifierByte] = sense.qualifier;
    return data;
}

void ScannerModel::dataOut(const Command& command, const uint8_t* data, size_t size) {
    std::lock_guard hold(mutex_);
    switch (command.opcode) {
        case kOpModeSelect:
            if (size != command.dataLength) {
                pageError_ = kLengthError;
            } else if (size == kUnitPageLength) {
                takeUnitPage(data);
            } else {
                takeSourcePage(data);
            }
            break;
        case kOpButtonName:
            buttonName_.assign(data, data + size);
            break;
        default:
            break;
    }
}

// Page 20h: the scan source. Byte 2 bit 6 selects the feeder; for the feeder, byte 21 bit 0
// asks for reverse feeding and byte 22 bit 7 for both sides.
void ScannerModel::takeSourcePage(const uint8_t* data) {
    if (data[0] != 0x20 || data[1] != 0x3F || (data[2] != 0x00 && data[2] != 0x40)) {
        pageError_ = kInvalidField;
        return;
    }
    const Capabilities& caps = profile_->caps;
    const bool feeder = data[2] == 0x40;
    const bool reverse = feeder && (data[21] & 1) != 0;
    const bool duplex = feeder && (data[22] & 0x80) != 0;
    if ((feeder && caps.feederKind == 0) || (reverse && !caps.reverse) ||
        (duplex && !caps.duplex)) {
        pageError_ = kInvalidField;
        return;
    }
    feederSelected_ = feeder;
    reverse_ = reverse;
    duplex_ = duplex;
}

// Page 03h: the measurement unit in bytes 4-5.
void ScannerModel::takeUnitPage(const uint8_t* data) {
    const uint16_t unit = loadBe16(data + 4);
    if (data[0] != 0x03 || data[1] != 0x06 || unit == 0) {
        pageError_ = kInvalidField;
        return;
    }
    measurementUnit_ = unit;
}

void ScannerModel::closed(OpenerId opener) {
    std::lock_guard hold(mutex_);
    if (reservedBy_ == opener)
        reservedBy_.reset();
    sense_.erase(opener);
}

DeviceSnapshot ScannerModel::snapshot() {
    std::lock_guard hold(mutex_);
    DeviceSnapshot s;
    s.profile = profile_;
    s.feederSelected = feederSelected_;
    s.duplex = duplex_;
    s.reverse = reverse_;
    s.measurementUnit = measurementUnit_;
    s.reserved = reservedBy_.has_value();
    s.feederPages = feederPages_;
    s.wakeups = wakeups_;
    s.initializations = initializations_;
    s.buttonName = buttonName_;
    return s;
}

void ScannerModel::setFeederPages(uint32_t pages) {
    std::lock_guard hold(mutex_);
    feederPages_ = profile_->caps.feederKind != 0 ? pages : 0;
}

}  // namespace kvarn::sim
