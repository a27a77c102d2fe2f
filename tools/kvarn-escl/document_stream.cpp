#include "document_stream.h"

#include <algorithm>
#include <cstring>

namespace kvarn::escl {

std::unique_ptr<DocumentStream> DocumentStream::open(EsclService& service, std::string uuid,
                                                     DocumentFormat format, const PageFormat& page,
                                                     const PageGeometry& geometry,
                                                     std::string& error) {
    std::unique_ptr<DocumentStream> stream(new DocumentStream(service, std::move(uuid), geometry));
    stream->m_encoder = makeEncoder(format, page, stream->m_out, error);
    if (!stream->m_encoder)
        return nullptr;
    return stream;
}

DocumentStream::DocumentStream(EsclService& service, std::string uuid, const PageGeometry& geometry)
    : m_service(service),
      m_uuid(std::move(uuid)),
      m_geometry(geometry),
      m_linesLeft(geometry.height) {
    m_lines.resize(size_t{service.linesPerRead(geometry.rowBytes)} * geometry.rowBytes);
}

long DocumentStream::read(char* buffer, size_t size) {
    while (m_offset == m_out.size()) {
        m_out.clear();
        m_offset = 0;
        if (m_done)
            return 0;
        if (!fill())
            return -1;
    }
    const size_t n = std::min(size, m_out.size() - m_offset);
    std::memcpy(buffer, m_out.data() + m_offset, n);
    m_offset += n;
    return static_cast<long>(n);
}

bool DocumentStream::fill() {
    if (m_linesLeft == 0) {
        if (!m_encoder->finish()) {
            m_service.pageFailed(m_uuid, "encoding the page failed: " + m_encoder->message());
            return false;
        }
        m_done = true;
        return true;
    }
    const uint32_t rowBytes = m_geometry.rowBytes;
    uint32_t count =
        std::min<uint32_t>(m_linesLeft, static_cast<uint32_t>(m_lines.size() / rowBytes));
    std::string error;
    if (!m_service.readChunk(m_uuid, m_lines, count, error))
        return false;
    m_linesLeft -= count;
    if (!m_encoder->writeRows(m_lines.data(), count, rowBytes)) {
        m_service.pageFailed(m_uuid, "encoding the page failed: " + m_encoder->message());
        return false;
    }
    return true;
}

void DocumentStream::finished(bool complete) {
    m_service.pageSent(m_uuid, complete && m_done);
}

}  // namespace kvarn::escl
