/*
 * Teardown delegates to the acquisition and the chain the session owns.
 */
#include "scan/scan_session.h"

namespace kvarn::scan {

void ScanSession::stopAcquisition() {
    m_acquisition.stop();
}

void ScanSession::releaseScanResources() {
    m_chain.release();
}

}  // namespace kvarn::scan
