// A scanner without a device, for the tests and the fuzz target: the simulator's duplex
// scanner's sizes, a feeder of a given number of sheets and a page of a fixed pattern, cut to
// at most `maxSide` pixels a side so that any request stays small.
#pragma once

#include "scanner.h"

namespace kvarn::escl {

class ModelScanner : public Scanner {
  public:
    explicit ModelScanner(uint32_t sheets = 3, uint32_t maxSide = 64);

    const ScannerInfo& info() const override { return m_info; }
    FeederState feederState() override;
    ScanResult startJob(const JobSettings& settings) override;
    ScanResult startPage(PageGeometry& geometry, unsigned waitMs) override;
    ScanResult readLines(uint8_t* buffer, uint32_t maxLines, uint32_t& lines) override;
    void endJob() override;

    bool held() const { return m_held; }

  private:
    ScannerInfo m_info;
    uint32_t m_sheets;
    uint32_t m_maxSide;
    JobSettings m_job;
    PageGeometry m_page;
    uint32_t m_line = 0;
    uint32_t m_pages = 0;
    bool m_held = false;
};

}  // namespace kvarn::escl
