// Global memory.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/platform.h"

namespace {

bool allZero(const void* data, size_t bytes) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < bytes; ++i) {
        if (p[i] != 0)
            return false;
    }
    return true;
}

TEST(GlobalMemory, MovableBlockHasItsOwnHandleAndLockCount) {
    // Dirty the heap first, so that zero-filling is really tested.
    HGLOBAL dirty = plat::GlobalAlloc(GMEM_FIXED, 4096);
    std::memset(dirty, 0xAA, 4096);
    plat::GlobalFree(dirty);

    HGLOBAL block = plat::GlobalAlloc(GHND, 4096);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(plat::GlobalSize(block), 4096u);
    void* data = plat::GlobalLock(block);
    ASSERT_NE(data, nullptr);
    EXPECT_NE(data, block);
    EXPECT_TRUE(allZero(data, 4096));
    EXPECT_EQ(plat::GlobalLock(block), data);

    EXPECT_TRUE(plat::GlobalUnlock(block));  // one lock left
    plat::SetLastError(ERROR_GEN_FAILURE);
    EXPECT_FALSE(plat::GlobalUnlock(block));
    EXPECT_EQ(plat::GetLastError(), DWORD(NO_ERROR));
    EXPECT_FALSE(plat::GlobalUnlock(block));
    EXPECT_EQ(plat::GetLastError(), 158u);  // not locked
    EXPECT_EQ(plat::GlobalFree(block), nullptr);
}

TEST(GlobalMemory, FixedBlockIsItsOwnAddress) {
    HGLOBAL block = plat::GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, 100);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(plat::GlobalLock(block), block);
    EXPECT_TRUE(plat::GlobalUnlock(block));  // no lock count: unlocking it always succeeds
    EXPECT_TRUE(allZero(block, 100));
    EXPECT_EQ(plat::GlobalSize(block), 100u);
    EXPECT_EQ(plat::GlobalFree(block), nullptr);
}

TEST(GlobalMemory, ReAllocKeepsTheDataAndZeroFillsTheGrowth) {
    HGLOBAL block = plat::GlobalAlloc(GMEM_MOVEABLE, 16);
    std::memset(plat::GlobalLock(block), 0x5C, 16);
    plat::GlobalUnlock(block);
    HGLOBAL grown = plat::GlobalReAlloc(block, 1 << 20, GMEM_MOVEABLE | GMEM_ZEROINIT);
    ASSERT_EQ(grown, block);  // a movable block keeps its handle
    EXPECT_EQ(plat::GlobalSize(grown), size_t{1} << 20);
    auto* data = static_cast<unsigned char*>(plat::GlobalLock(grown));
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(data[i], 0x5C);
    EXPECT_TRUE(allZero(data + 16, (1 << 20) - 16));
    // Locked and not allowed to move: it cannot grow, and stays as it was.
    EXPECT_EQ(plat::GlobalReAlloc(grown, 2 << 20, 0), nullptr);
    EXPECT_EQ(plat::GlobalLock(grown), data);
    EXPECT_EQ(plat::GlobalSize(grown), size_t{1} << 20);
    EXPECT_EQ(plat::GlobalFree(grown), nullptr);
}

TEST(GlobalMemory, UnknownOrFreedHandlesFailSafely) {
    HGLOBAL block = plat::GlobalAlloc(GHND, 8);
    plat::GlobalFree(block);
    int notGlobal = 0;
    for (HGLOBAL h :
         {block, static_cast<HGLOBAL>(&notGlobal), reinterpret_cast<HGLOBAL>(uintptr_t{0x42})}) {
        EXPECT_EQ(plat::GlobalLock(h), nullptr);
        EXPECT_EQ(plat::GetLastError(), DWORD(ERROR_INVALID_HANDLE));
        EXPECT_FALSE(plat::GlobalUnlock(h));
        EXPECT_EQ(plat::GlobalSize(h), 0u);
        EXPECT_EQ(plat::GlobalReAlloc(h, 16, GMEM_MOVEABLE), nullptr);
        EXPECT_EQ(plat::GlobalFree(h), h);  // failure returns the handle
    }
    EXPECT_EQ(plat::GlobalLock(nullptr), nullptr);
}

TEST(GlobalMemory, ReAllocWithinTheBlockKeepsItsHandleAndZeroFillsWhatComesBack) {
    HGLOBAL block = plat::GlobalAlloc(GMEM_MOVEABLE, 64);
    ASSERT_NE(block, nullptr);
    std::memset(plat::GlobalLock(block), 0x11, 64);
    plat::GlobalUnlock(block);
    EXPECT_EQ(plat::GlobalReAlloc(block, 16, 0), block);
    EXPECT_EQ(plat::GlobalSize(block), 16u);
    EXPECT_EQ(plat::GlobalReAlloc(block, 48, GMEM_ZEROINIT), block);
    EXPECT_EQ(plat::GlobalSize(block), 48u);
    const auto* data = static_cast<const unsigned char*>(plat::GlobalLock(block));
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(data[i], 0x11);
    EXPECT_TRUE(allZero(data + 16, 32));
    plat::GlobalUnlock(block);
    EXPECT_EQ(plat::GlobalFree(block), nullptr);
}

TEST(GlobalMemory, AFixedBlockAllowedToMoveIsStillItsOwnAddress) {
    HGLOBAL block = plat::GlobalAlloc(GMEM_FIXED, 64);
    ASSERT_NE(block, nullptr);
    std::memset(block, 0x22, 64);
    HGLOBAL grown = plat::GlobalReAlloc(block, 1 << 20, GMEM_MOVEABLE);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(plat::GlobalLock(grown), grown);
    EXPECT_EQ(plat::GlobalSize(grown), size_t{1} << 20);
    const auto* data = static_cast<const unsigned char*>(grown);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(data[i], 0x22);
    EXPECT_EQ(plat::GlobalFree(grown), nullptr);
}

}  // namespace
