// The server's XML replies, built with pugixml: ScannerCapabilities, ScannerStatus and
// ScanImageInfo.
#pragma once

#include <chrono>
#include <string>

#include "job_table.h"
#include "scan_settings.h"
#include "scanner.h"

namespace kvarn::escl {

struct StatusSnapshot {
    bool processing = false;  // a job holds the scanner
    bool stopped = false;     // the scanner needs a person (a jam, an open cover)
    FeederState feeder = FeederState::kNone;
    const JobTable* jobs = nullptr;
    std::chrono::steady_clock::time_point now;
};

std::string capabilitiesXml(const ScannerInfo& info);
std::string statusXml(const StatusSnapshot& status);
std::string imageInfoXml(const Job& job);

}  // namespace kvarn::escl
