// The server's jobs: the running one and the last few finished, for ScannerStatus. Not
// thread-safe: the service holds its lock around every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

#include "scan_settings.h"

namespace kvarn::escl {

enum class JobState { kProcessing, kCompleted, kCanceled, kAborted };

struct Job {
    std::string uuid;
    JobState state = JobState::kProcessing;
    std::string reason;  // pwg JobStateReason keyword
    std::string detail;  // the device's words for an aborted job
    std::chrono::steady_clock::time_point created;
    uint32_t imagesCompleted = 0;
    uint32_t imagesToTransfer = 0;
    CheckedSettings settings;
    PageGeometry page;  // the page being sent or last sent
    bool sending = false;
    bool pageStarted = false;         // started on the scanner, not yet sent
    bool cancelReplyPending = false;  // canceled by a DELETE whose reply is not out yet

    bool active() const { return state == JobState::kProcessing; }
};

class JobTable {
  public:
    static constexpr size_t kKept = 16;

    // A new job with a random, unguessable UUID; the oldest finished one goes when full.
    Job& add(CheckedSettings settings);
    // Null when there is no job of that UUID (any text may come from a URL).
    Job* find(const std::string& uuid);
    // The running job, or null.
    Job* active();
    // Newest first.
    const std::deque<Job>& jobs() const { return m_jobs; }

  private:
    std::deque<Job> m_jobs;
};

// A version 4 UUID from the system's random source, lower case with hyphens.
std::string randomUuid();

const char* jobStateName(JobState state);

}  // namespace kvarn::escl
