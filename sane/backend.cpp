// The SANE entry points of libsane-kvarn, as SANE's dll backend looks them up
// (sane_kvarn_init ...). Device names here are the backend's own ("sim", "sim-flatbed",
// "/dev/..."); the dll backend shows them as "kvarn:sim" and so on.
#include <sane/sane.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config.h"
#include "connection.h"
#include "debug.h"
#include "kvarn/scanlib.h"
#include "kvarn/sim_model.h"
#include "registry_copy.h"
#include "scanner.h"

#define KVARN_SANE_EXPORT extern "C" __attribute__((visibility("default")))

namespace kvarn::sane {
namespace {

constexpr SANE_Int kBuild = KVARN_VERSION_PATCH;

struct DeviceEntry {
    std::string name;
    Identity identity;
};

struct Backend {
    std::mutex mutex;
    bool initialized = false;
    Config config;
    std::unique_ptr<RegistryCopy> registry;
    std::unique_ptr<Connection> connection;
    std::vector<std::unique_ptr<Scanner>> handles;
    std::map<std::string, Identity> identities;  // found once per init
    std::vector<DeviceEntry> entries;
    std::vector<SANE_Device> devices;
    std::vector<const SANE_Device*> deviceList;
};

Backend& backend() {
    static Backend b;
    return b;
}

std::vector<std::string> deviceNames(const Config& config) {
    std::vector<std::string> names;
    if (config.simulator) {
        names.emplace_back("sim");
        const uint32_t count = KvarnSim_GetProfileCount();
        for (uint32_t i = 0; i < count; ++i) {
            KvarnSimProfileInfo info{};
            if (KvarnSim_GetProfileInfo(i, &info))
                names.push_back(std::string("sim-") + info.name);
        }
    }
    for (const std::string& path : config.devices)
        names.push_back(path);
    return names;
}

// The INQUIRY names of a device, asked once; a device that does not answer gets plain names.
Identity identify(Backend& b, const std::string& name) {
    if (auto it = b.identities.find(name); it != b.identities.end())
        return it->second;
    Identity identity{"Kvarn", "device " + name, "scanner"};
    Target target;
    if (b.connection && b.connection->target().name == name) {
        identity = b.connection->identity();
    } else if (!b.connection && parseTarget(name, target)) {
        Connection probe;
        if (probe.open(target, *b.registry) == SANE_STATUS_GOOD)
            identity = probe.identity();
        else
            debug(1, "%s does not answer", name.c_str());
    } else {
        return identity;  // in use by another device: asked later
    }
    b.identities[name] = identity;
    return identity;
}

Scanner* scannerOf(SANE_Handle handle) {
    return static_cast<Scanner*>(handle);
}

void closeAll(Backend& b) {
    for (auto& handle : b.handles)
        handle->close();
    b.handles.clear();
    b.connection.reset();
}

}  // namespace
}  // namespace kvarn::sane

using namespace kvarn::sane;

KVARN_SANE_EXPORT SANE_Status sane_kvarn_init(SANE_Int* version_code,
                                              SANE_Auth_Callback /*authorize*/) {
    Backend& b = backend();
    std::lock_guard lock(b.mutex);
    debug(3, "init, Kvarn scan library " KVARN_VERSION);
    if (version_code)
        *version_code = SANE_VERSION_CODE(SANE_CURRENT_MAJOR, KVARN_VERSION_MINOR, kBuild);
    if (b.initialized)
        return SANE_STATUS_GOOD;
    b.config = readConfig();
    b.registry = std::make_unique<RegistryCopy>();
    b.initialized = true;
    return SANE_STATUS_GOOD;
}

KVARN_SANE_EXPORT void sane_kvarn_exit(void) {
    Backend& b = backend();
    std::lock_guard lock(b.mutex);
    debug(3, "exit");
    closeAll(b);
    b.registry.reset();
    b.identities.clear();
    b.deviceList.clear();
    b.devices.clear();
    b.entries.clear();
    b.initialized = false;
}

KVARN_SANE_EXPORT SANE_Status sane_kvarn_get_devices(const SANE_Device*** device_list,
                                                     SANE_Bool /*local_only*/) {
    Backend& b = backend();
    std::lock_guard lock(b.mutex);
    if (!device_list)
        return SANE_STATUS_INVAL;
    if (!b.initialized)
        return SANE_STATUS_INVAL;
    b.entries.clear();
    for (const std::string& name : deviceNames(b.config))
        b.entries.push_back({name, identify(b, name)});
    b.devices.clear();
    for (const DeviceEntry& e : b.entries)
        b.devices.push_back({e.name.c_str(), e.identity.vendor.c_str(), e.identity.model.c_str(),
                             e.identity.type.c_str()});
    b.deviceList.clear();
    for (const SANE_Device& d : b.devices)
        b.deviceList.push_back(&d);
    b.deviceList.push_back(nullptr);
    *device_list = b.deviceList.data();
    return SANE_STATUS_GOOD;
}

KVARN_SANE_EXPORT SANE_Status sane_kvarn_open(SANE_String_Const devicename, SANE_Handle* handle) {
    Backend& b = backend();
    std::lock_guard lock(b.mutex);
    if (!handle || !b.initialized)
        return SANE_STATUS_INVAL;
    *handle = nullptr;
    std::string name = devicename ? devicename : "";
    if (name.empty()) {
        const auto names = deviceNames(b.config);
        if (names.empty())
            return SANE_STATUS_INVAL;
        name = names.front();
    }
    Target target;
    if (!parseTarget(name, target)) {
        debug(1, "open: no device %s", name.c_str());
        return SANE_STATUS_INVAL;
    }
    // One library, one port: a second handle shares the open device, another device waits.
    if (b.connection && b.connection->target().name != name) {
        debug(1, "open %s: %s is open", name.c_str(), b.connection->target().name.c_str());
        return SANE_STATUS_DEVICE_BUSY;
    }
    if (!b.connection) {
        auto connection = std::make_unique<Connection>();
        const SANE_Status status = connection->open(target, *b.registry);
        if (status != SANE_STATUS_GOOD)
            return status;
        b.connection = std::move(connection);
    }
    b.handles.push_back(std::make_unique<Scanner>(*b.connection));
    *handle = b.handles.back().get();
    debug(3, "open %s", name.c_str());
    return SANE_STATUS_GOOD;
}

KVARN_SANE_EXPORT void sane_kvarn_close(SANE_Handle handle) {
    Backend& b = backend();
    std::lock_guard lock(b.mutex);
    for (auto it = b.handles.begin(); it != b.handles.end(); ++it) {
        if (it->get() == handle) {
            (*it)->close();
            b.handles.erase(it);
            break;
        }
    }
    if (b.handles.empty())
        b.connection.reset();
}

KVARN_SANE_EXPORT const SANE_Option_Descriptor* sane_kvarn_get_option_descriptor(SANE_Handle handle,
                                                                                 SANE_Int option) {
    return handle ? scannerOf(handle)->options().descriptor(option) : nullptr;
}

KVARN_SANE_EXPORT SANE_Status sane_kvarn_control_option(SANE_Handle handle, SANE_Int option,
                                                        SANE_Action action, void* value,
                                                        SANE_Int* info) {
    if (!handle)
        return SANE_STATUS_INVAL;
    return scannerOf(handle)->options().control(option, action, value, info);
}

KVARN_SANE_EXPORT SANE_Status sane_kvarn_get_parameters(SANE_Handle handle,
                                                        SANE_Parameters* params) {
    return handle ? scannerOf(handle)->parameters(params) : SANE_STATUS_INVAL;
}

KVARN_SANE_EXPORT SANE_Status sane_kvarn_start(SANE_Handle handle) {
    return handle ? scannerOf(handle)->start() : SANE_STATUS_INVAL;
}

KVARN_SANE_EXPORT SANE_Status sane_kvarn_read(SANE_Handle handle, SANE_Byte* data,
                                              SANE_Int max_length, SANE_Int* length) {
    return handle ? scannerOf(handle)->read(data, max_length, length) : SANE_STATUS_INVAL;
}

KVARN_SANE_EXPORT void sane_kvarn_cancel(SANE_Handle handle) {
    if (handle)
        scannerOf(handle)->cancel();
}

KVARN_SANE_EXPORT SANE_Status sane_kvarn_set_io_mode(SANE_Handle handle, SANE_Bool non_blocking) {
    return handle ? scannerOf(handle)->setIoMode(non_blocking) : SANE_STATUS_INVAL;
}

KVARN_SANE_EXPORT SANE_Status sane_kvarn_get_select_fd(SANE_Handle /*handle*/, SANE_Int* fd) {
    // Reads block in the library; there is no descriptor to wait on.
    if (fd)
        *fd = -1;
    return SANE_STATUS_UNSUPPORTED;
}

KVARN_SANE_EXPORT SANE_String_Const sane_kvarn_strstatus(SANE_Status status) {
    switch (status) {
        case SANE_STATUS_GOOD:
            return "Success";
        case SANE_STATUS_UNSUPPORTED:
            return "Operation not supported";
        case SANE_STATUS_CANCELLED:
            return "Operation was cancelled";
        case SANE_STATUS_DEVICE_BUSY:
            return "Device busy";
        case SANE_STATUS_INVAL:
            return "Invalid argument";
        case SANE_STATUS_EOF:
            return "End of file reached";
        case SANE_STATUS_JAMMED:
            return "Document feeder jammed";
        case SANE_STATUS_NO_DOCS:
            return "Document feeder out of documents";
        case SANE_STATUS_COVER_OPEN:
            return "Scanner cover is open";
        case SANE_STATUS_IO_ERROR:
            return "Error during device I/O";
        case SANE_STATUS_NO_MEM:
            return "Out of memory";
        case SANE_STATUS_ACCESS_DENIED:
            return "Access to resource has been denied";
        default:
            return "Unknown SANE status code";
    }
}
