#include "scan/image_source.h"

#include <algorithm>
#include <cstring>

#include "diag/log.h"

namespace kvarn::scan {

namespace {
constexpr int kWindowsOs10 = 10;
}  // namespace

CImageSource::CImageSource() {
    const CKvarnLog& log = libraryLog();
    if (log.mirovel())
        m_blockSize = kShortBlockBytes;
    else if (CKvarnLog::osCode() == kWindowsOs10)
        m_blockSize = kBlockBytesOs10;
}

CImageSource::~CImageSource() = default;

HRESULT CImageSource::setParameters(CScanner* scanner, DWORD width, DWORD height, DWORD rowBytes,
                                    DWORD compression) {
    m_scanner = scanner;
    m_width = width;
    m_Height = height;
    m_rowBytes = rowBytes;
    if (compression != 0)
        m_blockSize = kShortBlockBytes;
    return S_OK;
}

HRESULT CImageSource::initialize() {
    uninitialize();
    m_deviceBytesLeft = m_Height * m_rowBytes;
    m_AlreadyReadHeight = 0;
    m_blockOffset = 0;
    m_blockFill = 0;
    m_endOfStream = false;
    return m_block.allocate(m_blockSize) ? S_OK : E_FAIL;
}

HRESULT CImageSource::uninitialize() {
    m_block.release();
    return S_OK;
}

HRESULT CImageSource::getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) {
    CKvarnLog& log = libraryLog();
    if (static_cast<LONG>(nLine) < 0 || !pImageBuffer || !lpdwResult || !m_scanner) {
        log.error("      ***** ERROR ***** CImageSource - getLinesData() : Invalid param.");
        if (m_scanner)
            m_scanner->setResultWords(STATUS_INVALIDPARAM);
        return E_FAIL;
    }
    const bool lineMode = nLine > 0;
    DWORD wanted = *lpdwResult;
    if (lineMode) {
        if (static_cast<uint64_t>(m_AlreadyReadHeight) + nLine > m_Height) {
            log.error(
                "      ***** ERROR ***** CImageSource - getLinesData() : Required line is "
                "too much. (m_AlreadyReadHeight + nLine > m_Height)");
            m_scanner->setResultWords(STATUS_INVALIDPARAM);
            return E_FAIL;
        }
        wanted = nLine * m_rowBytes;
    }
    DWORD obtained = 0;
    if (log.readDataPerLine())
        m_scanner->ReadDataFromFirm(pImageBuffer, wanted, &obtained);
    else
        obtained = ReadDataFixedBytes(wanted, pImageBuffer, lineMode);
    *lpdwResult = obtained;
    if (m_scanner->getStatus() != STATUS_GOOD)
        return E_FAIL;
    if (lineMode) {
        if (obtained != wanted) {
            sourceCheckCondition("CImageSource - GetLinesData() : Acquired data is not enough.");
            return E_FAIL;
        }
        m_AlreadyReadHeight += nLine;
    }
    log.line(3, "        CImageSource::getLinesData() - nLine = %d, ActualReadBytes = %d",
             static_cast<int>(nLine), static_cast<int>(obtained));
    if (obtained == 0) {
        sourceCheckCondition("CImageSource - GetLinesData() : Acquired data is 0.");
        return E_FAIL;
    }
    return S_OK;
}

bool CImageSource::refillBlock(bool lineMode) {
    CKvarnLog& log = libraryLog();
    DWORD received = 0;
    if (lineMode) {
        if (m_deviceBytesLeft == 0) {
            log.error(
                "      ***** ERROR ***** CImageSource - ReadDataFixedBytes() : Device has "
                "no more data.");
            m_scanner->setResultWords(STATUS_INVALIDPARAM);
            return false;
        }
        const DWORD n = std::min(m_blockSize, m_deviceBytesLeft);
        m_scanner->ReadDataFromFirm(m_block.data(), n, &received);
        if (m_scanner->getStatus() != STATUS_GOOD)
            return false;
        if (received < n) {
            sourceCheckCondition(
                "CImageSource - ReadDataFixedBytes() : Acquired data is not enough.");
            return false;
        }
        m_deviceBytesLeft -= received;
    } else {
        if (m_endOfStream) {
            log.line(1, "      CImageSource - ReadDataFixedBytes() : No more compressed data.");
            return false;
        }
        m_scanner->ReadDataFromFirm(m_block.data(), m_blockSize, &received);
        if (m_scanner->getStatus() != STATUS_GOOD)
            return false;
        if (received < m_blockSize)
            m_endOfStream = true;
    }
    m_blockFill = received;
    return true;
}

DWORD CImageSource::ReadDataFixedBytes(DWORD wanted, BYTE* out, bool lineMode) {
    if (!m_block)
        return 0;
    DWORD copied = 0;
    for (;;) {
        if (m_blockOffset == 0 && m_blockFill == 0 && !refillBlock(lineMode))
            return copied;
        const DWORD need = wanted - copied;
        if (m_blockFill >= need) {
            std::memcpy(out + copied, m_block.data() + m_blockOffset, need);
            m_blockOffset += need;
            m_blockFill -= need;
            if (m_blockOffset == m_blockSize || m_blockFill == 0) {
                m_blockOffset = 0;
                m_blockFill = 0;
            }
            return wanted;
        }
        std::memcpy(out + copied, m_block.data() + m_blockOffset, m_blockFill);
        copied += m_blockFill;
        m_blockOffset = 0;
        m_blockFill = 0;
    }
}

}  // namespace kvarn::scan
