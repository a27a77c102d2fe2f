#include "connection.h"

#include <cstring>

#include "debug.h"
#include "device_type.h"
#include "kvarn/client/status_text.h"
#include "status_map.h"

namespace kvarn::sane {

namespace {

constexpr const char* kProfilePrefix = "sim-";

}  // namespace

bool parseTarget(const std::string& name, const client::Simulator& simulator, Target& target) {
    target = Target{};
    target.name = name;
    if (name == "sim") {
        target.simulator = true;
        return true;
    }
    if (name.rfind(kProfilePrefix, 0) == 0) {
        const auto profile = simulator.findProfile(name.substr(std::strlen(kProfilePrefix)));
        if (!profile)
            return false;
        target.simulator = true;
        target.profile = profile->name;
        return true;
    }
    return !name.empty();
}

Connection::Connection(const client::Library& library, const client::Simulator& simulator,
                       client::RegistryCopy& registry)
    : m_library(library), m_session(library, &simulator, registry), m_button(library) {}

SANE_Status Connection::open(const Target& target) {
    m_target = target;
    client::Target session;
    session.device = target.simulator ? std::string() : target.name;
    session.profile = target.profile;
    std::string error;
    if (!m_session.connect(session, error)) {
        debug(1, "%s", error.c_str());
        return target.simulator ? SANE_STATUS_IO_ERROR : SANE_STATUS_INVAL;
    }
    if (!m_session.initialize(error)) {
        debug(1, "%s", error.c_str());
        const SANE_Status status = lastStatus();
        close();
        return status;
    }
    debug(3, "%s", m_session.description().c_str());
    m_identity.vendor = m_session.identity().vendor;
    m_identity.model = m_session.identity().model;
    m_identity.type = deviceType(m_session.capabilities());
    m_button.start();
    return SANE_STATUS_GOOD;
}

SANE_Status Connection::lastStatus() const {
    return saneStatus(m_session.param());
}

bool Connection::claim(const void* handle) {
    const void* expected = nullptr;
    return m_owner.compare_exchange_strong(expected, handle) || expected == handle;
}

void Connection::letGo(const void* handle) {
    const void* expected = handle;
    m_owner.compare_exchange_strong(expected, nullptr);
}

void Connection::close() {
    m_button.stop();
    m_session.close();
    m_owner = nullptr;
}

Connection::~Connection() {
    close();
}

}  // namespace kvarn::sane
