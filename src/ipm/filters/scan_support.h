// Small pieces the scan-path filters share: typed work tables, the trace line of a refused
// request, and line-count arithmetic that cannot wrap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "ipm/trace.h"
#include "kvarn/ipm.h"

namespace kvarn::ipm {

// A zero-filled table of T from the free store; allocate() answers false when memory is short.
template <class T>
class WorkArray {
  public:
    bool allocate(size_t count) {
        m_data.reset(new (std::nothrow) T[count == 0 ? 1 : count]());
        m_size = m_data ? count : 0;
        return static_cast<bool>(m_data);
    }
    void release() {
        m_data.reset();
        m_size = 0;
    }
    T* data() const { return m_data.get(); }
    T& operator[](size_t i) const { return m_data[i]; }
    size_t size() const { return m_size; }
    explicit operator bool() const { return static_cast<bool>(m_data); }

  private:
    std::unique_ptr<T[]> m_data;
    size_t m_size = 0;
};

// The trace line of a request a filter refuses (sizes it cannot work with, lines past the end,
// memory it could not get), so that a refusal is never silent.
#define KVARN_TRACE_REFUSAL(...) ::kvarn::ipm::traceParam("***** ERROR ***** " __VA_ARGS__)

// Work buffers are sized by this byte budget (512,000 bytes for small images).
inline constexpr uint64_t kBlockBudget = 3072000;
inline constexpr uint64_t kSmallBlockBudget = 512000;

inline uint64_t bytesOf(uint64_t lines, uint64_t lineSize) {
    return lines * lineSize;
}

// The byte count a getLinesData call reports: nLine x line size, as a 32-bit word.
inline DWORD reportedBytes(DWORD nLine, DWORD lineSize) {
    return static_cast<DWORD>(static_cast<uint64_t>(nLine) * lineSize);
}

}  // namespace kvarn::ipm
