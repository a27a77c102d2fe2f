#include "http_server.h"

#include <microhttpd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "log.h"

namespace kvarn::escl {

namespace {

constexpr size_t kStreamBlock = 64 * 1024;
constexpr size_t kMaxHostLength = 255;

// What one request has gathered between the library's calls.
struct RequestState {
    std::string body;
    bool tooLarge = false;
    std::function<void()> sent;  // the reply's own, run when the request is done
};

// A stream with what the library needs to tell a finished body from a broken one.
struct StreamState {
    std::unique_ptr<BodyStream> stream;
    bool ended = false;
};

bool plausibleHost(const char* host) {
    if (!host)
        return false;
    const size_t length = std::strlen(host);
    if (length == 0 || length > kMaxHostLength)
        return false;
    for (size_t i = 0; i < length; ++i) {
        const char c = host[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':' || c == '[' ||
                        c == ']' || c == '%';
        if (!ok)
            return false;
    }
    return true;
}

ssize_t readStream(void* cls, uint64_t, char* buffer, size_t size) {
    auto* state = static_cast<StreamState*>(cls);
    const long n = state->stream->read(buffer, size);
    if (n > 0)
        return n;
    if (n == 0) {
        state->ended = true;
        return MHD_CONTENT_READER_END_OF_STREAM;
    }
    return MHD_CONTENT_READER_END_WITH_ERROR;
}

void freeStream(void* cls) {
    auto* state = static_cast<StreamState*>(cls);
    state->stream->finished(state->ended);
    delete state;
}

MHD_Response* makeResponse(HttpResponse& response) {
    if (response.stream) {
        auto* state = new StreamState{std::move(response.stream)};
        MHD_Response* made = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamBlock,
                                                               readStream, state, freeStream);
        if (!made)
            freeStream(state);
        return made;
    }
    return MHD_create_response_from_buffer(response.body.size(), response.body.data(),
                                           MHD_RESPMEM_MUST_COPY);
}

MHD_Result queue(MHD_Connection* connection, HttpResponse response) {
    MHD_Response* made = makeResponse(response);
    if (!made)
        return MHD_NO;
    if (!response.contentType.empty())
        MHD_add_response_header(made, MHD_HTTP_HEADER_CONTENT_TYPE, response.contentType.c_str());
    for (const auto& [name, value] : response.headers)
        MHD_add_response_header(made, name.c_str(), value.c_str());
    const MHD_Result queued = MHD_queue_response(connection, response.status, made);
    MHD_destroy_response(made);
    return queued;
}

const sockaddr* clientOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    return info ? info->client_addr : nullptr;
}

void logFromLibrary(void*, const char* format, va_list arguments) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, arguments);
    std::string line = text;
    while (!line.empty() && line.back() == '\n')
        line.pop_back();
    logLine(3, "http: " + line);
}

}  // namespace

HttpResponse HttpResponse::text(unsigned status, std::string body) {
    HttpResponse response;
    response.status = status;
    response.body = std::move(body);
    if (!response.body.empty())
        response.contentType = "text/plain; charset=utf-8";
    return response;
}

struct HttpServer::Callbacks {
    static MHD_Result access(void* cls, MHD_Connection* connection, const char* url,
                             const char* method, const char*, const char* upload,
                             size_t* uploadSize, void** context) {
        auto* server = static_cast<HttpServer*>(cls);
        auto* state = static_cast<RequestState*>(*context);
        if (!state)
            return begin(*server, connection, url, method, context);
        if (*uploadSize > 0) {
            if (state->body.size() + *uploadSize > server->m_limits.maxBody)
                state->tooLarge = true;
            else
                state->body.append(upload, *uploadSize);
            *uploadSize = 0;
            return MHD_YES;
        }
        if (state->tooLarge)
            return queue(connection, HttpResponse::text(413, "request body too large\n"));
        return answer(*server, connection, url, method, *state);
    }

    // The first call of a request: headers read, body not yet.
    static MHD_Result begin(HttpServer& server, MHD_Connection* connection, const char* url,
                            const char* method, void** context) {
        const sockaddr* client = clientOf(connection);
        if (!server.m_allow.allows(client)) {
            logLine(0, "refused " + addressText(client) + ": " + method + " " + url +
                           " (not in --allow)");
            return queue(connection, HttpResponse::text(403, "forbidden\n"));
        }
        const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                         MHD_HTTP_HEADER_CONTENT_LENGTH);
        if (length && std::strtoull(length, nullptr, 10) > server.m_limits.maxBody)
            return queue(connection, HttpResponse::text(413, "request body too large\n"));
        *context = new RequestState;
        return MHD_YES;
    }

    static MHD_Result answer(HttpServer& server, MHD_Connection* connection, const char* url,
                             const char* method, RequestState& state) {
        HttpRequest request;
        request.scheme = server.m_tls.enabled() ? "https" : "http";
        request.method = method;
        request.path = url;
        request.body = std::move(state.body);
        request.client = addressText(clientOf(connection));
        const char* host =
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
        if (plausibleHost(host))
            request.host = host;
        HttpResponse response;
        try {
            response = server.m_handler(request);
        } catch (const std::exception& e) {
            logLine(0, std::string("internal error: ") + e.what());
            response = HttpResponse::text(500, "internal error\n");
        }
        logLine(2, request.client + " " + request.method + " " + request.path + " -> " +
                       std::to_string(response.status));
        state.sent = std::move(response.sent);
        return queue(connection, std::move(response));
    }

    static void connected(void* cls, MHD_Connection* connection, void**,
                          MHD_ConnectionNotificationCode code) {
        if (code != MHD_CONNECTION_NOTIFY_STARTED)
            return;
        const auto* server = static_cast<HttpServer*>(cls);
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (info)
            setsockopt(info->connect_fd, SOL_SOCKET, SO_SNDBUF,
                       reinterpret_cast<const char*>(&server->m_limits.sendBuffer),
                       sizeof server->m_limits.sendBuffer);
    }

    static void completed(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
        auto* state = static_cast<RequestState*>(*context);
        if (state && state->sent)
            state->sent();
        delete state;
        *context = nullptr;
    }
};

HttpServer::HttpServer(HttpHandler handler, AllowList allow, HttpLimits limits, TlsFiles tls)
    : m_handler(std::move(handler)),
      m_allow(std::move(allow)),
      m_limits(limits),
      m_tls(std::move(tls)) {}

HttpServer::~HttpServer() {
    stop();
}

bool HttpServer::start(const ListenAddress& address, std::string& error) {
#ifdef _WIN32
    constexpr unsigned kWait = MHD_USE_AUTO;  // the library's choice for Winsock
#else
    constexpr unsigned kWait = MHD_USE_POLL;
#endif
    unsigned flags =
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | kWait | MHD_USE_ERROR_LOG;
    if (address.ipv6)
        flags |= MHD_USE_IPv6;
    MHD_OptionItem tls[] = {{MHD_OPTION_HTTPS_MEM_KEY, 0, m_tls.key.data()},
                            {MHD_OPTION_HTTPS_MEM_CERT, 0, m_tls.certificate.data()},
                            {MHD_OPTION_END, 0, nullptr}};
    if (m_tls.enabled())
        flags |= MHD_USE_TLS;
    else
        tls[0] = tls[2];
    m_daemon = MHD_start_daemon(
        flags, address.port, nullptr, nullptr, &Callbacks::access, this, MHD_OPTION_SOCK_ADDR,
        reinterpret_cast<const sockaddr*>(&address.address), MHD_OPTION_CONNECTION_LIMIT,
        m_limits.maxConnections, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        m_limits.maxConnectionsPerClient, MHD_OPTION_CONNECTION_TIMEOUT,
        m_limits.idleTimeoutSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT, m_limits.maxHead,
        MHD_OPTION_NOTIFY_COMPLETED, &Callbacks::completed, this, MHD_OPTION_NOTIFY_CONNECTION,
        &Callbacks::connected, this, MHD_OPTION_EXTERNAL_LOGGER, &logFromLibrary, nullptr,
        MHD_OPTION_ARRAY, tls, MHD_OPTION_END);
    if (!m_daemon) {
        error = "cannot listen on " + address.host + ":" + std::to_string(address.port) +
                (m_tls.enabled() ? " (address in use, or a certificate or key GnuTLS refused?)"
                                 : " (address in use, or not an address of this machine?)");
        return false;
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(m_daemon, MHD_DAEMON_INFO_BIND_PORT);
    m_port = info ? info->port : address.port;
    return true;
}

void HttpServer::stop() {
    if (m_daemon) {
        MHD_stop_daemon(m_daemon);
        m_daemon = nullptr;
    }
}

}  // namespace kvarn::escl
