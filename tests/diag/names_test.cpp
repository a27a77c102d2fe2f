#include "diag/names.h"

#include <gtest/gtest.h>

#include "kvarn/scanlib.h"

namespace kvarn::test {
namespace {

using kvarn::statusText;

TEST(StatusText, PlainErrorAndCheckConditionForms) {
    struct Case {
        uint16_t status, key, code, qualifier;
        const char* text;
    } cases[] = {
        {STATUS_GOOD, 0, 0, 0, "STATUS_GOOD"},
        {STATUS_BUSY, 0, 0, 0, "STATUS_BUSY"},
        {STATUS_BUSY_STILOOP, 0, 0, 0, "STATUS_BUSY_STILOOP(Scanning)"},
        {STATUS_TRANSFERNOTREADY, 0, 0, 0, "STATUS_TRANSFERNOTREADY"},
        {STATUS_INVALIDPARAM, 0, 0, 0, "***** Error ***** STATUS_INVALIDPARAM(242)"},
        {STATUS_RESERVATIONCONFLICT, 0, 0, 0, "***** Error ***** STATUS_RESERVATIONCONFLICT(24)"},
        {STATUS_NOTEVENTPORT, 0, 0, 0, "***** Error ***** STATUS_NOTEVENTPORT(246)"},
        {STATUS_CHECKCONDITION, 3, 0x3A, 0,
         "***** Error ***** STATUS_CHECKCONDITION(2)"
         "(key=03h, code=3Ah, codeQual=00h)"},
        {77, 1, 2, 3, "***** Error ***** Unknown Error!(77)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(statusText(c.status, c.key, c.code, c.qualifier), c.text) << c.status;
    }
}

}  // namespace
}  // namespace kvarn::test
