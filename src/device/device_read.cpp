// READ of image data, its per-scan totals and the raw-data file.
#include "device/scanner.h"
#include "diag/log.h"
#include "protocol/commands.h"

namespace kvarn {

namespace {
constexpr const char kRawDataFile[] = "KvarnData.raw";
}  // namespace

// The count is handed back before the status is tested, so the caller gets it even when the READ
// fails.
void CScanner::ReadDataFromFirm(BYTE* buffer, DWORD dwBufferBytes, DWORD* lpReadBytes) {
    DWORD received = 0;
    CommandWithBusyRetry(protocol::kOpRead, CommandDirection::kDataIn, buffer, dwBufferBytes,
                         &received);
    *lpReadBytes = received;
    if (getStatus() != STATUS_GOOD)
        return;
    // A short block is accepted only if a STATUS CHECK then ends good; otherwise it is neither
    // saved nor added to the totals. Asking for 1000 bytes and getting 600 with good status adds
    // 1000 to one total and 600 to the other.
    if (received != dwBufferBytes) {
        CommandWithBusyRetry(protocol::kOpStatusCheck, CommandDirection::kNoData, nullptr, 0);
        if (getStatus() != STATUS_GOOD)
            return;
    }
    CKvarnLog& log = libraryLog();
    if (log.rawFlag() && !m_rawDataPath.empty())
        CKvarnLog::appendToFile(m_rawDataPath, buffer, received);
    m_requestedTotal += dwBufferBytes;
    m_readTotal += received;
    log.line(
        3, "      ReadDataFromFirm() : dwBufferBytes=%6d (Total=%6d), lpReadBytes=%6d (Total=%6d)",
        static_cast<int>(dwBufferBytes), static_cast<int>(m_requestedTotal),
        static_cast<int>(received), static_cast<int>(m_readTotal));
}

// Has to run before a scan's first read. The totals restart even when it returns false; only the
// raw-data file is given up.
bool CScanner::startReadCounters() {
    m_requestedTotal = 0;
    m_readTotal = 0;
    std::string path = libraryLog().logFolder() + kRawDataFile;
    // A length equal to the limit is refused too, as it leaves no room for the terminating null.
    if (path.size() >= kRawDataPathBuffer) {
        // Never cut into another path: no raw-data file for this scan.
        m_rawDataPath.clear();
        libraryLog().error("    ***** ERROR ***** Raw data file path is too long.");
        return false;
    }
    m_rawDataPath = std::move(path);
    return true;
}

void CScanner::deleteRawDataFile() {
    if (!m_rawDataPath.empty())
        plat::DeleteFileA(m_rawDataPath.c_str());
}

}  // namespace kvarn
