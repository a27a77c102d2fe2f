// A library log of its own at level 3, writing into a temporary folder, for tests that compare
// log lines.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "diag/log.h"
#include "kit/test_env.h"

namespace kvarn::test {

class LogCaptureTest : public ::testing::Test {
  protected:
    LogCaptureTest() {
        registry.setDword(kDebugKey, "LogFlagKvarn", 3);
        registry.setString(kDebugKey, "LogDir", folder.str());
        log.configureFromModulePath("C:\\Windows\\System32\\KvarnScan.dll");
    }
    // Everything written so far, with "\n" line ends.
    std::string logText() const { return readTextFile(folder.file("KvarnLog.txt")); }
    // The last line written, without its line end.
    std::string lastLine() const {
        std::string text = logText();
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text.substr(text.find_last_of('\n') + 1);
    }

    ScopedRegistry registry;
    TempDir folder;
    CKvarnLog log;
};

}  // namespace kvarn::test
