#include "command_record.h"

namespace kvarn::sim {

RecordRef CommandRecord::add(const KvarnSimCommand& command) {
    m_entries.push_back({command, {}});
    return {m_generation, m_entries.size() - 1, true};
}

KvarnSimCommand* CommandRecord::find(const RecordRef& ref) {
    if (!ref.valid || ref.generation != m_generation || ref.index >= m_entries.size())
        return nullptr;
    return &m_entries[ref.index].command;
}

void CommandRecord::appendData(const RecordRef& ref, const uint8_t* data, size_t size) {
    if (!find(ref) || size == 0)
        return;
    auto& bytes = m_entries[ref.index].dataOut;
    bytes.insert(bytes.end(), data, data + size);
}

const KvarnSimCommand* CommandRecord::at(size_t index) const {
    return index < m_entries.size() ? &m_entries[index].command : nullptr;
}

const std::vector<uint8_t>* CommandRecord::dataAt(size_t index) const {
    return index < m_entries.size() ? &m_entries[index].dataOut : nullptr;
}

void CommandRecord::clear() {
    m_entries.clear();
    ++m_generation;
}

}  // namespace kvarn::sim
