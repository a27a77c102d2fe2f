#include "escl_service.h"

#include <algorithm>

#include "document_stream.h"
#include "log.h"

namespace kvarn::escl {

namespace {

constexpr const char* kXml = "text/xml";
constexpr uint32_t kReadBytes = 256 * 1024;
constexpr auto kFeederCacheTime = std::chrono::seconds(1);
constexpr auto kWatchInterval = std::chrono::milliseconds(500);

HttpResponse xml(std::string body) {
    HttpResponse response;
    response.contentType = kXml;
    response.body = std::move(body);
    return response;
}

std::string shortId(const std::string& uuid) {
    return uuid.substr(0, 8);
}

// "feeder duplex, RGB24, 300x300 dpi, 0+2550 x 0+3300, image/png" for the log.
std::string describeJob(const CheckedSettings& c) {
    const JobSettings& j = c.job;
    static constexpr const char* kModes[] = {"BlackAndWhite1", "Grayscale8", "RGB24"};
    return std::string(j.source == InputSource::kPlaten ? "platen" : "feeder") +
           (j.duplex ? " duplex" : "") + ", " + kModes[static_cast<int>(j.mode)] + ", " +
           std::to_string(j.xResolution) + "x" + std::to_string(j.yResolution) + " dpi, " +
           std::to_string(j.left) + "+" + std::to_string(j.width) + " x " + std::to_string(j.top) +
           "+" + std::to_string(j.height) + ", " + mimeType(c.format);
}

// What the server offers: the scanner's abilities and the server's formats.
ScannerInfo offerOf(const Scanner& scanner, const ServiceOptions& options) {
    ScannerInfo info = scanner.info();
    if (!options.formats.empty())
        info.formats = options.formats;
    return info;
}

}  // namespace

EsclService::EsclService(std::unique_ptr<Scanner> scanner, ServiceOptions options)
    : m_scanner(std::move(scanner)),
      m_options(options),
      m_info(offerOf(*m_scanner, options)),
      m_capabilities(capabilitiesXml(m_info)) {
    m_watchdog = std::thread([this] { watchIdleJobs(); });
}

EsclService::~EsclService() {
    shutdown();
    if (m_watchdog.joinable())
        m_watchdog.join();
}

HttpResponse EsclService::capabilities() {
    return xml(m_capabilities);
}

HttpResponse EsclService::status() {
    const FeederState feeder = feederForStatus();
    const std::lock_guard<std::mutex> lock(m_state);
    StatusSnapshot snapshot;
    snapshot.processing = m_jobs.active() != nullptr;
    snapshot.feeder = feeder;
    snapshot.stopped = feeder == FeederState::kJam || feeder == FeederState::kDoorOpen;
    snapshot.jobs = &m_jobs;
    snapshot.now = std::chrono::steady_clock::now();
    return xml(statusXml(snapshot));
}

// The feeder as ScannerStatus shows it: asked of the device at most once a second and only
// while no job holds it; a status poll never waits for the device.
FeederState EsclService::feederForStatus() {
    if (!m_info.feeder.present)
        return FeederState::kNone;
    std::unique_lock<std::mutex> device(m_device, std::try_to_lock);
    std::lock_guard<std::mutex> lock(m_state);
    if (const Job* job = m_jobs.active())
        return job->settings.job.source == InputSource::kFeeder ? FeederState::kProcessing
                                                                : m_feeder;
    const auto now = std::chrono::steady_clock::now();
    if (device.owns_lock() &&
        (m_feeder == FeederState::kNone || now - m_feederAsked >= kFeederCacheTime)) {
        m_feeder = m_scanner->feederState();
        m_feederAsked = now;
    }
    return m_feeder;
}

HttpResponse EsclService::retryLater(const char* what) const {
    HttpResponse response = HttpResponse::text(503, std::string(what) + "\n");
    response.headers.emplace_back("Retry-After", std::to_string(m_options.retryAfterSeconds));
    return response;
}

HttpResponse EsclService::createJob(const std::string& body, const std::string& base) {
    ScanSettings settings;
    CheckedSettings checked;
    std::string error;
    if (!parseScanSettings(body, settings, error))
        return HttpResponse::text(400, error + "\n");
    if (!checkScanSettings(settings, m_info, checked, error))
        return HttpResponse::text(409, error + "\n");

    const std::lock_guard<std::mutex> device(m_device);
    {
        const std::lock_guard<std::mutex> lock(m_state);
        if (m_stopping)
            return retryLater("the server is stopping");
        if (m_jobs.active())
            return retryLater("the scanner is busy with another job");
    }
    const ScanResult started = m_scanner->startJob(checked.job);
    const std::lock_guard<std::mutex> lock(m_state);
    if (!started.ok()) {
        logLine(1, "job refused: " + started.reason);
        m_feederAsked = {};  // the next status asks the device afresh
        if (started.feeder != FeederState::kNone)
            m_feeder = started.feeder;
        if (started.kind == ScanResult::kBusy)
            return retryLater(started.reason.c_str());
        const unsigned status = started.kind == ScanResult::kFault ? 500 : 409;
        return HttpResponse::text(status, started.reason + "\n");
    }
    Job& job = m_jobs.add(checked);
    job.imagesToTransfer = 1;
    m_lastActivity = std::chrono::steady_clock::now();
    logLine(1, "job " + shortId(job.uuid) + " started: " + describeJob(checked));
    HttpResponse response = HttpResponse::text(201);
    const std::string path = "/eSCL/ScanJobs/" + job.uuid;
    response.headers.emplace_back("Location", base + path);
    return response;
}

HttpResponse EsclService::nextDocument(const std::string& uuid) {
    const std::lock_guard<std::mutex> device(m_device);
    CheckedSettings settings;
    {
        const std::lock_guard<std::mutex> lock(m_state);
        Job* job = m_jobs.find(uuid);
        if (!job || !job->active())
            return HttpResponse::text(404, "no more documents\n");
        if (job->sending)
            return retryLater("a page of this job is being sent");
        m_lastActivity = std::chrono::steady_clock::now();
        settings = job->settings;
    }
    PageGeometry geometry;
    const ScanResult started = m_scanner->startPage(geometry, m_options.pageWaitMs);
    const std::lock_guard<std::mutex> lock(m_state);
    Job* job = m_jobs.find(uuid);
    if (!job || !job->active())
        return HttpResponse::text(404, "no more documents\n");
    m_lastActivity = std::chrono::steady_clock::now();
    switch (started.kind) {
        case ScanResult::kDone:
            break;
        case ScanResult::kNotReady:
            job->pageStarted = true;
            return retryLater("the page is not ready yet");
        case ScanResult::kNoMorePages:
            m_feeder = FeederState::kEmpty;
            m_feederAsked = std::chrono::steady_clock::now();
            endJobLocked(*job, JobState::kCompleted, "JobCompletedSuccessfully", {});
            return HttpResponse::text(404, "no more documents\n");
        default:
            if (started.feeder != FeederState::kNone) {
                m_feeder = started.feeder;
                m_feederAsked = std::chrono::steady_clock::now();
            }
            endJobLocked(*job, JobState::kAborted, "AbortedBySystem", started.reason);
            return HttpResponse::text(500, started.reason + "\n");
    }
    const JobSettings& j = settings.job;
    const PageFormat page{j.mode, geometry.width, geometry.height, j.xResolution, j.yResolution};
    std::string error;
    auto stream = DocumentStream::open(*this, uuid, settings.format, page, geometry, error);
    if (!stream) {
        endJobLocked(*job, JobState::kAborted, "AbortedBySystem", error);
        return HttpResponse::text(500, error + "\n");
    }
    job->page = geometry;
    job->pageStarted = false;
    job->sending = true;
    HttpResponse response;
    response.contentType = mimeType(settings.format);
    response.stream = std::move(stream);
    return response;
}

HttpResponse EsclService::imageInfo(const std::string& uuid) {
    const std::lock_guard<std::mutex> lock(m_state);
    const Job* job = m_jobs.find(uuid);
    if (!job)
        return HttpResponse::text(404, "no such job\n");
    return xml(imageInfoXml(*job));
}

HttpResponse EsclService::cancelJob(const std::string& uuid) {
    const std::lock_guard<std::mutex> device(m_device);
    const std::lock_guard<std::mutex> lock(m_state);
    Job* job = m_jobs.find(uuid);
    if (!job || !job->active())
        return HttpResponse::text(404, "no such job running\n");
    endJobLocked(*job, JobState::kCanceled, "JobCanceledByUser", {});
    job->cancelReplyPending = true;
    HttpResponse response = HttpResponse::text(200);
    response.sent = [this, uuid] { cancelReplySent(uuid); };
    return response;
}

// The document a DELETE cancels ends only after the DELETE's reply is out: a client that reads
// both (sane-airscan) can wait for ever when the end of the document comes first. Bounded, for a
// client that never takes its reply.
void EsclService::awaitCancelReply(const std::string& uuid) {
    std::unique_lock<std::mutex> lock(m_state);
    m_cancelReplied.wait_for(lock, std::chrono::seconds(2), [&] {
        const Job* job = m_jobs.find(uuid);
        return !job || !job->cancelReplyPending;
    });
}

void EsclService::cancelReplySent(const std::string& uuid) {
    {
        const std::lock_guard<std::mutex> lock(m_state);
        if (Job* job = m_jobs.find(uuid))
            job->cancelReplyPending = false;
    }
    m_cancelReplied.notify_all();
}

bool EsclService::readChunk(const std::string& uuid, std::vector<uint8_t>& lines, uint32_t& count,
                            std::string& error) {
    awaitCancelReply(uuid);
    const std::lock_guard<std::mutex> device(m_device);
    {
        const std::lock_guard<std::mutex> lock(m_state);
        const Job* job = m_jobs.find(uuid);
        if (!job || !job->active() || !job->sending) {
            error = "the job has ended";
            return false;
        }
    }
    uint32_t got = 0;
    const ScanResult read = m_scanner->readLines(lines.data(), count, got);
    const std::lock_guard<std::mutex> lock(m_state);
    Job* job = m_jobs.find(uuid);
    if (!job || !job->active()) {
        error = "the job has ended";
        return false;
    }
    m_lastActivity = std::chrono::steady_clock::now();
    if (!read.ok() || got == 0 || got > count) {
        error = read.ok() ? "the library delivered no lines" : read.reason;
        if (read.feeder != FeederState::kNone)
            m_feeder = read.feeder;
        endJobLocked(*job, JobState::kAborted, "AbortedBySystem", error);
        return false;
    }
    count = got;
    return true;
}

void EsclService::pageSent(const std::string& uuid, bool complete) {
    const std::lock_guard<std::mutex> device(m_device);
    const std::lock_guard<std::mutex> lock(m_state);
    Job* job = m_jobs.find(uuid);
    if (!job || !job->active())
        return;
    job->sending = false;
    m_lastActivity = std::chrono::steady_clock::now();
    if (!complete) {
        endJobLocked(*job, JobState::kCanceled, "JobCanceledByUser",
                     "the client left in the middle of a page");
        return;
    }
    ++job->imagesCompleted;
    if (job->settings.job.source == InputSource::kPlaten) {
        job->imagesToTransfer = 0;
        endJobLocked(*job, JobState::kCompleted, "JobCompletedSuccessfully", {});
    }
}

void EsclService::pageFailed(const std::string& uuid, const std::string& reason) {
    const std::lock_guard<std::mutex> device(m_device);
    const std::lock_guard<std::mutex> lock(m_state);
    Job* job = m_jobs.find(uuid);
    if (job && job->active())
        endJobLocked(*job, JobState::kAborted, "AbortedBySystem", reason);
}

uint32_t EsclService::linesPerRead(uint32_t rowBytes) const {
    if (m_options.linesPerRead)
        return m_options.linesPerRead;
    return std::max<uint32_t>(1, kReadBytes / std::max<uint32_t>(rowBytes, 1));
}

// With both locks held.
void EsclService::endJobLocked(Job& job, JobState state, const char* reason,
                               const std::string& detail) {
    m_scanner->endJob();
    job.state = state;
    job.reason = reason;
    job.detail = detail;
    job.sending = false;
    job.imagesToTransfer = 0;
    m_feederAsked = {};
    logLine(1, "job " + shortId(job.uuid) + " " + jobStateName(state) +
                   (detail.empty() ? "" : ": " + detail));
}

void EsclService::shutdown() {
    {
        const std::lock_guard<std::mutex> device(m_device);
        const std::lock_guard<std::mutex> lock(m_state);
        m_stopping = true;
        if (Job* job = m_jobs.active())
            endJobLocked(*job, JobState::kCanceled, "JobCanceledByUser", "the server stopped");
    }
    m_wake.notify_all();
}

bool EsclService::busy() {
    const std::lock_guard<std::mutex> lock(m_state);
    return m_jobs.active() != nullptr;
}

// Ends a job whose client went away between pages, so that no one holds the scanner forever.
void EsclService::watchIdleJobs() {
    std::unique_lock<std::mutex> lock(m_state);
    while (!m_stopping) {
        m_wake.wait_for(lock, kWatchInterval);
        const Job* job = m_jobs.active();
        if (m_stopping || !job || job->sending ||
            std::chrono::steady_clock::now() - m_lastActivity < m_options.jobIdleTimeout)
            continue;
        const std::string uuid = job->uuid;
        lock.unlock();
        {
            const std::lock_guard<std::mutex> device(m_device);
            const std::lock_guard<std::mutex> state(m_state);
            Job* idle = m_jobs.find(uuid);
            if (idle && idle->active() && !idle->sending &&
                std::chrono::steady_clock::now() - m_lastActivity >= m_options.jobIdleTimeout)
                endJobLocked(*idle, JobState::kAborted, "AbortedBySystem",
                             "no client asked for the job's pages");
        }
        lock.lock();
    }
}

}  // namespace kvarn::escl
