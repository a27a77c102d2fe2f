#include "model_scanner.h"

#include <algorithm>

namespace kvarn::escl {

ModelScanner::ModelScanner(uint32_t sheets, uint32_t maxSide)
    : m_sheets(sheets), m_maxSide(maxSide) {
    m_info.make = "KVARN";
    m_info.model = "Model";
    m_info.serial = "000000000001";
    m_info.uuid = "00000000-0000-5000-8000-000000000001";
    m_info.platen = {true, 8, 2550, 8, 3510};
    m_info.feeder = {true, 8, 2550, 8, 4200};
    m_info.duplex = true;
    m_info.modes = {ColourMode::kBlackAndWhite1, ColourMode::kGrayscale8, ColourMode::kRgb24};
    m_info.minResolution = 100;
    m_info.maxResolution = 600;
    m_info.resolutions = {100, 150, 200, 300, 600};
}

FeederState ModelScanner::feederState() {
    return m_held     ? FeederState::kProcessing
           : m_sheets ? FeederState::kLoaded
                      : FeederState::kEmpty;
}

ScanResult ModelScanner::startJob(const JobSettings& settings) {
    if (m_held)
        return ScanResult::failed(ScanResult::kBusy, "held");
    if (settings.source == InputSource::kFeeder && m_sheets == 0)
        return ScanResult::failed(ScanResult::kNoMorePages, "the feeder is empty",
                                  FeederState::kEmpty);
    m_job = settings;
    m_pages = 0;
    m_held = true;
    return ScanResult::done();
}

ScanResult ModelScanner::startPage(PageGeometry& geometry, unsigned) {
    if (!m_held)
        return ScanResult::failed(ScanResult::kFault, "no job");
    const bool feeder = m_job.source == InputSource::kFeeder;
    if (!feeder && m_pages > 0)
        return ScanResult::failed(ScanResult::kNoMorePages, "delivered");
    const bool newSheet = !m_job.duplex || m_pages % 2 == 0;
    if (feeder && newSheet) {
        if (m_sheets == 0)
            return ScanResult::failed(ScanResult::kNoMorePages, "empty", FeederState::kEmpty);
        --m_sheets;
    }
    ++m_pages;
    m_page.width = std::clamp<uint32_t>(m_job.width * m_job.xResolution / 300, 1, m_maxSide);
    m_page.height = std::clamp<uint32_t>(m_job.height * m_job.yResolution / 300, 1, m_maxSide);
    m_page.rowBytes = m_job.mode == ColourMode::kBlackAndWhite1 ? (m_page.width + 7) / 8
                      : m_job.mode == ColourMode::kGrayscale8   ? m_page.width
                                                                : 3 * m_page.width;
    m_line = 0;
    geometry = m_page;
    return ScanResult::done();
}

ScanResult ModelScanner::readLines(uint8_t* buffer, uint32_t maxLines, uint32_t& lines) {
    lines = std::min(maxLines, m_page.height - m_line);
    for (uint32_t y = 0; y < lines; ++y, ++m_line) {
        for (uint32_t x = 0; x < m_page.rowBytes; ++x)
            buffer[size_t{y} * m_page.rowBytes + x] =
                static_cast<uint8_t>(x * 7 + m_line * 3 + m_pages);
    }
    return ScanResult::done();
}

void ModelScanner::endJob() {
    m_held = false;
}

}  // namespace kvarn::escl
