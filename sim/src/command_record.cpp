#include "command_record.h"

namespace kvarn::sim {

RecordRef CommandRecord::add(const KvarnSimCommand& command) {
    entries_.push_back({command, {}});
    return {generation_, entries_.size() - 1, true};
}

KvarnSimCommand* CommandRecord::find(const RecordRef& ref) {
    if (!ref.valid || ref.generation != generation_ || ref.index >= entries_.size())
        return nullptr;
    return &entries_[ref.index].command;
}

void CommandRecord::appendData(const RecordRef& ref, const uint8_t* data, size_t size) {
    if (!find(ref) || size == 0)
        return;
    auto& bytes = entries_[ref.index].dataOut;
    bytes.insert(bytes.end(), data, data + size);
}

const KvarnSimCommand* CommandRecord::at(size_t index) const {
    return index < entries_.size() ? &entries_[index].command : nullptr;
}

const std::vector<uint8_t>* CommandRecord::dataAt(size_t index) const {
    return index < entries_.size() ? &entries_[index].dataOut : nullptr;
}

void CommandRecord::clear() {
    entries_.clear();
    ++generation_;
}

}  // namespace kvarn::sim
