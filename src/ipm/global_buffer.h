// A filter work buffer in movable global memory, zero-filled, kept locked while it is owned.
#pragma once

#include <cstddef>
#include <utility>

#include "platform/platform.h"

namespace kvarn::ipm {

class GlobalBuffer {
  public:
    GlobalBuffer() = default;
    ~GlobalBuffer() { release(); }
    GlobalBuffer(const GlobalBuffer&) = delete;
    GlobalBuffer& operator=(const GlobalBuffer&) = delete;
    GlobalBuffer(GlobalBuffer&& other) noexcept { swap(other); }
    GlobalBuffer& operator=(GlobalBuffer&& other) noexcept {
        GlobalBuffer(std::move(other)).swap(*this);
        return *this;
    }

    // Replaces the buffer by `bytes` zero bytes. False, and no buffer, when memory is short.
    // A request of 0 bytes still gives a (1-byte) buffer, so that data() is never null after
    // a successful allocate.
    bool allocate(size_t bytes) {
        release();
        HGLOBAL handle = plat::GlobalAlloc(GHND, bytes == 0 ? 1 : bytes);
        if (!handle)
            return false;
        void* data = plat::GlobalLock(handle);
        if (!data) {
            plat::GlobalFree(handle);
            return false;
        }
        m_handle = handle;
        m_data = static_cast<BYTE*>(data);
        m_size = bytes;
        return true;
    }

    void release() {
        if (!m_handle)
            return;
        plat::GlobalUnlock(m_handle);
        plat::GlobalFree(m_handle);
        m_handle = nullptr;
        m_data = nullptr;
        m_size = 0;
    }

    BYTE* data() const { return m_data; }
    size_t size() const { return m_size; }
    explicit operator bool() const { return m_data != nullptr; }

  private:
    void swap(GlobalBuffer& other) noexcept {
        std::swap(m_handle, other.m_handle);
        std::swap(m_data, other.m_data);
        std::swap(m_size, other.m_size);
    }

    HGLOBAL m_handle = nullptr;
    BYTE* m_data = nullptr;
    size_t m_size = 0;
};

}  // namespace kvarn::ipm
