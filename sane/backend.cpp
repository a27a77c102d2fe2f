// The SANE entry points of libsane-kvarn, as SANE's dll backend looks them up
// (sane_kvarn_init ...). Device names here are the backend's own ("sim", "sim-flatbed",
// "/dev/..."); the dll backend shows them as "kvarn:sim" and so on.
#include <sane/sane.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "config.h"
#include "connection.h"
#include "debug.h"
#include "kvarn/client/linked.h"
#include "kvarn/client/registry_copy.h"
#include "kvarn/scanlib.h"
#include "scanner.h"

#define KVARN_SANE_EXPORT extern "C" __attribute__((visibility("default")))

namespace kvarn::sane {
namespace {

constexpr SANE_Int kBuild = KVARN_VERSION_PATCH;

struct DeviceEntry {
    std::string name;
    Identity identity;
};

// Everything between sane_init and sane_exit. Nothing of it is static: a front end's own exit
// handler may call sane_exit after the process's destructors have run.
struct Backend {
    Config config;
    std::unique_ptr<client::Library> library;
    std::unique_ptr<client::Simulator> simulator;
    std::unique_ptr<client::RegistryCopy> registry;
    std::unique_ptr<Connection> connection;
    std::vector<std::unique_ptr<Scanner>> handles;
    std::map<std::string, Identity> identities;  // found once per init
    std::vector<DeviceEntry> entries;
    std::vector<SANE_Device> devices;
    std::vector<const SANE_Device*> deviceList;
};

// The lock of every entry point but sane_cancel (which may come from a signal handler).
std::mutex g_mutex;
static_assert(std::is_trivially_destructible_v<std::mutex>, "no destructor at exit");
Backend* g_backend = nullptr;

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> deviceNames(const Backend& b) {
    std::vector<std::string> names;
    if (b.config.simulator) {
        names.emplace_back("sim");
        for (const KvarnSimProfileInfo& info : b.simulator->profiles())
            names.push_back(std::string("sim-") + info.name);
    }
    // A device path that is not there is not listed.
    for (const std::string& path : b.config.devices) {
        if (exists(path))
            names.push_back(path);
        else
            debug(3, "%s: no such device", path.c_str());
    }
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
    } else if (!b.connection && parseTarget(name, *b.simulator, target)) {
        Connection probe(*b.library, *b.simulator, *b.registry);
        if (probe.open(target) == SANE_STATUS_GOOD)
            identity = probe.identity();
        else
            debug(1, "%s does not answer", name.c_str());
    } else {
        return identity;  // in use by another device: asked later
    }
    b.identities[name] = identity;
    return identity;
}

// The handle's scanner if it is one of this backend's open handles, else null.
Scanner* scannerOf(SANE_Handle handle) {
    if (!g_backend || !handle)
        return nullptr;
    for (const auto& scanner : g_backend->handles) {
        if (scanner.get() == handle)
            return scanner.get();
    }
    return nullptr;
}

void closeAll(Backend& b) {
    for (auto& handle : b.handles)
        handle->close();
    b.handles.clear();
    b.connection.reset();
}

SANE_Status createBackend() {
    auto b = std::make_unique<Backend>();
    b->config = readConfig();
    b->library = client::Library::linked(client::linkedLibraryCalls());
    std::string error;
    b->simulator = client::Simulator::linked(client::linkedSimulatorCalls(), error);
    if (!b->simulator) {
        debug(1, "%s", error.c_str());
        return SANE_STATUS_IO_ERROR;
    }
    b->registry = std::make_unique<client::RegistryCopy>();
    g_backend = b.release();
    return SANE_STATUS_GOOD;
}

}  // namespace
}  // namespace kvarn::sane

using namespace kvarn::sane;

KVARN_SANE_EXPORT SANE_Status sane_kvarn_init(SANE_Int* versionCode,
                                              SANE_Auth_Callback /*authorize*/) {
    std::lock_guard lock(g_mutex);
    debug(3, "init, Kvarn scan library " KVARN_VERSION);
    if (versionCode)
        *versionCode = SANE_VERSION_CODE(SANE_CURRENT_MAJOR, KVARN_VERSION_MINOR, kBuild);
    if (g_backend)
        return SANE_STATUS_GOOD;
    return createBackend();
}

KVARN_SANE_EXPORT void sane_kvarn_exit(void) {
    std::lock_guard lock(g_mutex);
    debug(3, "exit");
    if (!g_backend)
        return;
    closeAll(*g_backend);
    delete g_backend;
    g_backend = nullptr;
}

KVARN_SANE_EXPORT SANE_Status sane_kvarn_get_devices(const SANE_Device*** deviceList,
                                                     SANE_Bool /*local_only*/) {
    std::lock_guard lock(g_mutex);
    if (!deviceList || !g_backend)
        return SANE_STATUS_INVAL;
    Backend& b = *g_backend;
    b.entries.clear();
    for (const std::string& name : deviceNames(b))
        b.entries.push_back({name, identify(b, name)});
    b.devices.clear();
    for (const DeviceEntry& e : b.entries)
        b.devices.push_back({e.name.c_str(), e.identity.vendor.c_str(), e.identity.model.c_str(),
                             e.identity.type.c_str()});
    b.deviceList.clear();
    for (const SANE_Device& d : b.devices)
        b.deviceList.push_back(&d);
    b.deviceList.push_back(nullptr);
    *deviceList = b.deviceList.data();
    return SANE_STATUS_GOOD;
}

KVARN_SANE_EXPORT SANE_Status sane_kvarn_open(SANE_String_Const devicename, SANE_Handle* handle) {
    std::lock_guard lock(g_mutex);
    if (!handle || !g_backend)
        return SANE_STATUS_INVAL;
    Backend& b = *g_backend;
    *handle = nullptr;
    std::string name = devicename ? devicename : "";
    if (name.empty()) {
        const auto names = deviceNames(b);
        if (names.empty())
            return SANE_STATUS_INVAL;
        name = names.front();
    }
    Target target;
    if (!parseTarget(name, *b.simulator, target)) {
        debug(1, "open: no device %s", name.c_str());
        return SANE_STATUS_INVAL;
    }
    // One library, one port: a second handle shares the open device, another device waits.
    if (b.connection && b.connection->target().name != name) {
        debug(1, "open %s: %s is open", name.c_str(), b.connection->target().name.c_str());
        return SANE_STATUS_DEVICE_BUSY;
    }
    if (!b.connection) {
        auto connection = std::make_unique<Connection>(*b.library, *b.simulator, *b.registry);
        const SANE_Status status = connection->open(target);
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
    std::lock_guard lock(g_mutex);
    if (!scannerOf(handle))
        return;
    Backend& b = *g_backend;
    const auto it = std::find_if(b.handles.begin(), b.handles.end(),
                                 [&](const auto& scanner) { return scanner.get() == handle; });
    (*it)->close();
    b.handles.erase(it);
    if (b.handles.empty())
        b.connection.reset();
}

KVARN_SANE_EXPORT const SANE_Option_Descriptor* sane_kvarn_get_option_descriptor(SANE_Handle handle,
                                                                                 SANE_Int option) {
    std::lock_guard lock(g_mutex);
    Scanner* scanner = scannerOf(handle);
    return scanner ? scanner->options().descriptor(option) : nullptr;
}

KVARN_SANE_EXPORT SANE_Status sane_kvarn_control_option(SANE_Handle handle, SANE_Int option,
                                                        SANE_Action action, void* value,
                                                        SANE_Int* info) {
    std::lock_guard lock(g_mutex);
    Scanner* scanner = scannerOf(handle);
    return scanner ? scanner->options().control(option, action, value, info) : SANE_STATUS_INVAL;
}

KVARN_SANE_EXPORT SANE_Status sane_kvarn_get_parameters(SANE_Handle handle,
                                                        SANE_Parameters* params) {
    std::lock_guard lock(g_mutex);
    Scanner* scanner = scannerOf(handle);
    return scanner ? scanner->parameters(params) : SANE_STATUS_INVAL;
}

KVARN_SANE_EXPORT SANE_Status sane_kvarn_start(SANE_Handle handle) {
    std::lock_guard lock(g_mutex);
    Scanner* scanner = scannerOf(handle);
    return scanner ? scanner->start() : SANE_STATUS_INVAL;
}

// Without the lock while it waits for data: other handles and threads carry on.
KVARN_SANE_EXPORT SANE_Status sane_kvarn_read(SANE_Handle handle, SANE_Byte* data,
                                              SANE_Int maxLength, SANE_Int* length) {
    Scanner* scanner = nullptr;
    {
        std::lock_guard lock(g_mutex);
        scanner = scannerOf(handle);
    }
    if (!scanner) {
        if (length)
            *length = 0;
        return SANE_STATUS_INVAL;
    }
    return scanner->read(data, maxLength, length);
}

// No lock: a front end calls it from its signal handler too.
KVARN_SANE_EXPORT void sane_kvarn_cancel(SANE_Handle handle) {
    if (handle)
        static_cast<Scanner*>(handle)->cancel();
}

KVARN_SANE_EXPORT SANE_Status sane_kvarn_set_io_mode(SANE_Handle handle, SANE_Bool nonBlocking) {
    std::lock_guard lock(g_mutex);
    Scanner* scanner = scannerOf(handle);
    return scanner ? scanner->setIoMode(nonBlocking) : SANE_STATUS_INVAL;
}

KVARN_SANE_EXPORT SANE_Status sane_kvarn_get_select_fd(SANE_Handle handle, SANE_Int* fd) {
    std::lock_guard lock(g_mutex);
    Scanner* scanner = scannerOf(handle);
    if (!scanner) {
        if (fd)
            *fd = -1;
        return SANE_STATUS_INVAL;
    }
    return scanner->selectFd(fd);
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
