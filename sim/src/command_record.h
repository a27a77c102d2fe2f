// The record of every command the device received, with its data-out bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kvarn/sim.h"

namespace kvarn::sim {

// Names one entry; it goes stale when the record is cleared.
struct RecordRef {
    uint64_t generation = 0;
    size_t index = 0;
    bool valid = false;
};

class CommandRecord {
  public:
    RecordRef add(const KvarnSimCommand& command);
    // The entry, or null when the reference is stale.
    KvarnSimCommand* find(const RecordRef& ref);
    void appendData(const RecordRef& ref, const uint8_t* data, size_t size);

    size_t size() const { return m_entries.size(); }
    const KvarnSimCommand* at(size_t index) const;
    const std::vector<uint8_t>* dataAt(size_t index) const;
    void clear();

  private:
    struct Entry {
        KvarnSimCommand command;
        std::vector<uint8_t> dataOut;
    };
    std::vector<Entry> m_entries;
    uint64_t m_generation = 1;
};

}  // namespace kvarn::sim
