// The seam between the simulator's transport and the scanner it models. The transport runs the
// phases of every command (and the injected faults); a command handler decides what the device
// answers. Models live in files of their own and register under a name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kvarn::sim {

// Who sent a command: the value of the handle it came through. A real device tells its
// openers apart the same way, which is what reservations rest on.
using OpenerId = uintptr_t;

// A command as its command phase announced it.
struct Command {
    uint8_t opcode = 0;
    uint8_t statusLength = 0;
    uint32_t dataLength = 0;
    OpenerId opener = 0;
};

// The two status bytes.
struct StatusReply {
    uint8_t status = 0;  // 00h good, 02h CHECK CONDITION, 08h/09h busy, 18h, 19h
    uint8_t flags = 0;   // bit 6: paper in the feeder; bits 4-7 are kept by the host
};

// What a model may ask of the device around it. Safe to call from the handler's methods.
class IDeviceHost {
  public:
    // Queues an interrupt event for the host's IOCTL_WAIT_ON_DEVICE_EVENT.
    virtual void queueEvent(const uint8_t* bytes, size_t size) = 0;

  protected:
    ~IDeviceHost() = default;
};

// A device model. Calls are serialised by the device's lock and must not block or call the
// control API.
class ICommandHandler {
  public:
    virtual ~ICommandHandler() = default;
    // Called once when the model is selected; `host` outlives the handler.
    virtual void attach(IDeviceHost& host) { (void)host; }
    // The command phase arrived: the status the device reports for it.
    virtual StatusReply onCommand(const Command& command) = 0;
    // Data in after good status: the bytes the device sends. A correct device sends
    // `dataLength`; fewer is a short transfer, more is cut to `dataLength`.
    virtual std::vector<uint8_t> onDataIn(const Command& command) = 0;
    // Data out after good status: the bytes the device received.
    virtual void onDataOut(const Command& command, const uint8_t* data, size_t size) = 0;
    // The opener's handle was closed; what it held on the device (a reservation) ends.
    virtual void onClose(OpenerId opener) { (void)opener; }
    // How long the data-in phase of `command` takes, in milliseconds: a slow device.
    virtual uint32_t dataDelayMs(const Command& command) {
        (void)command;
        return 0;
    }
};

using HandlerFactory = std::unique_ptr<ICommandHandler> (*)();

// Registers a model; meant for a static object in the model's file. False for a taken name.
bool registerModel(const char* name, HandlerFactory factory);
// A new handler of the named model, or null.
std::unique_ptr<ICommandHandler> createModel(const std::string& name);
// The model a reset selects: "scanner", which plugs in the profile the registry names, so a
// host that only switches the library to the simulator meets a scanner, not a zero device.
const char* defaultModelName();

}  // namespace kvarn::sim
