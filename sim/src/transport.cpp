/*
 * Plays the device's side of a command as a state machine over m_phase. controlRequest records the
 * command and fixes its status, read hands that status out, and a good status with data announced
 * opens the data phase for a single read or write. Transfers that do not fit the phase count as
 * violations. Injected faults and the reply hook can change the answer at each step, and the
 * Outcome returned tells the caller what to deliver. Calls must be serialized by the caller, and a
 * handler set before the first command.
 */
#include "transport.h"

#include <algorithm>
#include <cstring>

#include "protocol/byte_order.h"
#include "protocol/commands.h"
#include "protocol/entry_points.h"

namespace kvarn::sim {

namespace {

// ERROR_DEVICE_NOT_CONNECTED: what Windows answers for an unplugged USB device.
constexpr DWORD kDeviceNotConnected = 1167;

// A fault that names no error of its own fails with ERROR_GEN_FAILURE.
DWORD faultError(const KvarnSimFault& fault) {
    return fault.error != 0 ? fault.error : ERROR_GEN_FAILURE;
}

}  // namespace

Transport::Transport(CommandRecord& record, FaultTable& faults)
    : m_record(record), m_faults(faults) {}

void Transport::setHandler(std::unique_ptr<ICommandHandler> handler) {
    m_handler = std::move(handler);
}

// m_command and the handler are kept. The idle phase keeps the old command from being used, since
// a read or write is then a violation.
void Transport::reset() {
    m_goneError = 0;
    m_hook = nullptr;
    m_hookContext = nullptr;
    m_phase = Phase::kIdle;
    m_ref = {};
    m_pendingSense.reset();
    m_senseForCommand.reset();
    m_violations = 0;
}

Outcome Transport::failure(DWORD error) {
    Outcome outcome;
    outcome.error = error;
    outcome.record = m_ref;
    return outcome;
}

Outcome Transport::violation() {
    ++m_violations;
    return failure(ERROR_GEN_FAILURE);
}

std::optional<Outcome> Transport::transferFault(uint32_t phase) {
    // Takes whichever fail or stall fault for this phase was added first. Callers have already
    // left the phase, so a faulted step cannot simply be repeated.
    auto fault =
        m_faults.take(m_command.opcode, {KVARN_SIM_FAULT_FAIL, KVARN_SIM_FAULT_STALL}, phase);
    if (!fault)
        return std::nullopt;
    if (fault->kind == KVARN_SIM_FAULT_FAIL)
        return failure(faultError(*fault));
    Outcome outcome;
    outcome.stall = true;
    outcome.record = m_ref;
    return outcome;
}

void Transport::closed(OpenerId opener) {
    m_handler->onClose(opener);
}

Outcome Transport::controlRequest(const void* input, DWORD inputSize, bool viaStub,
                                  OpenerId opener) {
    protocol::IO_BLOCK block{};
    if (!input || inputSize < sizeof block)
        return failure(ERROR_INVALID_PARAMETER);
    // Copied out rather than cast, so the caller's buffer need not be aligned for the structure.
    std::memcpy(&block, input, sizeof block);
    if (!block.pbyData || block.uLength == 0)
        return failure(ERROR_INVALID_PARAMETER);
    // Once the device is gone, commands are refused before they are recorded, until reset.
    if (m_goneError != 0)
        return failure(m_goneError);

    // A new command ends the previous one, whatever phase it had reached.
    KvarnSimCommand entry{};
    entry.opcode = protocol::opcodeOfIndex(block.uIndex);
    entry.index = block.uIndex;
    entry.offset = block.uOffset;
    entry.blockLength = block.uLength;
    // Only what fits the entry is copied; blockLength still tells the full length.
    std::memcpy(entry.block, block.pbyData, std::min<size_t>(block.uLength, sizeof entry.block));
    entry.controlSize = inputSize;
    entry.statusLength = block.pbyData[protocol::kCommandStatusLengthByte];
    // A block too short to hold the length field announces no data, so its command never gets a
    // data phase.
    entry.dataLength = block.uLength >= protocol::kCommandBytes
                           ? protocol::loadLe32(block.pbyData + protocol::kCommandDataLengthByte)
                           : 0;
    entry.status = KVARN_SIM_NO_STATUS;
    entry.viaStub = viaStub ? 1 : 0;
    // Recorded before any fault is taken, so a command that fails below still shows up, with
    // KVARN_SIM_NO_STATUS.
    m_ref = m_record.add(entry);
    m_command = {static_cast<uint8_t>(entry.opcode), static_cast<uint8_t>(entry.statusLength),
                 entry.dataLength, opener};
    // If the command fails below, the phase stays idle and a following read is a violation.
    m_phase = Phase::kIdle;
    m_senseForCommand.reset();

    if (auto gone = m_faults.take(m_command.opcode, {KVARN_SIM_FAULT_GONE})) {
        // Remembered so that all later commands, reads and writes fail with the same error.
        m_goneError = gone->error != 0 ? gone->error : kDeviceNotConnected;
        m_phase = Phase::kIdle;
        return failure(m_goneError);
    }
    if (auto fault = transferFault(KVARN_SIM_PHASE_COMMAND))
        return *fault;

    // A status fault takes the model's place: onCommand is not called for this command.
    auto statusFault =
        m_faults.take(m_command.opcode, {KVARN_SIM_FAULT_STATUS, KVARN_SIM_FAULT_CHECK_CONDITION});
    if (!statusFault) {
        m_reply = m_handler->onCommand(m_command);
    } else if (statusFault->kind == KVARN_SIM_FAULT_CHECK_CONDITION) {
        m_reply = {protocol::kStatusCheckCondition, static_cast<uint8_t>(statusFault->flags)};
        // Kept across commands until a request-sense command that gets a good status collects it.
        m_pendingSense.emplace(statusFault->sense, statusFault->sense + sizeof statusFault->sense);
    } else {
        m_reply = {static_cast<uint8_t>(statusFault->status),
                   static_cast<uint8_t>(statusFault->flags)};
    }
    if (m_command.opcode == protocol::kOpRequestSense && m_reply.status == protocol::kStatusGood &&
        m_pendingSense) {
        // This command's data phase will answer these bytes instead of asking the model. Moving
        // from an optional leaves it engaged, hence the reset.
        m_senseForCommand = std::move(m_pendingSense);
        m_pendingSense.reset();
    }
    m_phase = Phase::kStatus;
    Outcome outcome;
    outcome.record = m_ref;
    return outcome;
}

Outcome Transport::read(DWORD size) {
    if (m_goneError != 0)
        return failure(m_goneError);
    if (m_phase == Phase::kStatus)
        return readStatus(size);
    if (m_phase == Phase::kData)
        return readData(size);
    return violation();
}

Outcome Transport::readStatus(DWORD size) {
    // Done unless a good status opens the data phase below, so a fault here ends the command.
    m_phase = Phase::kDone;
    if (auto fault = transferFault(KVARN_SIM_PHASE_STATUS))
        return *fault;

    // The device answers as many status bytes as were announced: status, flags, then zeros. A
    // fault may make it claim another count; only what fits the host's buffer is ever made.
    DWORD answered = m_command.statusLength;
    bool overReport = false;
    if (auto fault = m_faults.take(m_command.opcode, {KVARN_SIM_FAULT_STATUS_LENGTH})) {
        answered = fault->bytes;
        overReport = true;
    }
    // With 2 bytes announced, a fault claiming 10 and a host buffer of 2, two bytes are made but
    // 10 are reported.
    std::vector<uint8_t> bytes(std::min(size, answered), 0);
    if (bytes.size() > 0)
        bytes[0] = m_reply.status;
    if (bytes.size() > 1)
        bytes[1] = m_reply.flags;

    DWORD reported = overReport ? answered : static_cast<DWORD>(bytes.size());
    if (m_hook) {
        hookRead(KVARN_SIM_PHASE_STATUS, size, bytes, reported);
        // What the host reads is what the device goes by.
        m_reply.status = bytes.empty() ? static_cast<uint8_t>(0xFF) : bytes[0];
        m_reply.flags = bytes.size() > 1 ? bytes[1] : 0;
    }
    Outcome outcome;
    outcome.record = m_ref;
    outcome.reported = reported;
    outcome.bytes = std::move(bytes);
    if (KvarnSimCommand* entry = current()) {
        entry->status = m_reply.status;
        entry->flags = m_reply.flags;
    }
    // Any other status, or no announced data, leaves the command done.
    if (m_reply.status == 0 && m_command.dataLength > 0)
        m_phase = Phase::kData;
    return outcome;
}

std::vector<uint8_t> Transport::dataInBytes() {
    std::vector<uint8_t> bytes =
        m_senseForCommand ? std::move(*m_senseForCommand) : m_handler->onDataIn(m_command);
    m_senseForCommand.reset();
    // Cuts an answer longer than announced; a shorter one stays short.
    if (bytes.size() > m_command.dataLength)
        bytes.resize(m_command.dataLength);
    return bytes;
}

Outcome Transport::readData(DWORD size) {
    m_phase = Phase::kDone;
    if (auto fault = transferFault(KVARN_SIM_PHASE_DATA))
        return *fault;

    std::vector<uint8_t> bytes = dataInBytes();
    DWORD extra = 0;
    if (auto fault = m_faults.take(m_command.opcode,
                                   {KVARN_SIM_FAULT_SHORT_DATA, KVARN_SIM_FAULT_LONG_DATA})) {
        // From 512 bytes, a short fault of 100 leaves 100, while a long fault of 16 keeps 512 and
        // reports 528.
        if (fault->kind == KVARN_SIM_FAULT_SHORT_DATA) {
            bytes.resize(std::min<size_t>(bytes.size(), fault->bytes));
        } else {
            extra = fault->bytes;
        }
    }
    bytes.resize(std::min<size_t>(bytes.size(), size));
    DWORD reported = static_cast<DWORD>(bytes.size()) + extra;
    if (m_hook)
        hookRead(KVARN_SIM_PHASE_DATA, size, bytes, reported);
    Outcome outcome;
    outcome.record = m_ref;
    outcome.reported = reported;
    // deliver waits this out in a blocking call, or sets the completion time of a pending one.
    outcome.delayMs = m_handler->dataDelayMs(m_command);
    if (KvarnSimCommand* entry = current()) {
        // 1 marks data read by the host; write stores 2.
        entry->dataPhase = 1;
        entry->dataBytes = static_cast<uint32_t>(bytes.size());
    }
    outcome.bytes = std::move(bytes);
    return outcome;
}

Outcome Transport::write(const uint8_t* data, DWORD size) {
    if (m_goneError != 0)
        return failure(m_goneError);
    if (m_phase != Phase::kData)
        return violation();
    m_phase = Phase::kDone;
    if (auto fault = transferFault(KVARN_SIM_PHASE_DATA))
        return *fault;

    // For 600 bytes sent with 512 announced, 512 are accepted. A short fault of 100 lowers that to
    // 100; a long fault of 16 only raises the reported count to 528.
    DWORD accepted = std::min<DWORD>(size, m_command.dataLength);
    DWORD extra = 0;
    if (auto fault = m_faults.take(m_command.opcode,
                                   {KVARN_SIM_FAULT_SHORT_DATA, KVARN_SIM_FAULT_LONG_DATA})) {
        if (fault->kind == KVARN_SIM_FAULT_SHORT_DATA) {
            accepted = std::min<DWORD>(accepted, fault->bytes);
        } else {
            extra = fault->bytes;
        }
    }
    // Checked after the limits, so a null pointer passes when nothing is to be taken.
    if (accepted > 0 && !data)
        return failure(ERROR_INVALID_PARAMETER);
    m_handler->onDataOut(m_command, data, accepted);
    m_record.appendData(m_ref, data, accepted);
    if (KvarnSimCommand* entry = current()) {
        entry->dataPhase = 2;
        entry->dataBytes = accepted;
    }
    Outcome outcome;
    outcome.record = m_ref;
    outcome.reported = accepted + extra;
    if (m_hook) {
        // The hook gets no data pointer for a write and can change only the reported count.
        KvarnSimReply reply{m_command.opcode,
                            KVARN_SIM_PHASE_DATA,
                            1,
                            m_command.dataLength,
                            nullptr,
                            accepted,
                            size,
                            outcome.reported};
        m_hook(m_hookContext, &reply);
        outcome.reported = reply.reported;
    }
    return outcome;
}

void Transport::hookRead(uint32_t phase, DWORD capacity, std::vector<uint8_t>& bytes,
                         DWORD& reported) {
    const DWORD answered = static_cast<DWORD>(bytes.size());
    // Widened to the host's full buffer with zeros, so the hook may write beyond the device's own
    // answer.
    bytes.resize(capacity);
    const uint32_t announced =
        phase == KVARN_SIM_PHASE_STATUS ? m_command.statusLength : m_command.dataLength;
    KvarnSimReply reply{m_command.opcode, phase,    0,        announced,
                        bytes.data(),     answered, capacity, reported};
    m_hook(m_hookContext, &reply);
    // A count the host's buffer holds is what arrived there: bytes the answer left out are those
    // the buffer holds (zeros).
    size_t arrived = std::min<size_t>(reply.size, capacity);
    // With a capacity of 64 and 10 bytes answered, a reported count of 32 makes 32 bytes arrive,
    // while a count of 100 leaves the 10 and is passed on as claimed.
    if (reply.reported <= capacity)
        arrived = std::max<size_t>(arrived, reply.reported);
    bytes.resize(arrived);
    reported = reply.reported;
}

}  // namespace kvarn::sim
