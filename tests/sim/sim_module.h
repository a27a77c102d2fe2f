// Test helpers around the scanner simulator: the module loaded from the build's bin folder and
// kept loaded (so its state outlives the library's own load and unload), its control interface,
// and builders for injected faults.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "kit/test_env.h"
#include "kvarn/sim.h"
#include "platform/platform.h"

namespace kvarn::test {

class SimModule {
  public:
    // Loads "<system directory>\KvarDFIL.dll" (the library's file) and resets the simulator,
    // which leaves its default model behind the entry points.
    SimModule();
    // The same, then selects `model`: "zero" for tests of the transport and the port, which
    // need a device that answers every command with good status and zeroed data.
    explicit SimModule(const char* model);
    // Resets the simulator (ending pending transfers) and releases the module.
    ~SimModule();
    SimModule(const SimModule&) = delete;
    SimModule& operator=(const SimModule&) = delete;

    bool loaded() const { return m_api != nullptr; }
    HMODULE module() const { return m_module; }
    const KvarnSimApi* operator->() const { return m_api; }

    // An entry point of the module by name, typed.
    template <class Function>
    Function entry(const char* name) const {
        return reinterpret_cast<Function>(
            reinterpret_cast<void (*)()>(plat::GetProcAddress(m_module, name)));
    }

    void addFault(const KvarnSimFault& fault) const;
    std::vector<KvarnSimCommand> commands() const;
    std::vector<uint8_t> commandData(uint32_t index) const;
    std::vector<uint32_t> opcodes() const;
    // Opens and closes the simulated device through its own DFil entry points, as a second
    // opener beside the library.
    HANDLE createFile() const;
    BOOL closeHandle(HANDLE opener) const;
    // Sends a command without data phase through `opener` (filter or stub entry points) and
    // answers the status byte, or -1 when a transfer failed.
    int statusThrough(HANDLE opener, uint8_t opcode, bool viaStub = false) const;

  private:
    HMODULE m_module = nullptr;
    const KvarnSimApi* m_api = nullptr;
};

// Fault builders; `times` 0 means every command.
KvarnSimFault statusFault(uint32_t opcode, uint8_t status, uint32_t times, uint8_t flags = 0);
KvarnSimFault checkCondition(uint32_t opcode, std::initializer_list<std::pair<int, uint8_t>> sense,
                             uint32_t times = 1);
KvarnSimFault dataFault(uint32_t kind, uint32_t opcode, uint32_t bytes, uint32_t times = 1);
KvarnSimFault transferFault(uint32_t kind, uint32_t opcode, uint32_t phase, uint32_t times = 1,
                            uint32_t error = 0);

// Text with "\r\n" line ends turned into "\n".
std::string withNewlines(std::string text);

// The folder the library's filter and stub modes load KvarDFIL from, as the library names it.
std::string systemDirectory();

}  // namespace kvarn::test
