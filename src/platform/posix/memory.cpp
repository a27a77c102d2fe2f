// Global memory. A movable block is named by a handle of its own, distinct from its data address,
// so code that forgets GlobalLock fails here as it would on Windows; a fixed block's handle is
// its address. A locked block's data moves only when GlobalReAlloc is given GMEM_MOVEABLE.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/diagnostics.h"
#include "platform/posix/errors.h"
#include "platform/test_hooks.h"

namespace plat::posix {

namespace {

struct GlobalBlock {
    void* data;
    SIZE_T size;      // as requested; the allocation holds at least one byte
    SIZE_T capacity;  // bytes allocated
    bool moveable;
    unsigned locks;
};

// Movable handles end in 2, so they never equal an allocation's (16-aligned) address.
constexpr uintptr_t kMoveableTag = 2;

class GlobalHeap {
  public:
    HGLOBAL allocate(unsigned flags, SIZE_T bytes);
    HGLOBAL reallocate(HGLOBAL memory, SIZE_T bytes, unsigned flags);
    LPVOID lock(HGLOBAL memory);
    BOOL unlock(HGLOBAL memory);
    SIZE_T size(HGLOBAL memory);
    HGLOBAL release(HGLOBAL memory);
    size_t count() {
        std::lock_guard<std::mutex> hold(mutex_);
        return blocks_.size();
    }

  private:
    GlobalBlock* findLocked(HGLOBAL memory);

    std::mutex mutex_;
    std::unordered_map<uintptr_t, GlobalBlock> blocks_;
    uintptr_t nextMoveable_ = 0x10000 | kMoveableTag;
};

GlobalHeap& heap() {
    static auto* instance = new GlobalHeap;
    return *instance;
}

void* allocateData(SIZE_T bytes, bool zero) {
    SIZE_T capacity = bytes ? bytes : 1;
    return zero ? std::calloc(capacity, 1) : std::malloc(capacity);
}

GlobalBlock* GlobalHeap::findLocked(HGLOBAL memory) {
    auto it = blocks_.find(reinterpret_cast<uintptr_t>(memory));
    if (it == blocks_.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return &it->second;
}

HGLOBAL GlobalHeap::allocate(unsigned flags, SIZE_T bytes) {
    void* data = allocateData(bytes, flags & GMEM_ZEROINIT);
    if (!data) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    bool moveable = flags & GMEM_MOVEABLE;
    std::lock_guard<std::mutex> hold(mutex_);
    uintptr_t key = reinterpret_cast<uintptr_t>(data);
    if (moveable) {
        key = nextMoveable_;
        nextMoveable_ += 0x10;
    }
    blocks_.emplace(key, GlobalBlock{data, bytes, bytes ? bytes : 1, moveable, 0});
    return reinterpret_cast<HGLOBAL>(key);
}

// A block may move only when it is movable and unlocked, or when the caller allows it with
// GMEM_MOVEABLE; a fixed block that moves gets a new handle (its new address).
HGLOBAL GlobalHeap::reallocate(HGLOBAL memory, SIZE_T bytes, unsigned flags) {
    std::lock_guard<std::mutex> hold(mutex_);
    GlobalBlock* block = findLocked(memory);
    if (!block)
        return nullptr;
    if (bytes <= block->capacity) {
        if ((flags & GMEM_ZEROINIT) && bytes > block->size) {
            std::memset(static_cast<char*>(block->data) + block->size, 0, bytes - block->size);
        }
        block->size = bytes;
        return memory;
    }
    bool mayMove = (block->moveable && block->locks == 0) || (flags & GMEM_MOVEABLE);
    if (!mayMove) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    void* data = std::realloc(block->data, bytes);
    if (!data) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (flags & GMEM_ZEROINIT) {
        std::memset(static_cast<char*>(data) + block->size, 0, bytes - block->size);
    }
    GlobalBlock moved = *block;
    moved.data = data;
    moved.size = bytes;
    moved.capacity = bytes;
    if (moved.moveable) {
        *block = moved;
        return memory;
    }
    blocks_.erase(reinterpret_cast<uintptr_t>(memory));
    blocks_.emplace(reinterpret_cast<uintptr_t>(data), moved);
    return reinterpret_cast<HGLOBAL>(data);
}

LPVOID GlobalHeap::lock(HGLOBAL memory) {
    std::lock_guard<std::mutex> hold(mutex_);
    GlobalBlock* block = findLocked(memory);
    if (!block)
        return nullptr;
    if (block->moveable)
        ++block->locks;
    return block->data;
}

// TRUE while the block stays locked; FALSE with NO_ERROR when the last lock goes.
BOOL GlobalHeap::unlock(HGLOBAL memory) {
    std::lock_guard<std::mutex> hold(mutex_);
    GlobalBlock* block = findLocked(memory);
    if (!block)
        return FALSE;
    if (!block->moveable)
        return TRUE;  // a fixed block has no lock count to take down
    if (block->locks == 0) {
        SetLastError(kErrorNotLocked);
        return FALSE;
    }
    if (--block->locks > 0)
        return TRUE;
    SetLastError(NO_ERROR);
    return FALSE;
}

SIZE_T GlobalHeap::size(HGLOBAL memory) {
    std::lock_guard<std::mutex> hold(mutex_);
    GlobalBlock* block = findLocked(memory);
    return block ? block->size : 0;
}

HGLOBAL GlobalHeap::release(HGLOBAL memory) {
    void* data = nullptr;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        GlobalBlock* block = findLocked(memory);
        if (!block)
            return memory;
        data = block->data;
        blocks_.erase(reinterpret_cast<uintptr_t>(memory));
    }
    std::free(data);
    return nullptr;
}

}  // namespace

}  // namespace plat::posix

namespace plat {

HGLOBAL GlobalAlloc(unsigned flags, SIZE_T bytes) {
    if (testing::allocationRefused(testing::kGlobalMemory, bytes))
        return nullptr;
    return posix::heap().allocate(flags, bytes);
}

HGLOBAL GlobalReAlloc(HGLOBAL memory, SIZE_T bytes, unsigned flags) {
    return posix::heap().reallocate(memory, bytes, flags);
}

LPVOID GlobalLock(HGLOBAL memory) {
    return posix::heap().lock(memory);
}

BOOL GlobalUnlock(HGLOBAL memory) {
    return posix::heap().unlock(memory);
}

SIZE_T GlobalSize(HGLOBAL memory) {
    return posix::heap().size(memory);
}

HGLOBAL GlobalFree(HGLOBAL memory) {
    return posix::heap().release(memory);
}

namespace diagnostics {

size_t globalBlockCount() {
    return posix::heap().count();
}

}  // namespace diagnostics

}  // namespace plat
