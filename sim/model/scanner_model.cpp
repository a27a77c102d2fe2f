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
    std::lock_guard hold(m_mutex);
    m_profile = &profile;
    m_reservedBy.reset();
    m_feederPages = profile.caps.feederKind != 0 ? feederPages.value_or(profile.feederPages) : 0;
    m_wakeups = 0;
    m_initializations = 0;
    m_buttonName.clear();
    m_sense.clear();
    resetSettings();
}

const Profile& ScannerModel::profile() {
    std::lock_guard hold(m_mutex);
    return *m_profile;
}

void ScannerModel::resetSettings() {
    m_feederSelected = false;
    m_duplex = false;
    m_reverse = false;
    m_measurementUnit = m_profile->caps.measurementUnit;
    m_pageError.reset();
}

StatusReply ScannerModel::good() const {
    const bool paper = m_profile->caps.feederKind != 0 && m_feederPages > 0;
    return {kStatusGood, paper ? kPaperPresent : uint8_t{0}};
}

StatusReply ScannerModel::checkCondition(OpenerId opener, Sense sense) {
    m_sense[opener] = sense;
    StatusReply reply = good();
    reply.status = kStatusCheckCondition;
    return reply;
}

size_t ScannerModel::sourcePageLength() const {
    return m_profile->olderGeneration ? kSourcePageShortLength : kSourcePageLength;
}

StatusReply ScannerModel::command(const Command& command) {
    std::lock_guard hold(m_mutex);
    const OpenerId opener = command.opener;
    // Sense data describes the opener's command before its REQUEST SENSE, and only that one.
    if (command.opcode != kOpRequestSense)
        m_sense.erase(opener);
    if (m_reservedBy && *m_reservedBy != opener && !allowedWhileReserved(command.opcode)) {
        StatusReply reply = good();
        reply.status = kStatusReservationConflict;
        return reply;
    }

    switch (command.opcode) {
        case kOpReserveUnit:
            m_reservedBy = opener;
            return good();
        case kOpReleaseUnit:
            if (m_reservedBy == opener)
                m_reservedBy.reset();
            return good();
        case kOpScannerInitialize:
            ++m_initializations;
            resetSettings();
            return good();
        case kOpWakeup:
            ++m_wakeups;
            return good();
        case kOpModeSelect:
            return modeSelect(command);
        case kOpStatusCheck:
            if (m_pageError) {
                const Sense refused = *m_pageError;
                m_pageError.reset();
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
    m_pageError.reset();
    return good();
}

std::vector<uint8_t> ScannerModel::dataIn(const Command& command) {
    std::lock_guard hold(m_mutex);
    switch (command.opcode) {
        case kOpInquiry:
            return firstBytes(encodeInquiry(*m_profile), command.dataLength);
        case kOpModeSense: {
            Capabilities caps = m_profile->caps;
            caps.measurementUnit = m_measurementUnit;
            caps.feederReady = caps.feederKind != 0 && m_feederPages > 0 ? 1 : 0;
            return firstBytes(encodeModeSense(caps, m_profile->olderGeneration),
                              command.dataLength);
        }
        case kOpRequestSense:
            return firstBytes(requestSenseData(command.opener), command.dataLength);
        case kOpGetScanSetup:
            return firstBytes(m_profile->scanSetup, command.dataLength);
        default:
            return {};
    }
}

std::vector<uint8_t> ScannerModel::requestSenseData(OpenerId opener) {
    Sense sense;
    if (auto it = m_sense.find(opener); it != m_sense.end()) {
        sense = it->second;
        m_sense.erase(it);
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
    std::lock_guard hold(m_mutex);
    switch (command.opcode) {
        case kOpModeSelect:
            if (size != command.dataLength) {
                m_pageError = kLengthError;
            } else if (size == kUnitPageLength) {
                takeUnitPage(data);
            } else {
                takeSourcePage(data);
            }
            break;
        case kOpButtonName:
            m_buttonName.assign(data, data + size);
            break;
        default:
            break;
    }
}

// Page 20h: the scan source. Byte 2 bit 6 selects the feeder; for the feeder, byte 21 bit 0
// asks for reverse feeding and byte 22 bit 7 for both sides.
void ScannerModel::takeSourcePage(const uint8_t* data) {
    if (data[0] != 0x20 || data[1] != 0x3F || (data[2] != 0x00 && data[2] != 0x40)) {
        m_pageError = kInvalidField;
        return;
    }
    const Capabilities& caps = m_profile->caps;
    const bool feeder = data[2] == 0x40;
    const bool reverse = feeder && (data[21] & 1) != 0;
    const bool duplex = feeder && (data[22] & 0x80) != 0;
    if ((feeder && caps.feederKind == 0) || (reverse && !caps.reverse) ||
        (duplex && !caps.duplex)) {
        m_pageError = kInvalidField;
        return;
    }
    m_feederSelected = feeder;
    m_reverse = reverse;
    m_duplex = duplex;
}

// Page 03h: the measurement unit in bytes 4-5.
void ScannerModel::takeUnitPage(const uint8_t* data) {
    const uint16_t unit = loadBe16(data + 4);
    if (data[0] != 0x03 || data[1] != 0x06 || unit == 0) {
        m_pageError = kInvalidField;
        return;
    }
    m_measurementUnit = unit;
}

void ScannerModel::closed(OpenerId opener) {
    std::lock_guard hold(m_mutex);
    if (m_reservedBy == opener)
        m_reservedBy.reset();
    m_sense.erase(opener);
}

DeviceSnapshot ScannerModel::snapshot() {
    std::lock_guard hold(m_mutex);
    DeviceSnapshot s;
    s.profile = m_profile;
    s.feederSelected = m_feederSelected;
    s.duplex = m_duplex;
    s.reverse = m_reverse;
    s.measurementUnit = m_measurementUnit;
    s.reserved = m_reservedBy.has_value();
    s.feederPages = m_feederPages;
    s.wakeups = m_wakeups;
    s.initializations = m_initializations;
    s.buttonName = m_buttonName;
    return s;
}

void ScannerModel::setFeederPages(uint32_t pages) {
    std::lock_guard hold(m_mutex);
    m_feederPages = m_profile->caps.feederKind != 0 ? pages : 0;
}

}  // namespace kvarn::sim
