// The test program's operator new (std::nothrow), single and array: null where the platform's
// allocation countdown makes this allocation fail (platform/test_hooks.h), otherwise what the
// default does, the throwing form's block or null for its std::bad_alloc, so that every block
// still comes from the allocator its delete goes to.
#include <new>

#include "platform/test_hooks.h"

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (plat::testing::freeStoreAllocationFails(size))
        return nullptr;
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    if (plat::testing::freeStoreAllocationFails(size))
        return nullptr;
    try {
        return ::operator new[](size);
    } catch (...) {
        return nullptr;
    }
}
