// The registry file off Windows: writers in several processes, and files of random bytes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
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

TEST(RegistryConcurrency, ProcessesWritingDifferentValuesLoseNone) {
    ScopedRegistry reg;
    constexpr int kWriters = 3;
    constexpr int kValues = 20;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            bool ok = true;
            for (int i = 0; i < kValues; ++i) {
                ok = writeDword("w" + std::to_string(w) + "v" + std::to_string(i),
                                static_cast<DWORD>(w * 1000 + i)) &&
                     ok;
            }
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    expectAllWritten(kWriters, kValues);
}

// Random text biased towards the format's own characters, so lines come close to parsing.
std::string randomRegistryText(std::mt19937& random) {
    static const std::vector<std::string> pieces = {"[",        "]",        "\"",
                                                    "\\",       "=",        ",",
                                                    "\n",       "\r\n",     "@",
                                                    ":",        "hex",      "hex(",
                                                    ")",        "dword:",   "HKEY_LOCAL_MACHINE",
                                                    "K",        "V",        "0",
                                                    "a",        "f",        "ff",
                                                    " ",        "\t",       ";",
                                                    "-",        "REGEDIT4", std::string(1, '\0'),
                                                    "\xFF\xFE", "\xC3"};
    std::string text;
    int count = static_cast<int>(random() % 400);
    for (int i = 0; i < count; ++i) {
        if (random() % 8 == 0) {
            text += static_cast<char>(random() % 256);
        } else {
            text += pieces[random() % pieces.size()];
        }
    }
    return text;
}

TEST(RegistryConcurrency, RandomFilesNeitherCrashNorBlockAWrite) {
    ScopedRegistry reg;
    std::mt19937 random(20240601);
    for (int round = 0; round < 300; ++round) {
        std::string garbage = randomRegistryText(random);
        std::ofstream(reg.file(), std::ios::binary | std::ios::trunc) << garbage;
        for (const char* key : {"K", "K\\K", "", "HKEY_LOCAL_MACHINE"}) {
            HKEY h = nullptr;
            if (plat::RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &h) != ERROR_SUCCESS) {
                continue;
            }
            for (const char* name : {"V", "", "K", "a"}) {
                BYTE data[64];
                DWORD size = sizeof data;
                DWORD type = 0;
                plat::RegQueryValueExA(h, name, nullptr, &type, data, &size);
                EXPECT_LE(size, 1u << 20);
            }
            plat::RegCloseKey(h);
        }
        // Whatever the file held, a write lands and reads back.
        ASSERT_TRUE(writeDword("Mine", DWORD(round))) << garbage;
        DWORD value = 0;
        ASSERT_TRUE(readDword(kKey, "Mine", &value)) << garbage;
        EXPECT_EQ(value, DWORD(round));
    }
}

}  // namespace
