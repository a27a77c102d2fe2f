#include "transport.h"

#include <algorithm>
#include <cstring>

#include "protocol/byte_order.h"
#include "protocol/commands.h"
#include "protocol/entry_points.h"

namespace kvarn::sim {

namespace {

DWORD faultError(const KvarnSimFault& fault) {
    return fault.error != 0 ? fault.error : ERROR_GEN_FAILURE;
}

}  // namespace

Transport::Transport(CommandRecord& record, FaultTable& faults)
    : record_(record), faults_(faults) {}

void Transport::setHandler(std::unique_ptr<ICommandHandler> handler) {
    handler_ = std::move(handler);
}

void Transport::reset() {
    phase_ = Phase::kIdle;
    ref_ = {};
    pendingSense_.reset();
    senseForCommand_.reset();
    violations_ = 0;
}

Outcome Transport::failure(DWORD error) {
    Outcome outcome;
    outcome.error = error;
    outcome.record = ref_;
    return outcome;
}

Outcome Transport::violation() {
    ++violations_;
    return failure(ERROR_GEN_FAILURE);
}

std::optional<Outcome> Transport::transferFault(uint32_t phase) {
    auto fault =
        faults_.take(command_.opcode, {KVARN_SIM_FAULT_FAIL, KVARN_SIM_FAULT_STALL}, phase);
    if (!fault)
        return std::nullopt;
    if (fault->kind == KVARN_SIM_FAULT_FAIL)
        return failure(faultError(*fault));
    Outcome outcome;
    outcome.stall = true;
    outcome.record = ref_;
    return outcome;
}

void Transport::closed(OpenerId opener) {
    handler_->onClose(opener);
}

Outcome Transport::controlRequest(const void* input, DWORD inputSize, bool viaStub,
                                  OpenerId opener) {
    protocol::IO_BLOCK block{};
    if (!input || inputSize < sizeof block)
        return failure(ERROR_INVALID_PARAMETER);
    std::memcpy(&block, input, sizeof block);
    if (!block.pbyData || block.uLength == 0)
        return failure(ERROR_INVALID_PARAMETER);

    // A new command ends the previous one, whatever phase it had reached.
    KvarnSimCommand entry{};
    entry.opcode = protocol::opcodeOfIndex(block.uIndex);
    entry.index = block.uIndex;
    entry.offset = block.uOffset;
    entry.blockLength = block.uLength;
    std::memcpy(entry.block, block.pbyData, std::min<size_t>(block.uLength, sizeof entry.block));
    entry.controlSize = inputSize;
    entry.statusLength = block.pbyData[protocol::kCommandStatusLengthByte];
    entry.dataLength = block.uLength >= protocol::kCommandBytes
                           ? protocol::loadLe32(block.pbyData + protocol::kCommandDataLengthByte)
                           : 0;
    entry.status = KVARN_SIM_NO_STATUS;
    entry.viaStub = viaStub ? 1 : 0;
    ref_ = record_.add(entry);
    command_ = {static_cast<uint8_t>(entry.opcode), static_cast<uint8_t>(entry.statusLength),
                entry.dataLength, opener};
    phase_ = Phase::kIdle;
    senseForCommand_.reset();

    if (auto fault = transferFault(KVARN_SIM_PHASE_COMMAND))
        return *fault;

    auto statusFault =
        faults_.take(command_.opcode, {KVARN_SIM_FAULT_STATUS, KVARN_SIM_FAULT_CHECK_CONDITION});
    if (!statusFault) {
        reply_ = handler_->onCommand(command_);
    } else if (statusFault->kind == KVARN_SIM_FAULT_CHECK_CONDITION) {
        reply_ = {protocol::kStatusCheckCondition, static_cast<uint8_t>(statusFault->flags)};
        pendingSense_.emplace(statusFault->sense, statusFault->sense + sizeof statusFault->sense);
    } else {
        reply_ = {static_cast<uint8_t>(statusFault->status),
                  static_cast<uint8_t>(statusFault->flags)};
    }
    if (command_.opcode == protocol::kOpRequestSense && reply_.status == protocol::kStatusGood &&
        pendingSense_) {
        senseForCommand_ = std::move(pendingSense_);
        pendingSense_.reset();
    }
    phase_ = Phase::kStatus;
    Outcome outcome;
    outcome.record = ref_;
    return outcome;
}

Outcome Transport::read(DWORD size) {
    if (phase_ == Phase::kStatus)
        return readStatus(size);
    if (phase_ == Phase::kData)
        return readData(size);
    return violation();
}

Outcome Transport::readStatus(DWORD size) {
    phase_ = Phase::kDone;
    if (auto fault = transferFault(KVARN_SIM_PHASE_STATUS))
        return *fault;

    // The device answers as many status bytes as were announced: status, flags, then zeros.
    DWORD answered = command_.statusLength;
    bool overReport = false;
    if (auto fault = faults_.take(command_.opcode, {KVARN_SIM_FAULT_STATUS_LENGTH})) {
        answered = fault->bytes;
        overReport = true;
    }
    std::vector<uint8_t> bytes(answered, 0);
    if (answered > 0)
        bytes[0] = reply_.status;
    if (answered > 1)
        bytes[1] = reply_.flags;

    Outcome outcome;
    outcome.record = ref_;
    outcome.reported = overReport ? answered : std::min(size, answered);
    bytes.resize(std::min<size_t>(bytes.size(), size));
    outcome.bytes = std::move(bytes);
    if (KvarnSimCommand* entry = current()) {
        entry->status = reply_.status;
        entry->flags = reply_.flags;
    }
    if (reply_.status == 0 && command_.dataLength > 0)
        phase_ = Phase::kData;
    return outcome;
}

std::vector<uint8_t> Transport::dataInBytes() {
    std::vector<uint8_t> bytes =
        senseForCommand_ ? std::move(*senseForCommand_) : handler_->onDataIn(command_);
    senseForCommand_.reset();
    if (bytes.size() > command_.dataLength)
        bytes.resize(command_.dataLength);
    return bytes;
}

Outcome Transport::readData(DWORD size) {
    phase_ = Phase::kDone;
    if (auto fault = transferFault(KVARN_SIM_PHASE_DATA))
        return *fault;

    std::vector<uint8_t> bytes = dataInBytes();
    DWORD extra = 0;
    if (auto fault = faults_.take(command_.opcode,
                                  {KVARN_SIM_FAULT_SHORT_DATA, KVARN_SIM_FAULT_LONG_DATA})) {
        if (fault->kind == KVARN_SIM_FAULT_SHORT_DATA) {
            bytes.resize(std::min<size_t>(bytes.size(), fault->bytes));
        } else {
            extra = fault->bytes;
        }
    }
    bytes.resize(std::min<size_t>(bytes.size(), size));
    Outcome outcome;
    outcome.record = ref_;
    outcome.reported = static_cast<DWORD>(bytes.size()) + extra;
    if (KvarnSimCommand* entry = current()) {
        entry->dataPhase = 1;
        entry->dataBytes = static_cast<uint32_t>(bytes.size());
    }
    outcome.bytes = std::move(bytes);
    return outcome;
}

Outcome Transport::write(const uint8_t* data, DWORD size) {
    if (phase_ != Phase::kData)
        return violation();
    phase_ = Phase::kDone;
    if (auto fault = transferFault(KVARN_SIM_PHASE_DATA))
        return *fault;

    DWORD accepted = std::min<DWORD>(size, command_.dataLength);
    DWORD extra = 0;
    if (auto fault = faults_.take(command_.opcode,
                                  {KVARN_SIM_FAULT_SHORT_DATA, KVARN_SIM_FAULT_LONG_DATA})) {
        if (fault->kind == KVARN_SIM_FAULT_SHORT_DATA) {
            accepted = std::min<DWORD>(accepted, fault->bytes);
        } else {
            extra = fault->bytes;
        }
    }
    if (accepted > 0 && !data)
        return failure(ERROR_INVALID_PARAMETER);
    handler_->onDataOut(command_, data, accepted);
    record_.appendData(ref_, data, accepted);
    if (KvarnSimCommand* entry = current()) {
        entry->dataPhase = 2;
        entry->dataBytes = accepted;
    }
    Outcome outcome;
    outcome.record = ref_;
    outcome.reported = accepted + extra;
    return outcome;
}

}  // namespace kvarn::sim
