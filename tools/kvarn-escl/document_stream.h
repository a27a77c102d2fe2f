// One page sent as it is scanned: lines read from the service a chunk at a time, encoded, and
// handed to the HTTP server; the encoded bytes of one chunk are all that is held.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "escl_service.h"
#include "page_encoder.h"

namespace kvarn::escl {

class DocumentStream : public BodyStream {
  public:
    // Null with `error` when the encoder cannot start.
    static std::unique_ptr<DocumentStream> open(EsclService& service, std::string uuid,
                                                DocumentFormat format, const PageFormat& page,
                                                const PageGeometry& geometry, std::string& error);

    long read(char* buffer, size_t size) override;
    void finished(bool complete) override;

  private:
    DocumentStream(EsclService& service, std::string uuid, const PageGeometry& geometry);
    bool fill();

    EsclService& m_service;
    std::string m_uuid;
    PageGeometry m_geometry;
    std::unique_ptr<PageEncoder> m_encoder;
    std::string m_out;  // encoded bytes not yet sent, from m_offset
    size_t m_offset = 0;
    std::vector<uint8_t> m_lines;
    uint32_t m_linesLeft = 0;
    bool m_done = false;
};

}  // namespace kvarn::escl
