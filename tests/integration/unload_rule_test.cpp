// Unloading the library while a waitOnDevice call is pending is the caller's fault the library
// cannot guard against (the wait runs on the caller's thread, so a reference it held would be
// dropped under its own return): the rule is written where callers read it, in the header
// and in the README.
#include <gtest/gtest.h>

#include <string>

#include "kit/test_env.h"

namespace kvarn::test {
namespace {

TEST(UnloadRuleTest, ThePendingWaitRuleIsWrittenForCallers) {
    struct Document {
        const char* path;
        const char* rule;
    };
    const Document documents[] = {
        {KVARN_SOURCE_DIR "/README.md", "Let every wait return before the library is unloaded."},
        {KVARN_SOURCE_DIR "/include/kvarn/scanlib.h",
         "Let every wait return\n * before the library is unloaded"},
    };
    for (const Document& d : documents) {
        SCOPED_TRACE(d.path);
        const std::string text = readTextFile(d.path);
        ASSERT_FALSE(text.empty());
        EXPECT_NE(text.find(d.rule), std::string::npos);
    }
}

}  // namespace
}  // namespace kvarn::test
