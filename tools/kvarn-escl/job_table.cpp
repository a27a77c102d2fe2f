#include "job_table.h"

#include <array>
#include <cstdio>
#include <random>

namespace kvarn::escl {

std::string randomUuid() {
    static thread_local std::random_device source;  // the system's random source
    std::array<uint8_t, 16> bytes{};
    for (size_t i = 0; i < bytes.size(); i += 4) {
        const uint32_t word = source();
        for (size_t k = 0; k < 4; ++k)
            bytes[i + k] = static_cast<uint8_t>(word >> (8 * k));
    }
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                  bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

const char* jobStateName(JobState state) {
    switch (state) {
        case JobState::kProcessing:
            return "Processing";
        case JobState::kCompleted:
            return "Completed";
        case JobState::kCanceled:
            return "Canceled";
        case JobState::kAborted:
            return "Aborted";
    }
    return "Aborted";
}

Job& JobTable::add(CheckedSettings settings) {
    while (m_jobs.size() >= kKept && !m_jobs.back().active())
        m_jobs.pop_back();
    Job job;
    job.uuid = randomUuid();
    job.created = std::chrono::steady_clock::now();
    job.settings = settings;
    job.reason = "JobScanning";
    m_jobs.push_front(std::move(job));
    return m_jobs.front();
}

Job* JobTable::find(const std::string& uuid) {
    for (Job& job : m_jobs) {
        if (job.uuid == uuid)
            return &job;
    }
    return nullptr;
}

Job* JobTable::active() {
    for (Job& job : m_jobs) {
        if (job.active())
            return &job;
    }
    return nullptr;
}

}  // namespace kvarn::escl
