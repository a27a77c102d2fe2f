#include "kit_scanner.h"

#include <algorithm>
#include <cstdio>

#include "kvarn/client/linked.h"
#include "sim_faults.h"

namespace kvarn::escl {

namespace {

constexpr int32_t kUnitsPerEscl = client::kUnitsPerInch / 300;  // 1/1200 inch in 1/300
constexpr uint32_t kMinSide = 8;                                // 1/300 inch
constexpr uint32_t kStandardResolutions[] = {75, 100, 150, 200, 300, 400, 600, 1200, 2400};

// 64-bit FNV-1a, for names that stay the same for the same device.
uint64_t fnv1a(const std::string& text, uint64_t seed) {
    uint64_t hash = seed;
    for (char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

std::string stableUuid(const std::string& identity) {
    const uint64_t a = fnv1a(identity, 0xcbf29ce484222325ull);
    const uint64_t b = fnv1a(identity, 0x84222325cbf29ce4ull);
    char text[37];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xffff),
                  static_cast<unsigned>(0x5000 | (a & 0x0fff)),
                  static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3fff)),
                  static_cast<unsigned long long>(b & 0xffffffffffffull));
    return text;
}

InputCaps inputCaps(bool present, const client::Area& area) {
    InputCaps caps;
    caps.present = present;
    if (!present)
        return caps;
    caps.minWidth = caps.minHeight = kMinSide;
    caps.maxWidth = static_cast<uint32_t>(area.width / kUnitsPerEscl);
    caps.maxHeight = static_cast<uint32_t>(area.height / kUnitsPerEscl);
    return caps;
}

client::Mode kitMode(ColourMode mode) {
    switch (mode) {
        case ColourMode::kBlackAndWhite1:
            return client::Mode::kLineart;
        case ColourMode::kGrayscale8:
            return client::Mode::kGray;
        case ColourMode::kRgb24:
            return client::Mode::kColor;
    }
    return client::Mode::kColor;
}

// What the sense of a failed command says of the feeder.
FeederState feederFromSense(const SCANLIBParam& p) {
    if (p.status != STATUS_CHECKCONDITION)
        return FeederState::kNone;
    if (client::isNoPaper(p))
        return FeederState::kEmpty;
    if ((p.senseCode == 0x80 && p.senseQualifier == 1) ||
        (p.senseCode == 0x3B && p.senseQualifier == 5))
        return FeederState::kJam;
    if ((p.senseCode == 0x80 && p.senseQualifier == 2) ||
        (p.senseCode == 0x3A && p.senseQualifier == 2))
        return FeederState::kDoorOpen;
    return FeederState::kNone;
}

}  // namespace

std::unique_ptr<KitScanner> KitScanner::open(const std::string& device, const std::string& profile,
                                             std::string& error) {
    std::unique_ptr<KitScanner> scanner(new KitScanner);
    scanner->m_device = device;
    scanner->m_library = client::Library::linked(client::linkedLibraryCalls());
    scanner->m_simulator = client::Simulator::linked(client::linkedSimulatorCalls(), error);
    if (!scanner->m_simulator && device.empty())
        return nullptr;
    scanner->m_session = std::make_unique<client::Session>(
        *scanner->m_library, scanner->m_simulator.get(), scanner->m_registry);
    client::Target target;
    target.device = device;
    target.profile = profile;
    target.prepareSimulator = [](const client::Simulator& sim, std::string& e) {
        return applySimFaults(sim.control(), e);
    };
    if (!scanner->m_session->open(target, error))
        return nullptr;
    scanner->describe();
    return scanner;
}

KitScanner::~KitScanner() {
    endJob();
    m_reader.reset();
    if (m_session)
        m_session->close();
}

void KitScanner::describe() {
    const client::Capabilities& caps = m_session->capabilities();
    const client::Identity& id = m_session->identity();
    m_info.make = id.vendor;
    m_info.model = id.model;
    m_info.revision = id.revision;
    const std::string identity = id.vendor + "/" + id.model + "/" + id.revision + "/" + m_device;
    m_info.uuid = stableUuid(identity);
    m_info.serial = m_info.uuid.substr(m_info.uuid.size() - 12);
    m_info.platen = inputCaps(caps.flatbed, caps.platen);
    m_info.feeder = inputCaps(caps.feeder, caps.sheet);
    m_info.duplex = caps.feeder && caps.duplex;
    m_info.modes = {ColourMode::kBlackAndWhite1, ColourMode::kGrayscale8, ColourMode::kRgb24};
    m_info.minResolution = static_cast<uint32_t>(caps.lowestDpi());
    m_info.maxResolution = static_cast<uint32_t>(caps.highestDpi());
    m_info.resolutions.push_back(m_info.minResolution);
    for (uint32_t r : kStandardResolutions) {
        if (r > m_info.minResolution && r < m_info.maxResolution)
            m_info.resolutions.push_back(r);
    }
    if (m_info.maxResolution > m_info.minResolution)
        m_info.resolutions.push_back(m_info.maxResolution);
}

FeederState KitScanner::feederState() {
    if (!m_info.feeder.present || m_inJob)
        return m_inJob ? FeederState::kProcessing : FeederState::kNone;
    bool paper = false;
    std::string error;
    if (m_session->feederHasPaper(paper, error))
        return paper ? FeederState::kLoaded : FeederState::kEmpty;
    const FeederState state = feederFromSense(m_session->param());
    return state == FeederState::kNone ? FeederState::kLoaded : state;
}

ScanResult KitScanner::fault(const std::string& error) const {
    const SCANLIBParam& p = m_session->param();
    const FeederState feeder = feederFromSense(p);
    if (feeder == FeederState::kEmpty)
        return ScanResult::failed(ScanResult::kNoMorePages, error, feeder);
    if (p.status == STATUS_BUSY || p.status == STATUS_BUSY_STILOOP ||
        p.status == STATUS_RESERVATIONCONFLICT)
        return ScanResult::failed(ScanResult::kBusy, error);
    return ScanResult::failed(ScanResult::kFault, error, feeder);
}

ScanResult KitScanner::startJob(const JobSettings& job) {
    endJob();
    client::ScanSettings s;
    s.mode = kitMode(job.mode);
    s.source = job.source == InputSource::kPlaten ? client::Source::kFlatbed
               : job.duplex                       ? client::Source::kDuplex
                                                  : client::Source::kFeeder;
    s.dpiX = static_cast<int>(job.xResolution);
    s.dpiY = static_cast<int>(job.yResolution);
    s.area = {static_cast<int32_t>(job.left) * kUnitsPerEscl,
              static_cast<int32_t>(job.top) * kUnitsPerEscl,
              static_cast<int32_t>(job.width) * kUnitsPerEscl,
              static_cast<int32_t>(job.height) * kUnitsPerEscl};
    std::string error;
    const client::Capabilities& caps = m_session->capabilities();
    if (!client::fitArea(caps, s, error) || !client::checkSettings(caps, s, error))
        return ScanResult::failed(ScanResult::kRefused, error);
    // The feeder is asked first: a failed selection is followed by a release, whose result
    // would hide the selection's sense.
    if (s.source != client::Source::kFlatbed) {
        bool paper = false;
        if (!m_session->feederHasPaper(paper, error))
            return fault(error);
        if (!paper)
            return ScanResult::failed(ScanResult::kNoMorePages, "the feeder is empty",
                                      FeederState::kEmpty);
    }
    if (!m_session->reserve(s.source, error))
        return fault(error);
    m_settings = s;
    m_inJob = true;
    m_pages = 0;
    return ScanResult::done();
}

// Whether the next page comes from a sheet not yet fed: a duplex sheet's back follows its front.
bool KitScanner::newSheet() const {
    return m_settings.source != client::Source::kDuplex || m_pages % 2 == 0;
}

ScanResult KitScanner::startPage(PageGeometry& geometry, unsigned) {
    if (!m_inJob)
        return ScanResult::failed(ScanResult::kFault, "no job");
    if (m_settings.source == client::Source::kFlatbed && m_pages > 0)
        return ScanResult::failed(ScanResult::kNoMorePages, "the page was delivered");
    std::string error;
    if (m_settings.source != client::Source::kFlatbed && m_pages > 0 && newSheet()) {
        bool paper = false;
        if (!m_session->feederHasPaper(paper, error))
            return fault(error);
        if (!paper)
            return ScanResult::failed(ScanResult::kNoMorePages, "the feeder is empty",
                                      FeederState::kEmpty);
    }
    client::fillRequest(m_session->param(), m_settings, m_session->workFolder());
    m_reader = std::make_unique<client::PageReader>(*m_library, m_session->param());
    if (!m_reader->start(error)) {
        m_reader.reset();
        return fault(error);
    }
    ++m_pages;
    geometry = {m_reader->width(), m_reader->lines(), m_reader->rowBytes()};
    return ScanResult::done();
}

ScanResult KitScanner::readLines(uint8_t* buffer, uint32_t maxLines, uint32_t& lines) {
    lines = 0;
    if (!m_reader)
        return ScanResult::failed(ScanResult::kFault, "no page");
    std::string error;
    const size_t capacity = size_t{maxLines} * m_reader->rowBytes();
    if (!m_reader->read(buffer, capacity, maxLines, lines, error))
        return fault(error);
    return ScanResult::done();
}

void KitScanner::endJob() {
    if (!m_inJob)
        return;
    // A page left part way: the scanner is reset, so the next job starts on a device that
    // sends nothing of the old page.
    if (m_reader && !m_reader->done()) {
        std::string ignored;
        m_session->run(kScannerResetSCANLIB, "reset", ignored);
    }
    m_reader.reset();
    m_session->release();
    m_inJob = false;
}

}  // namespace kvarn::escl
