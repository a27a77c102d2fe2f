#include "read_size_test.h"

#include <algorithm>
#include <cinttypes>
#include <vector>

#include "interrupt.h"
#include "kvarn/client/page_reader.h"
#include "kvarn/client/status_text.h"
#include "scan.h"

namespace kvarn::scan_tool {

namespace {

struct ReadSize {
    const char* name;
    uint32_t rows;   // whole rows a read asks for; 0: the whole page
    uint32_t extra;  // bytes beyond them
};

constexpr ReadSize kSizes[] = {{"1 row", 1, 0},     {"1 row + 1 byte", 1, 1}, {"2 rows", 2, 0},
                               {"3 rows", 3, 0},    {"7 rows", 7, 0},         {"64 rows", 64, 0},
                               {"whole page", 0, 0}};

// FNV-1a, 64 bits: enough to tell pages apart.
class Digest {
  public:
    void add(const uint8_t* bytes, size_t count) {
        for (size_t i = 0; i < count; ++i)
            m_value = (m_value ^ bytes[i]) * 0x100000001b3ull;
    }
    uint64_t value() const { return m_value; }

  private:
    uint64_t m_value = 0xcbf29ce484222325ull;
};

struct PageRead {
    uint64_t digest = 0;
    uint64_t bytes = 0;
    uint32_t reads = 0;
};

class ReadSizeRun {
  public:
    ReadSizeRun(Connection& connection, const ScanOptions& options)
        : m_connection(connection),
          m_session(connection.session()),
          m_settings(scanSettings(options)) {}

    // Starts one page and waits until it can be read. The simulator numbers its pages, so
    // it is plugged in afresh first: every page is then its first, the same document.
    bool startPage(std::string& error) {
        if (m_session.replugSimulator()) {
            m_session.release();
            if (!m_session.reserve(m_settings.source, error))
                return false;
        }
        client::fillRequest(m_session.param(), m_settings, m_session.workFolder());
        client::PageReader reader(m_connection.library(), m_session.param(), readerOptions());
        return reader.start(error);
    }

    // Reads the started page `transferSize` bytes at a time, never more lines than remain.
    bool readPage(uint32_t transferSize, PageRead& result, std::string& error) {
        SCANLIBParam& p = m_session.param();
        const uint32_t rowBytes = p.fRowbytes;
        const uint32_t rowsPerRead = transferSize / rowBytes;
        std::vector<uint8_t> buffer(transferSize);
        Digest digest;
        while (p.fActualTransferCount < p.fTotalLines) {
            if (stopRequested()) {
                error = "the test was stopped";
                return false;
            }
            const uint32_t before = p.fActualTransferCount;
            const uint32_t rows = std::min(rowsPerRead, p.fTotalLines - before);
            p.fDataBuffer = buffer.data();
            p.fTransferSize = rows == rowsPerRead ? transferSize : rows * rowBytes;
            if (!m_session.run(kReadDataSCANLIB, "reading the page", error))
                return false;
            if (p.fActualTransferCount - before != rows) {
                error = "reading the page failed: the library delivered " +
                        std::to_string(p.fActualTransferCount - before) + " lines, not " +
                        std::to_string(rows);
                return false;
            }
            digest.add(buffer.data(), size_t{rows} * rowBytes);
            result.bytes += uint64_t{rows} * rowBytes;
            ++result.reads;
        }
        result.digest = digest.value();
        return true;
    }

  private:
    Connection& m_connection;
    client::Session& m_session;
    const client::ScanSettings m_settings;  // the request points at its gamma table
};

uint32_t transferSize(const ReadSize& size, const SCANLIBParam& p) {
    const uint32_t rows = size.rows == 0 ? p.fTotalLines : size.rows;
    return rows * p.fRowbytes + size.extra;
}

// A read below one row asks the library for no line: it must refuse it with 242.
bool belowOneRowIsRefused(client::Session& session, std::FILE* out) {
    SCANLIBParam& p = session.param();
    const uint32_t size = p.fRowbytes - 1;
    std::vector<uint8_t> buffer(std::max<uint32_t>(size, 1));
    p.fDataBuffer = buffer.data();
    p.fTransferSize = size;
    std::string ignored;
    session.run(kReadDataSCANLIB, "reading the page", ignored);
    const bool refused = p.status == STATUS_INVALIDPARAM && p.fActualTransferCount == 0;
    std::fprintf(out, "  %-16s %9u bytes  %s\n", "below one row", size,
                 refused ? "refused with STATUS_INVALIDPARAM (242), as it must be"
                         : ("not refused as it must be: " + client::describeResult(p)).c_str());
    return refused;
}

}  // namespace

ReadSizeVerdict runReadSizeTest(const Target& target, ScanOptions options, std::FILE* out,
                                std::string& error) {
    if (options.source == Source::kDuplex) {
        error = "--test reads one side again and again: give --source flatbed or feeder";
        return ReadSizeVerdict::kRefused;
    }
    if (!completeOptions(options, error))
        return ReadSizeVerdict::kRefused;
    Connection connection;
    if (!connection.open(target, error))
        return ReadSizeVerdict::kFailed;
    client::Session& session = connection.session();
    if (!fitToScanner(session.modeSense(), options, error))
        return ReadSizeVerdict::kRefused;

    const InterruptScope interrupts;
    if (!session.reserve(kitSource(options.source), error))
        return ReadSizeVerdict::kFailed;
    // Source selection runs again before each page on a simulator that was plugged in afresh.
    ReadSizeRun run(connection, options);
    bool agree = true;
    uint64_t first = 0;
    for (const ReadSize& size : kSizes) {
        PageRead page;
        if (!run.startPage(error))
            return ReadSizeVerdict::kFailed;
        const SCANLIBParam& p = session.param();
        if (&size == kSizes) {
            std::fprintf(out, "Reading one %u x %u page (%u lines of %u bytes) of %s:\n", p.fWidth,
                         p.fTotalLines, p.fTotalLines, p.fRowbytes, session.description().c_str());
        }
        const uint32_t bytes = transferSize(size, p);
        if (!run.readPage(bytes, page, error))
            return ReadSizeVerdict::kFailed;
        if (&size == kSizes)
            first = page.digest;
        const bool same = page.digest == first;
        agree = agree && same;
        std::fprintf(out,
                     "  %-16s %9u bytes  %6u %-5s  %" PRIu64 " bytes  digest %016" PRIx64 "  %s\n",
                     size.name, bytes, page.reads, page.reads == 1 ? "read" : "reads", page.bytes,
                     page.digest, same ? "same" : "DIFFERENT");
    }
    if (!run.startPage(error))
        return ReadSizeVerdict::kFailed;
    const bool refused = belowOneRowIsRefused(session, out);
    if (agree && refused)
        std::fprintf(out, "Verdict: passed: every read size gave the same bytes.\n");
    else
        std::fprintf(out, "Verdict: FAILED: %s.\n",
                     !agree ? "the read sizes gave different bytes"
                            : "a read below one row was not refused");
    return agree && refused ? ReadSizeVerdict::kAgree : ReadSizeVerdict::kDisagree;
}

}  // namespace kvarn::scan_tool
