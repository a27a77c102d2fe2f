// The command table's names, as the log prints them.
#include "api/commands.h"

#include <gtest/gtest.h>

#include "kvarn/scanlib.h"

namespace kvarn::test {
namespace {

using kvarn::commandName;

TEST(CommandNames, NamedOldAndUnknownCodes) {
    EXPECT_EQ(commandName(kInitializeSCANLIB), "kInitializeSCANLIB");
    EXPECT_EQ(commandName(kDeviceAllSearchSCANLIB), "[OLD] kDeviceAllSearchSCANLIB");
    EXPECT_EQ(commandName(kReadControllSCANLIB), "[OLD] kReadControllSCANLIB");
    EXPECT_EQ(commandName(kConfirmEventPortSCANLIB), "kConfirmEventPortSCANLIB");
    EXPECT_EQ(commandName(kNewKvarnCommandSCANLIB), "kNewKvarnCommandSCANLIB");
    EXPECT_EQ(commandName(0), "Not Supported Command : 0");
    EXPECT_EQ(commandName(-5), "Not Supported Command : -5");
    EXPECT_EQ(commandName(99), "Not Supported Command : 99");
}

}  // namespace
}  // namespace kvarn::test
