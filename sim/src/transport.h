// The device side of the command protocol: a control request announces a command, the host reads
// the status bytes, and only after good status moves the announced data. The transport decides
// the outcome of each transfer when it arrives; delivering it (at once or later) is the caller's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "command_handler.h"
#include "command_record.h"
#include "fault_table.h"
#include "platform/platform.h"

namespace kvarn::sim {

// What one transfer does.
struct Outcome {
    DWORD error = 0;             // non-zero: fails at once with this error
    bool stall = false;          // never completes by itself
    std::vector<uint8_t> bytes;  // data for the host's buffer (reads)
    DWORD reported = 0;          // the count the transfer reports
    uint32_t delayMs = 0;        // the device takes this long before it completes
    RecordRef record;            // the command it belongs to
};

class Transport {
  public:
    Transport(CommandRecord& record, FaultTable& faults);

    void setHandler(std::unique_ptr<ICommandHandler> handler);
    // Forgets the command in progress and the pending sense data.
    void reset();

    // A command phase from `opener` (the handle it came through).
    Outcome controlRequest(const void* input, DWORD inputSize, bool viaStub, OpenerId opener);
    // The opener's handle was closed.
    void closed(OpenerId opener);
    Outcome read(DWORD size);
    Outcome write(const uint8_t* data, DWORD size);

    // Every answer passes `hook` last (null: none).
    void setReplyHook(KvarnSimReplyHook hook, void* context) {
        m_hook = hook;
        m_hookContext = context;
    }

    uint32_t violations() const { return m_violations; }
    void clearViolations() { m_violations = 0; }

  private:
    enum class Phase { kIdle, kStatus, kData, kDone };

    Outcome failure(DWORD error);
    Outcome violation();
    // FAIL and STALL faults of a phase of the current command.
    std::optional<Outcome> transferFault(uint32_t phase);
    Outcome readStatus(DWORD size);
    Outcome readData(DWORD size);
    std::vector<uint8_t> dataInBytes();
    // The hook's turn on a read's answer: `bytes` and `reported` as it leaves them.
    void hookRead(uint32_t phase, DWORD capacity, std::vector<uint8_t>& bytes, DWORD& reported);
    KvarnSimCommand* current() { return m_record.find(m_ref); }

    CommandRecord& m_record;
    FaultTable& m_faults;
    std::unique_ptr<ICommandHandler> m_handler;
    Phase m_phase = Phase::kIdle;
    Command m_command;
    StatusReply m_reply;
    RecordRef m_ref;
    // Sense data of an injected CHECK CONDITION, for the next REQUEST SENSE; and the data the
    // current REQUEST SENSE returns in its place.
    std::optional<std::vector<uint8_t>> m_pendingSense;
    std::optional<std::vector<uint8_t>> m_senseForCommand;
    uint32_t m_violations = 0;
    DWORD m_goneError = 0;  // non-zero once the device is unplugged
    KvarnSimReplyHook m_hook = nullptr;
    void* m_hookContext = nullptr;
};

}  // namespace kvarn::sim
