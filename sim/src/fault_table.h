// Injected faults, per opcode, each used up after its count of hits.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include "kvarn/sim.h"

namespace kvarn::sim {

class FaultTable {
  public:
    void add(const KvarnSimFault& fault);
    void clear() { m_entries.clear(); }
    // The first fault of one of `kinds` for `opcode` (and `phase`, when not 0), counted as a hit.
    std::optional<KvarnSimFault> take(uint8_t opcode, std::initializer_list<uint32_t> kinds,
                                      uint32_t phase = 0);

  private:
    struct Entry {
        KvarnSimFault fault;
        uint32_t skip;  // commands still to pass over
        uint32_t left;  // hits left; 0 with `forever`
        bool forever;
    };
    std::vector<Entry> m_entries;
};

}  // namespace kvarn::sim
