/*
 * Loads the simulator DLL for a test and wraps its control interface, with builders for the faults
 * a test can inject. Construction loads the module, fetches the versioned API and resets the
 * simulator; destruction resets it again before unloading. Between the two, a test opens handles,
 * sends commands by either transport route and reads back the recorded commands. The simulator's
 * state is shared with the library under test, so faults added here also meet the library's own
 * commands.
 */
#include "sim/sim_module.h"

#include <gtest/gtest.h>

#include "protocol/entry_points.h"

namespace kvarn::test {

using namespace protocol;

SimModule::SimModule() {
    // The file the library loads, so that both reach one simulator.
    const std::string path = systemDirectory() + "\\KvarDFIL.dll";
    m_module = plat::LoadLibraryA(path.c_str());
    EXPECT_NE(m_module, nullptr) << "cannot load " << path;
    // Each failed step is recorded as a test failure and leaves the API pointer null, which the
    // later steps and the destructor check.
    if (!m_module)
        return;
    auto getApi = entry<PFN_KvarnSim_GetApi>("KvarnSim_GetApi");
    EXPECT_NE(getApi, nullptr);
    if (getApi)
        m_api = getApi(KVARN_SIM_API_VERSION);
    EXPECT_NE(m_api, nullptr);
    if (m_api)
        m_api->Reset();
}

SimModule::SimModule(const char* model) : SimModule() {
    if (m_api) {
        // Must come after the reset done by the delegated constructor, because a reset plugs in
        // the scanner named by the registry.
        EXPECT_TRUE(m_api->SelectModel(model)) << model;
    }
}

SimModule::~SimModule() {
    // The API lives in the module, so reset before freeing it. If the library still holds the DLL,
    // its state survives the unload, and this reset keeps it from the next test.
    if (m_api)
        m_api->Reset();
    if (m_module)
        plat::FreeLibrary(m_module);
}

// Needs a successfully loaded API, as do the command queries below; the pointer isn't checked
// here.
void SimModule::addFault(const KvarnSimFault& fault) const {
    EXPECT_TRUE(m_api->AddFault(&fault));
}

std::vector<KvarnSimCommand> SimModule::commands() const {
    // The count is taken once, so commands recorded while copying are not included.
    std::vector<KvarnSimCommand> result(m_api->GetCommandCount());
    for (uint32_t i = 0; i < result.size(); ++i)
        EXPECT_TRUE(m_api->GetCommand(i, &result[i]));
    return result;
}

std::vector<uint8_t> SimModule::commandData(uint32_t index) const {
    // The first call, without a buffer, returns the size; the second fills a buffer of exactly
    // that size.
    std::vector<uint8_t> data(m_api->GetCommandData(index, nullptr, 0));
    m_api->GetCommandData(index, data.data(), static_cast<uint32_t>(data.size()));
    return data;
}

std::vector<uint32_t> SimModule::opcodes() const {
    std::vector<uint32_t> result;
    for (const auto& command : commands())
        result.push_back(command.opcode);
    return result;
}

HANDLE SimModule::createFile() const {
    auto create = entry<PFN_CreateFileA>("DFilCreateFile");
    EXPECT_NE(create, nullptr);
    if (!create)
        return INVALID_HANDLE_VALUE;
    // Opened for sharing, so a test can hold several openers at once. The caller owns the handle
    // and passes it to closeHandle.
    return create("\\\\.\\KvarnScanner", GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                  nullptr);
}

BOOL SimModule::closeHandle(HANDLE opener) const {
    auto close = entry<PFN_CloseHandle>("DFilCloseHandle");
    EXPECT_NE(close, nullptr);
    return close ? close(opener) : FALSE;
}

// Returns the status byte, 0 to 255, or -1 when an entry point is missing or a transfer fails.
// Both calls use the same route, and no data phase is run.
int SimModule::statusThrough(HANDLE opener, uint8_t opcode, bool viaStub) const {
    auto ioControl =
        entry<PFN_DeviceIoControl>(viaStub ? "stubDeviceIoControl" : "DFilDeviceIoControl");
    auto readFile = entry<PFN_ReadFile>(viaStub ? "stubReadFile" : "DFilReadFile");
    EXPECT_TRUE(ioControl && readFile);
    if (!ioControl || !readFile)
        return -1;
    BYTE lengths[5] = {2, 0, 0, 0, 0};
    IO_BLOCK block{0, sizeof lengths, lengths, uint32_t(opcode) << 8, 0};
    DWORD count = 0;
    if (!ioControl(opener, IOCTL_WRITE_REGISTERS, &block, sizeof block, nullptr, 0, &count,
                   nullptr)) {
        return -1;
    }
    BYTE status[2] = {0xEE, 0xEE};
    if (!readFile(opener, status, 2, &count, nullptr) || count != 2)
        return -1;
    return status[0];
}

KvarnSimFault statusFault(uint32_t opcode, uint8_t status, uint32_t times, uint8_t flags) {
    KvarnSimFault fault{};
    fault.kind = KVARN_SIM_FAULT_STATUS;
    fault.opcode = opcode;
    fault.times = times;
    fault.status = status;
    fault.flags = flags;
    return fault;
}

// Each pair is a byte index and its value: {2, 5} and {12, 0x20} set the key and code that REQUEST
// SENSE returns there. Other bytes stay 0, and the index must lie within the sense array.
KvarnSimFault checkCondition(uint32_t opcode, std::initializer_list<std::pair<int, uint8_t>> sense,
                             uint32_t times) {
    KvarnSimFault fault{};
    fault.kind = KVARN_SIM_FAULT_CHECK_CONDITION;
    fault.opcode = opcode;
    fault.times = times;
    for (const auto& [index, value] : sense)
        fault.sense[index] = value;
    return fault;
}

KvarnSimFault dataFault(uint32_t kind, uint32_t opcode, uint32_t bytes, uint32_t times) {
    KvarnSimFault fault{};
    fault.kind = kind;
    fault.opcode = opcode;
    fault.times = times;
    fault.bytes = bytes;
    return fault;
}

KvarnSimFault transferFault(uint32_t kind, uint32_t opcode, uint32_t phase, uint32_t times,
                            uint32_t error) {
    KvarnSimFault fault{};
    fault.kind = kind;
    fault.opcode = opcode;
    fault.times = times;
    fault.phase = phase;
    fault.error = error;
    return fault;
}

std::string withNewlines(std::string text) {
    // Only the carriage return is erased, and the search resumes at the line feed now in its
    // place: "a\r\nb" becomes "a\nb". A carriage return without a line feed stays.
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) {
        text.erase(at, 1);
    }
    return text;
}

std::string systemDirectory() {
    // Zero-filled, so the result is an empty string if the call writes nothing.
    char folder[MAX_PATH] = {};
    plat::GetSystemDirectoryA(folder, sizeof folder);
    return folder;
}

}  // namespace kvarn::test
