// Concurrent writers through the plat::Reg* calls.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kit/test_env.h"
#include "platform/platform.h"
#include "registry_writers.h"

namespace {

using kvarn::test::ScopedRegistry;
using kvarn::test::registry_writers::expectAllWritten;
using kvarn::test::registry_writers::kKey;
using kvarn::test::registry_writers::readDword;
using kvarn::test::registry_writers::writeDword;

TEST(RegistryConcurrency, ThreadsWritingDifferentValuesLoseNone) {
    ScopedRegistry reg;
    constexpr int kWriters = 4;
    constexpr int kValues = 25;
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([w] {
            for (int i = 0; i < kValues; ++i) {
                EXPECT_TRUE(writeDword("w" + std::to_string(w) + "v" + std::to_string(i),
                                       static_cast<DWORD>(w * 1000 + i)));
                DWORD value = 0;
                readDword(kKey, "w0v0", &value);  // readers run alongside
            }
        });
    }
    for (auto& t : threads)
        t.join();
    expectAllWritten(kWriters, kValues);
}

}  // namespace
