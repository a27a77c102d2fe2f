// The eSCL scan service: one scanner, one job at a time, pages streamed as they are read.
// Thread-safe: every HTTP connection thread calls it at once. Two locks: the device lock around
// every scanner call, then the state lock around the job table (always taken in that order), so
// a status poll never waits for the device while a job holds it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "escl_xml.h"
#include "http_server.h"
#include "job_table.h"
#include "scanner.h"

namespace kvarn::escl {

struct ServiceOptions {
    // A job that no client has asked anything of for this long is ended and the scanner freed.
    std::chrono::milliseconds jobIdleTimeout{60000};
    // How long NextDocument waits for a page before it answers 503 with Retry-After.
    unsigned pageWaitMs = 3000;
    unsigned retryAfterSeconds = 2;
    uint32_t linesPerRead = 0;            // 0: about 256 KiB of lines a read
    std::vector<DocumentFormat> formats;  // offered, the first the default; empty: PNG and JPEG
};

class EsclService {
  public:
    EsclService(std::unique_ptr<Scanner> scanner, ServiceOptions options = {});
    ~EsclService();
    EsclService(const EsclService&) = delete;
    EsclService& operator=(const EsclService&) = delete;

    // What the server offers (the scanner's abilities and the server's formats).
    const ScannerInfo& offer() const { return m_info; }
    HttpResponse capabilities();
    HttpResponse status();
    // POST ScanJobs; `base` ("http://HOST" from the request, may be empty) makes the Location
    // absolute.
    HttpResponse createJob(const std::string& body, const std::string& base);
    HttpResponse nextDocument(const std::string& uuid);
    HttpResponse imageInfo(const std::string& uuid);
    HttpResponse cancelJob(const std::string& uuid);

    // Ends the running job (the scanner is released) and refuses new ones.
    void shutdown();
    // Whether a job holds the scanner now.
    bool busy();

    // For the document stream of a page being sent.
    bool readChunk(const std::string& uuid, std::vector<uint8_t>& lines, uint32_t& count,
                   std::string& error);
    void pageSent(const std::string& uuid, bool complete);
    void pageFailed(const std::string& uuid, const std::string& reason);
    uint32_t linesPerRead(uint32_t rowBytes) const;

  private:
    void endJobLocked(Job& job, JobState state, const char* reason, const std::string& detail);
    void awaitCancelReply(const std::string& uuid);
    void cancelReplySent(const std::string& uuid);
    FeederState feederForStatus();
    void watchIdleJobs();
    HttpResponse retryLater(const char* what) const;

    std::unique_ptr<Scanner> m_scanner;
    ServiceOptions m_options;
    ScannerInfo m_info;
    std::string m_capabilities;
    std::mutex m_device;  // around every call of m_scanner
    std::mutex m_state;   // around m_jobs and the fields below
    JobTable m_jobs;
    bool m_stopping = false;
    FeederState m_feeder = FeederState::kNone;
    std::chrono::steady_clock::time_point m_feederAsked{};
    std::chrono::steady_clock::time_point m_lastActivity{};
    std::condition_variable m_wake;
    std::condition_variable m_cancelReplied;
    std::thread m_watchdog;
};

}  // namespace kvarn::escl
