/*
 * Holds injected faults in the order they were added and hands each command step the first that
 * matches its opcode, kind and phase.
 */
#include "fault_table.h"

#include <algorithm>

namespace kvarn::sim {

void FaultTable::add(const KvarnSimFault& fault) {
    m_entries.push_back({fault, fault.skip, fault.times, fault.times == 0});
}

std::optional<KvarnSimFault> FaultTable::take(uint8_t opcode, std::initializer_list<uint32_t> kinds,
                                              uint32_t phase) {
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        const KvarnSimFault& fault = it->fault;
        if (fault.opcode != opcode && fault.opcode != KVARN_SIM_ANY_OPCODE)
            continue;
        if (std::find(kinds.begin(), kinds.end(), fault.kind) == kinds.end())
            continue;
        if (phase != 0 && fault.phase != phase)
            continue;
        // Only a full match uses up a skip: with skip 2 and times 1, the third matching command is
        // hit and the entry is then erased.
        if (it->skip > 0) {
            --it->skip;
            continue;
        }
        KvarnSimFault hit = fault;
        if (!it->forever && --it->left == 0)
            m_entries.erase(it);
        return hit;
    }
    return std::nullopt;
}

}  // namespace kvarn::sim
