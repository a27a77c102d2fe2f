#include "mdns.h"

#ifdef KVARN_ESCL_HAVE_AVAHI
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#endif

#include "log.h"

namespace kvarn::escl {

#ifdef KVARN_ESCL_HAVE_AVAHI

constexpr const char* kServiceType = "_uscan._tcp";

struct Announcer::State {
    Announcement announcement;
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;

    // On Avahi's thread (or in avahi_client_new, before the thread runs).
    static void onClient(AvahiClient* client, AvahiClientState state, void* data) {
        auto* self = static_cast<State*>(data);
        if (state == AVAHI_CLIENT_S_RUNNING)
            self->publish(client);
        else if (state == AVAHI_CLIENT_FAILURE)
            logLine(1, std::string("mDNS: ") + avahi_strerror(avahi_client_errno(client)));
    }

    void publish(AvahiClient* c) {
        if (group)
            return;
        group = avahi_entry_group_new(c, nullptr, nullptr);
        if (!group)
            return;
        AvahiStringList* txt = nullptr;
        for (const auto& [key, value] : announcement.txt)
            txt = avahi_string_list_add_pair(txt, key.c_str(), value.c_str());
        const int result = avahi_entry_group_add_service_strlst(
            group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
            announcement.name.c_str(), kServiceType, nullptr, nullptr, announcement.port, txt);
        avahi_string_list_free(txt);
        if (result < 0 || avahi_entry_group_commit(group) < 0)
            logLine(1, std::string("mDNS: cannot announce: ") + avahi_strerror(result));
        else
            logLine(1, "mDNS: announced \"" + announcement.name + "\" as " + kServiceType);
    }
};

Announcer::Announcer() = default;

Announcer::~Announcer() {
    stop();
}

bool Announcer::start(const Announcement& announcement, std::string& why) {
    stop();
    m_state = std::make_unique<State>();
    m_state->announcement = announcement;
    m_state->poll = avahi_threaded_poll_new();
    if (!m_state->poll) {
        why = "cannot start Avahi's event loop";
        m_state.reset();
        return false;
    }
    int error = 0;
    m_state->client =
        avahi_client_new(avahi_threaded_poll_get(m_state->poll), static_cast<AvahiClientFlags>(0),
                         &State::onClient, m_state.get(), &error);
    if (!m_state->client) {
        why = std::string("no Avahi daemon (") + avahi_strerror(error) + ")";
        avahi_threaded_poll_free(m_state->poll);
        m_state.reset();
        return false;
    }
    avahi_threaded_poll_start(m_state->poll);
    return true;
}

void Announcer::stop() {
    if (!m_state)
        return;
    avahi_threaded_poll_stop(m_state->poll);
    if (m_state->group)
        avahi_entry_group_free(m_state->group);
    avahi_client_free(m_state->client);
    avahi_threaded_poll_free(m_state->poll);
    m_state.reset();
}

#else

struct Announcer::State {};

Announcer::Announcer() = default;
Announcer::~Announcer() = default;

bool Announcer::start(const Announcement&, std::string& why) {
    why = "this build has no Avahi client library";
    return false;
}

void Announcer::stop() {}

#endif

}  // namespace kvarn::escl
