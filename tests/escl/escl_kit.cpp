#include "escl_kit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <png.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

namespace kvarn::escl::test {

namespace {

constexpr auto kStartLimit = std::chrono::seconds(30);
constexpr int kSocketTimeoutSeconds = 20;

std::string lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool readAll(int socket, std::string& data) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = recv(socket, buffer, sizeof buffer, 0);
        if (n == 0)
            return true;
        if (n < 0)
            return false;
        data.append(buffer, static_cast<size_t>(n));
    }
}

// A chunked body: false when it ends before its last chunk.
bool dechunk(const std::string& raw, std::string& body) {
    size_t at = 0;
    for (;;) {
        const size_t end = raw.find("\r\n", at);
        if (end == std::string::npos)
            return false;
        const size_t size = std::stoul(raw.substr(at, end - at), nullptr, 16);
        at = end + 2;
        if (size == 0)
            return true;
        if (at + size > raw.size())
            return false;
        body.append(raw, at, size);
        at += size + 2;
    }
}

HttpReply parseReply(const std::string& data) {
    HttpReply reply;
    const size_t headEnd = data.find("\r\n\r\n");
    if (headEnd == std::string::npos || data.compare(0, 5, "HTTP/") != 0)
        return reply;
    std::istringstream head(data.substr(0, headEnd));
    std::string line;
    std::getline(head, line);
    reply.status = std::atoi(line.substr(9, 3).c_str());
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.erase(0, 1);
        reply.headers[lower(line.substr(0, colon))] = value;
    }
    const std::string raw = data.substr(headEnd + 4);
    if (lower(reply.headers["transfer-encoding"]) == "chunked") {
        reply.complete = dechunk(raw, reply.body);
    } else {
        reply.body = raw;
        const auto length = reply.headers.find("content-length");
        reply.complete =
            length == reply.headers.end() || std::to_string(raw.size()) == length->second;
    }
    return reply;
}

}  // namespace

bool serverUnderWrapper() {
    const char* wrapper = std::getenv("KVARN_ESCL_WRAPPER");
    return wrapper && *wrapper;
}

std::string writeRegistry(const kvarn::test::TempDir& dir, const std::string& profile,
                          uint32_t sheets, uint32_t readDelayMs) {
    const std::string path = dir.file("registry.reg");
    std::ofstream out(path);
    char pages[16];
    std::snprintf(pages, sizeof pages, "%08x", sheets);
    out << "Windows Registry Editor Version 5.00\r\n\r\n"
        << "[HKEY_LOCAL_MACHINE\\Software\\Tarsk\\ScannerDriver\\Kvar\\Stub]\r\n"
        << "\"SimProfile\"=\"" << profile << "\"\r\n"
        << "\"SimFeederPages\"=dword:" << pages << "\r\n";
    if (readDelayMs) {
        std::snprintf(pages, sizeof pages, "%08x", readDelayMs);
        out << "\"SimReadDelay\"=dword:" << pages << "\r\n";
    }
    return path;
}

ServerProcess::ServerProcess(const kvarn::test::TempDir& dir, const std::string& registry,
                             std::vector<std::string> args,
                             std::vector<std::pair<std::string, std::string>> environment) {
    std::vector<std::string> all = {"--foreground", "--no-mdns",   "--listen",
                                    "127.0.0.1:0",  "--log-level", "2"};
    all.insert(all.end(), args.begin(), args.end());
    environment.emplace_back("KVARN_REGISTRY", registry);
    static int serial = 0;
    const std::string stem = dir.file("server" + std::to_string(serial++));
    m_stem = stem;
    // KVARN_ESCL_SERVER names another server program (kvarn-escl.exe), KVARN_ESCL_WRAPPER what
    // runs it (wine): the same tests then talk to that build over loopback.
    std::string program = esclPath();
    const char* other = std::getenv("KVARN_ESCL_SERVER");
    const char* wrapper = std::getenv("KVARN_ESCL_WRAPPER");
    if (other && *other)
        program = other;
    if (wrapper && *wrapper) {
        all.insert(all.begin(), program);
        program = wrapper;
        m_wrapper = wrapper;
        // Wine's Z: drive is the host's root.
        EXPECT_EQ(runRegistryTool({"import", "Z:" + registry}), 0)
            << "reg.exe import: " << readFile(m_stem + ".reg.err");
    }
    m_child = std::make_unique<kvarn::test::ChildProcess>(
        program, all, stem + ".out", stem + ".err", kvarn::test::environmentWith(environment));
    const auto until = std::chrono::steady_clock::now() + kStartLimit * (wrapper ? 3 : 1);
    const std::string marker = "://127.0.0.1:";
    while (std::chrono::steady_clock::now() < until) {
        const std::string err = m_child->err();
        const size_t at = err.find(marker, err.find("listening on "));
        if (at != std::string::npos && err.find("/eSCL", at) != std::string::npos) {
            m_port = static_cast<uint16_t>(std::atoi(err.c_str() + at + marker.size()));
            return;
        }
        if (!running())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "kvarn-escl did not start: " << m_child->err();
}

ServerProcess::~ServerProcess() {
    if (!m_stopped)
        stop();
}

bool ServerProcess::running() {
    return !m_stopped && kill(m_child->pid(), 0) == 0 && m_child->pid() > 0;
}

int ServerProcess::stop(int signal) {
    m_stopped = true;
    m_child->signal(signal);
    const int code = m_child->wait(std::chrono::seconds(20));
    if (!m_wrapper.empty())
        deleteProjectKey();
    return code;
}

// reg.exe's delete has answered 1 right after a signalled server ended while Wine was still
// tidying that process away. What matters is that the key is gone: retried until a query no
// longer finds it.
void ServerProcess::deleteProjectKey() {
    const std::string key = "HKLM\\Software\\Tarsk";
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (runRegistryTool({"delete", key, "/f"}) == 0 || runRegistryTool({"query", key}) != 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ADD_FAILURE() << "reg.exe could not delete " << key << ": " << readFile(m_stem + ".reg.err");
}

// reg.exe's exit code: 0 done, 1 failed (a key that is missing among the reasons).
int ServerProcess::runRegistryTool(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"reg.exe"};
    all.insert(all.end(), args.begin(), args.end());
    kvarn::test::ChildProcess reg(m_wrapper, all, m_stem + ".reg.out", m_stem + ".reg.err");
    return reg.wait(std::chrono::seconds(60));
}

int connectTo(uint16_t port, int receiveBuffer) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        return -1;
    if (receiveBuffer > 0)
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    timeval timeout{kSocketTimeoutSeconds, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(s);
        return -1;
    }
    return s;
}

HttpReply sendRaw(uint16_t port, const std::string& raw) {
    const int s = connectTo(port);
    if (s < 0)
        return {};
    std::string data;
    if (send(s, raw.data(), raw.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(raw.size()))
        readAll(s, data);
    close(s);
    return parseReply(data);
}

HttpReply request(uint16_t port, const std::string& method, const std::string& path,
                  const std::string& body) {
    std::string raw = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\n";
    if (!body.empty() || method == "POST")
        raw += "Content-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    raw += "\r\n" + body;
    return sendRaw(port, raw);
}

std::string element(const std::string& xml, const std::string& tag) {
    const std::string open = "<" + tag + ">";
    const size_t start = xml.find(open);
    if (start == std::string::npos)
        return {};
    const size_t end = xml.find("</" + tag + ">", start);
    return end == std::string::npos ? std::string{}
                                    : xml.substr(start + open.size(), end - start - open.size());
}

std::string jobPath(const HttpReply& reply) {
    const auto location = reply.headers.find("location");
    if (location == reply.headers.end())
        return {};
    const size_t at = location->second.find("/eSCL/ScanJobs/");
    return at == std::string::npos ? std::string{} : location->second.substr(at);
}

std::string region(int x, int y, int width, int height) {
    return "<pwg:ScanRegions><pwg:ScanRegion>"
           "<pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches</pwg:ContentRegionUnits>"
           "<pwg:XOffset>" +
           std::to_string(x) + "</pwg:XOffset><pwg:YOffset>" + std::to_string(y) +
           "</pwg:YOffset><pwg:Width>" + std::to_string(width) + "</pwg:Width><pwg:Height>" +
           std::to_string(height) + "</pwg:Height></pwg:ScanRegion></pwg:ScanRegions>";
}

std::string scanSettings(const std::string& source, const std::string& mode, int dpi,
                         const std::string& format, bool duplex, const std::string& regionXml) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<scan:ScanSettings xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\" "
           "xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\">"
           "<pwg:Version>2.63</pwg:Version><scan:Intent>Document</scan:Intent>" +
           regionXml + "<pwg:InputSource>" + source + "</pwg:InputSource><scan:ColorMode>" + mode +
           "</scan:ColorMode><scan:XResolution>" + std::to_string(dpi) +
           "</scan:XResolution><scan:YResolution>" + std::to_string(dpi) +
           "</scan:YResolution><pwg:DocumentFormat>" + format + "</pwg:DocumentFormat>" +
           (duplex ? "<scan:Duplex>true</scan:Duplex>" : "") + "</scan:ScanSettings>";
}

std::optional<Image> decodePng(const std::string& bytes) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
        return std::nullopt;
    Image out;
    out.width = image.width;
    out.height = image.height;
    const bool colour = (image.format & PNG_FORMAT_FLAG_COLOR) != 0;
    image.format = colour ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
    out.channels = colour ? 3 : 1;
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return out;
}

namespace {

struct JpegErrors {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

void onJpegError(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1);
}

// No C++ object with a destructor lives in this frame: libjpeg may longjmp out of it.
bool decodeJpegInto(const std::string* bytes, Image* out) {
    jpeg_decompress_struct info{};
    JpegErrors errors{};
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = onJpegError;
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size());
    jpeg_read_header(&info, TRUE);
    jpeg_start_decompress(&info);
    out->width = info.output_width;
    out->height = info.output_height;
    out->channels = static_cast<uint32_t>(info.output_components);
    out->pixels.resize(size_t{out->width} * out->height * out->channels);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row =
            out->pixels.data() + size_t{info.output_scanline} * out->width * out->channels;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

}  // namespace

std::optional<Image> decodeJpeg(const std::string& bytes) {
    Image out;
    if (!decodeJpegInto(&bytes, &out))
        return std::nullopt;
    return out;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string esclPath() {
    return KVARN_ESCL_PATH;
}

std::string scanPath() {
    return KVARN_SCAN_PATH;
}

}  // namespace kvarn::escl::test
