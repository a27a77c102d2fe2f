// What the eSCL tests share: the server run as a child process on a free loopback port, a plain
// HTTP/1.1 client on sockets with time-outs, and PNG/JPEG decoding of what comes back.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kit/child_process.h"
#include "kit/test_env.h"

namespace kvarn::escl::test {

// Whether the server runs under KVARN_ESCL_WRAPPER (kvarn-escl.exe under Wine): it then reads the
// Windows registry, where ServerProcess imports the registry file of writeRegistry for the run,
// and stops on console events, not on the signals a test sends.
bool serverUnderWrapper();

// A registry file that plugs in the simulator's `profile` with `sheets` in the feeder, each
// READ taking `readDelayMs` longer.
std::string writeRegistry(const kvarn::test::TempDir& dir, const std::string& profile,
                          uint32_t sheets, uint32_t readDelayMs = 0);

// kvarn-escl --foreground --no-mdns --listen 127.0.0.1:0 [args], with the registry given;
// started() once the log names the port. Under the wrapper the registry file is imported into
// Wine's registry first (reg.exe import), and the project's key is deleted once the server ends.
class ServerProcess {
  public:
    ServerProcess(const kvarn::test::TempDir& dir, const std::string& registry,
                  std::vector<std::string> args = {},
                  std::vector<std::pair<std::string, std::string>> environment = {});
    ~ServerProcess();

    uint16_t port() const { return m_port; }
    bool started() const { return m_port != 0; }
    std::string base(const std::string& scheme = "http") const {
        return scheme + "://127.0.0.1:" + std::to_string(m_port) + "/eSCL";
    }
    std::string log() const { return m_child->err(); }
    pid_t pid() const { return m_child->pid(); }
    bool running();
    // SIGTERM (or `signal`) and the exit code; the server must end within 20 s.
    int stop(int signal = 15);

  private:
    int runRegistryTool(const std::vector<std::string>& args);
    void deleteProjectKey();

    std::unique_ptr<kvarn::test::ChildProcess> m_child;
    std::string m_wrapper;
    std::string m_stem;
    uint16_t m_port = 0;
    bool m_stopped = false;
};

struct HttpReply {
    int status = 0;                              // 0: no reply (connection failed or closed early)
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    bool complete = false;  // the body arrived whole
};

// A connected socket to 127.0.0.1:port with 20 s send and receive time-outs, or -1; with a
// receive buffer of `receiveBuffer` bytes when not 0.
int connectTo(uint16_t port, int receiveBuffer = 0);
// Sends `raw` and reads one reply (the server is asked to close after it).
HttpReply sendRaw(uint16_t port, const std::string& raw);
HttpReply request(uint16_t port, const std::string& method, const std::string& path,
                  const std::string& body = {});
// The text between <tag> and </tag> (first match), or empty.
std::string element(const std::string& xml, const std::string& tag);
// The job path "/eSCL/ScanJobs/<uuid>" of a 201 reply's Location.
std::string jobPath(const HttpReply& reply);
// A ScanSettings body.
std::string scanSettings(const std::string& source, const std::string& mode, int dpi,
                         const std::string& format = "image/png", bool duplex = false,
                         const std::string& region = {});
std::string region(int x, int y, int width, int height);

struct Image {
    uint32_t width = 0, height = 0, channels = 0;  // channels 1 gray, 3 colour
    uint32_t bitDepth = 8;
    std::vector<uint8_t> pixels;  // rows one after another, packed as the format has them
};
std::optional<Image> decodePng(const std::string& bytes);
std::optional<Image> decodeJpeg(const std::string& bytes);
std::string readFile(const std::string& path);

// The program's paths, from the build.
std::string esclPath();
std::string scanPath();

}  // namespace kvarn::escl::test
