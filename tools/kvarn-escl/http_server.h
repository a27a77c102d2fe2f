// The HTTP side of the server on GNU libmicrohttpd: one thread a connection under a cap,
// time-outs for silent clients, capped request line, headers and body, and the client check of
// --allow before anything of a request is read. Handlers see whole requests; a response body
// may be a stream produced while it is sent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net_address.h"

struct MHD_Daemon;

namespace kvarn::escl {

struct HttpRequest {
    std::string scheme = "http";  // "https" on a TLS server
    std::string method;
    std::string path;  // the URL's path, without the query
    std::string host;  // the Host header, only if it looks like a host name and port
    std::string body;
    std::string client;  // the client's address, for the log
};

// A response body made while it is sent. Called on the connection's thread only.
class BodyStream {
  public:
    virtual ~BodyStream() = default;
    // The next bytes into `buffer`: how many (at least 1), 0 at the end of the body, -1 when it
    // cannot go on (the connection is then closed).
    virtual long read(char* buffer, size_t size) = 0;
    // Once, when the server is done with the body: whether all of it was sent.
    virtual void finished(bool complete) = 0;
};

struct HttpResponse {
    unsigned status = 200;
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::unique_ptr<BodyStream> stream;  // when set, the body (sent chunked)
    // When set, called once the reply has been handed to the connection (or the connection
    // ended first), on the connection's thread.
    std::function<void()> sent;

    static HttpResponse text(unsigned status, std::string body = {});
};

struct HttpLimits {
    size_t maxBody = 64 * 1024;
    // Request line and headers of one request together (larger: 414 or 431, by the library).
    size_t maxHead = 32 * 1024;
    unsigned maxConnections = 64;
    unsigned maxConnectionsPerClient = 56;
    unsigned idleTimeoutSeconds = 15;  // a connection that moves nothing this long is closed
    // The kernel's send buffer of a connection: what a client that stops reading can pin, and
    // how far a page runs ahead of what the client has taken.
    int sendBuffer = 256 * 1024;
};

// A certificate and its private key, PEM, for HTTPS (GnuTLS, through libmicrohttpd).
struct TlsFiles {
    std::string certificate, key;  // the files' contents; both empty: plain HTTP
    bool enabled() const { return !certificate.empty(); }
};

// Called on the connection threads, several at once: must be thread-safe and must not throw.
using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpServer {
  public:
    HttpServer(HttpHandler handler, AllowList allow, HttpLimits limits, TlsFiles tls = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    bool start(const ListenAddress& address, std::string& error);
    // The port listened on (the system's choice for port 0).
    uint16_t port() const { return m_port; }
    // Closes every connection and waits for their threads; a stream being sent is ended.
    void stop();

    // For the library's callbacks.
    struct Callbacks;

  private:
    HttpHandler m_handler;
    AllowList m_allow;
    HttpLimits m_limits;
    TlsFiles m_tls;
    MHD_Daemon* m_daemon = nullptr;
    uint16_t m_port = 0;
};

}  // namespace kvarn::escl
