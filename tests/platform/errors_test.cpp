// System message texts.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"

namespace {

const DWORD kFlags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
const DWORD kLanguage = MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT);

std::string allocatedMessage(DWORD id, DWORD* length) {
    LPSTR text = nullptr;
    *length = plat::FormatMessageA(kFlags | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, id, kLanguage,
                                   reinterpret_cast<LPSTR>(&text), 0, nullptr);
    if (*length == 0)
        return {};
    std::string result(text);
    EXPECT_EQ(plat::LocalFree(text), nullptr);
    return result;
}

TEST(FormatMessage, GivesTheSystemTextsOfOverlappedStates) {
    struct Case {
        DWORD id;
        const char* text;
    };
    const Case cases[] = {
        {ERROR_IO_INCOMPLETE, "Overlapped I/O event is not in a signaled state.\r\n"},
        {ERROR_IO_PENDING, "Overlapped I/O operation is in progress.\r\n"},
        {ERROR_SUCCESS, "The operation completed successfully.\r\n"},
    };
    for (const auto& c : cases) {
        DWORD length = 0;
        const std::string text = allocatedMessage(c.id, &length);
        EXPECT_EQ(length, text.size());
        ASSERT_GT(text.size(), 2u) << c.id;
        EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
#ifndef _WIN32
        // Windows' own wording; on Windows it is the system's, which varies by language and
        // version (and Wine words it its own way).
        EXPECT_EQ(text, c.text);
#endif

        char buffer[256];
        EXPECT_EQ(
            plat::FormatMessageA(kFlags, nullptr, c.id, kLanguage, buffer, sizeof buffer, nullptr),
            text.size());
        EXPECT_EQ(std::string(buffer), text);
    }
}

TEST(FormatMessage, KnowsEveryCodeTheLibraryMeets) {
    for (DWORD id :
         std::initializer_list<DWORD>{0,   1,   2,   3,   5,   6,   8,   14,  31,   50,  87,
                                      122, 126, 127, 234, 259, 995, 996, 997, 1168, 1460}) {
        DWORD length = 0;
        std::string text = allocatedMessage(id, &length);
        ASSERT_GT(text.size(), 2u) << id;
        EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << id;
    }
}

TEST(FormatMessage, FailsCleanlyForUnknownCodesAndShortBuffers) {
    char buffer[8] = "keep";
    EXPECT_EQ(
        plat::FormatMessageA(kFlags, nullptr, 0xDEAD, kLanguage, buffer, sizeof buffer, nullptr),
        0u);
    EXPECT_EQ(plat::GetLastError(), 317u);
    EXPECT_EQ(plat::FormatMessageA(kFlags, nullptr, ERROR_IO_PENDING, kLanguage, buffer,
                                   sizeof buffer, nullptr),
              0u);
    EXPECT_EQ(plat::GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));

    int notAllocated = 0;
    EXPECT_EQ(plat::LocalFree(&notAllocated), &notAllocated);
    EXPECT_EQ(plat::LocalFree(nullptr), nullptr);
}

#ifndef _WIN32
// Only system messages are kept here (Windows formats a caller's own strings too), and always
// into a buffer.
TEST(FormatMessage, AnythingButASystemMessageIntoABufferIsAnInvalidParameter) {
    constexpr DWORD kFromString = 0x00000400;
    char buffer[256] = "keep";
    struct Case {
        const char* what;
        DWORD flags;
        LPSTR buffer;
    };
    const Case cases[] = {
        {"not from the system", kFromString | FORMAT_MESSAGE_IGNORE_INSERTS, buffer},
        {"no buffer", kFlags, nullptr},
        {"no place for the allocated text", kFlags | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr},
    };
    for (const Case& c : cases) {
        plat::SetLastError(0);
        EXPECT_EQ(plat::FormatMessageA(c.flags, "text", ERROR_SUCCESS, kLanguage, c.buffer,
                                       sizeof buffer, nullptr),
                  0u)
            << c.what;
        EXPECT_EQ(plat::GetLastError(), DWORD(ERROR_INVALID_PARAMETER)) << c.what;
    }
    EXPECT_STREQ(buffer, "keep");
}
#endif

}  // namespace
