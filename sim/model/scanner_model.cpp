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
constexpr Sense kSequenceError = {kIllegalRequest, 0x2C, 0x00};
constexpr Sense kNoPaper = {0x03, 0x3A, 0x00};

constexpr uint32_t kGammaShort = 3 * 256;
constexpr uint32_t kGammaLong = 3 * 1024;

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

void CapabilityOverrides::applyTo(Capabilities& caps) const {
    caps.lineGap = lineGap.value_or(caps.lineGap);
    caps.boundaryType = boundaryType.value_or(caps.boundaryType);
    caps.boundary = boundary.value_or(caps.boundary);
    caps.gammaType = gammaType.value_or(caps.gammaType);
    caps.windowOption = windowOption.value_or(caps.windowOption);
}

void ScannerModel::plugIn(const Profile& profile, std::optional<uint32_t> feederPages,
                          const CapabilityOverrides& overrides) {
    std::lock_guard hold(m_mutex);
    m_profile = &profile;
    m_caps = profile.caps;
    overrides.applyTo(m_caps);
    m_reservedBy.reset();
    m_feederPages = profile.caps.feederKind != 0 ? feederPages.value_or(profile.feederPages) : 0;
    m_wakeups = 0;
    m_initializations = 0;
    m_buttonName.clear();
    m_sense.clear();
    m_pages = 0;
    m_pageNumber = 0;
    m_backSide = false;
    m_reference.reset();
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
    m_measurementUnit = m_caps.measurementUnit;
    m_pageError.reset();
    resetScan();
}

void ScannerModel::resetScan() {
    m_geometry.reset();
    m_gamma.clear();
    m_sentGamma.clear();
    m_stream.reset();
    m_backPending = false;
    m_reads = 0;
}

StatusReply ScannerModel::good() const {
    const bool paper = m_caps.feederKind != 0 && m_feederPages > 0;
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
        case kOpSetWindow:
        case kOpGetWindow:
        case kOpReadImageSize:
        case kOpSend:
        case kOpScan:
        case kOpRead:
            return scanCommand(command);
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

// Lengths are judged at once; a descriptor or gamma block is judged when it arrives and a
// refusal is reported by the STATUS CHECK that follows.
StatusReply ScannerModel::scanCommand(const Command& command) {
    const bool older = m_profile->olderGeneration;
    const OpenerId opener = command.opener;
    switch (command.opcode) {
        case kOpSetWindow:
            if (command.dataLength != kSetWindowLength)
                return checkCondition(opener, kLengthError);
            m_pageError.reset();
            return good();
        case kOpGetWindow:
            if (command.dataLength != (older ? kGetWindowShortLength : kGetWindowLength))
                return checkCondition(opener, kLengthError);
            return m_geometry ? good() : checkCondition(opener, kSequenceError);
        case kOpReadImageSize:
            if (command.dataLength != (older ? kReadImageSizeShortLength : kReadImageSizeLength))
                return checkCondition(opener, kLengthError);
            return m_geometry ? good() : checkCondition(opener, kSequenceError);
        case kOpSend:
            if (command.dataLength != kGammaShort && command.dataLength != kGammaLong)
                return checkCondition(opener, kLengthError);
            m_pageError.reset();
            return good();
        case kOpScan:
            return startScan(opener);
        default:  // READ
            return m_stream ? good() : checkCondition(opener, kSequenceError);
    }
}

// A page from the feeder takes a sheet from the tray; with duplex, the next SCAN is that sheet's
// back side. Every page gets the next page number.
StatusReply ScannerModel::startScan(OpenerId opener) {
    if (!m_geometry)
        return checkCondition(opener, kSequenceError);
    bool back = false;
    if (m_feederSelected) {
        if (m_backPending) {
            back = true;
            m_backPending = false;
        } else if (m_feederPages == 0) {
            return checkCondition(opener, kNoPaper);
        } else {
            --m_feederPages;
            m_backPending = m_duplex;
        }
    }
    ++m_pages;
    m_pageNumber = m_pages;
    m_backSide = back;
    m_reads = 0;
    const uint32_t repeat = m_scanSettings.repeatLines;
    // A sheet fed for reverse reading passes the sensor the other way round on its back side.
    const bool turned = m_backSide && m_reverse;
    m_stream = std::make_unique<DeviceStream>(
        PageRenderer(*m_geometry, makePage(), m_gamma, repeat, turned));
    m_reference.emplace(*m_geometry, makePage(), m_gamma, repeat, turned);
    return good();
}

std::shared_ptr<TestPage> ScannerModel::makePage() const {
    if (!m_backSide && !m_scanSettings.image.empty()) {
        if (auto image = openImagePage(m_scanSettings.image, m_scanSettings.imageDpi))
            return image;
    }
    return makeSyntheticPage(m_pageNumber, m_backSide);
}

// A new window ends the page being read.
void ScannerModel::takeWindow(const uint8_t* data, size_t size) {
    m_stream.reset();
    WindowRequest request = parseWindow(data, size);
    if (m_scanSettings.resolution != 0 && request.resolutionX != 0 && request.resolutionY != 0)
        request.resolutionX = request.resolutionY = m_scanSettings.resolution;
    m_geometry = acceptWindow(request, m_caps, m_feederSelected);
    if (!m_geometry)
        m_pageError = kInvalidField;
}

std::vector<uint8_t> ScannerModel::dataIn(const Command& command) {
    std::lock_guard hold(m_mutex);
    switch (command.opcode) {
        case kOpInquiry:
            return firstBytes(encodeInquiry(*m_profile), command.dataLength);
        case kOpModeSense: {
            Capabilities caps = m_caps;
            caps.measurementUnit = m_measurementUnit;
            caps.feederReady = caps.feederKind != 0 && m_feederPages > 0 ? 1 : 0;
            return firstBytes(encodeModeSense(caps, m_profile->olderGeneration),
                              command.dataLength);
        }
        case kOpRequestSense:
            return firstBytes(requestSenseData(command.opener), command.dataLength);
        case kOpGetScanSetup:
            return firstBytes(m_profile->scanSetup, command.dataLength);
        case kOpGetWindow:
            return m_geometry ? encodeGetWindow(*m_geometry, command.dataLength)
                              : std::vector<uint8_t>{};
        case kOpReadImageSize:
            return m_geometry ? encodeImageSize(*m_geometry, command.dataLength)
                              : std::vector<uint8_t>{};
        case kOpRead: {
            if (!m_stream)
                return {};
            std::vector<uint8_t> data = m_stream->read(command.dataLength);
            if (!data.empty())
                ++m_reads;
            return data;
        }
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
        case kOpSetWindow:
            if (size != command.dataLength)
                m_pageError = kLengthError;
            else
                takeWindow(data, size);
            break;
        case kOpSend:
            // The device applies the tables itself unless the library does (gamma type 255).
            if (size != command.dataLength) {
                m_pageError = kLengthError;
            } else if (m_caps.gammaType != 0xFF) {
                m_gamma.assign(data, data + size);
            } else {
                m_gamma.clear();
            }
            m_sentGamma.assign(data, data + size);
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
    const Capabilities& caps = m_caps;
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
    m_feederPages = m_caps.feederKind != 0 ? pages : 0;
}

}  // namespace kvarn::sim

namespace kvarn::sim {

void ScannerModel::useScanSettings(const ScanSettings& settings) {
    std::lock_guard hold(m_mutex);
    m_scanSettings = settings;
}

uint32_t ScannerModel::readDelayMs() {
    std::lock_guard hold(m_mutex);
    return m_scanSettings.readDelayMs;
}

ScanSnapshot ScannerModel::scanSnapshot() {
    std::lock_guard hold(m_mutex);
    ScanSnapshot s;
    s.geometry = m_geometry;
    s.scanning = m_stream && !m_stream->finished();
    s.pageNumber = m_pageNumber;
    s.backSide = m_backSide;
    s.pages = m_pages;
    s.reads = m_reads;
    s.bytesSent = m_stream ? m_stream->bytesSent() : 0;
    s.gamma = m_sentGamma;
    return s;
}

uint32_t ScannerModel::pageLine(uint32_t y, uint8_t* buffer, uint32_t size) {
    std::lock_guard hold(m_mutex);
    if (!m_reference || y >= m_reference->geometry().height)
        return 0;
    const uint32_t rowBytes = m_reference->geometry().rowBytes;
    if (buffer && size >= rowBytes)
        m_reference->renderLine(y, buffer);
    return rowBytes;
}

}  // namespace kvarn::sim
