// The _uscan._tcp announcement over mDNS through the Avahi daemon, when this build has Avahi's
// client library. Without a running daemon the server goes on unannounced (one log line).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kvarn::escl {

struct Announcement {
    std::string name;
    uint16_t port = 0;
    std::vector<std::pair<std::string, std::string>> txt;
};

class Announcer {
  public:
    Announcer();
    ~Announcer();  // withdraws the announcement
    Announcer(const Announcer&) = delete;
    Announcer& operator=(const Announcer&) = delete;

    // False with `why` when nothing is announced (no Avahi in this build, no daemon).
    bool start(const Announcement& announcement, std::string& why);
    void stop();

    struct State;

  private:
    std::unique_ptr<State> m_state;
};

}  // namespace kvarn::escl
