/*
 * Converts text between UTF-8 and UTF-16 with MultiByteToWideChar and WideCharToMultiByte, where
 * CP_ACP is taken as UTF-8 too. The first test asks for sizes, converts one way and feeds the
 * result to the way back; the second covers malformed text and refused arguments. A call that
 * fails returns 0 and leaves its reason in GetLastError, which is read straight after it, before
 * another call can replace it.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/win32.h"

namespace {

TEST(TextConversion, SizesAndTheMinusOneConvention) {
    // In UTF-16 this is T, é, m, p, a space and a surrogate pair, so 7 units and the NUL make 8;
    // in UTF-8 it is 10 bytes and the NUL, so 11.
    const char* utf8 = "T\xC3\xA9mp \xF0\x9F\x94\xAD";  // "Témp " and a code point beyond the BMP
    // -1: NUL-terminated, the NUL is converted and counted.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, utf8, -1, nullptr, 0), 8);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, utf8, 3, nullptr, 0), 2);
    WCHAR wide[16];
    ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, utf8, -1, wide, 16), 8);
    EXPECT_EQ(std::u16string(wide), u"T\u00e9mp \U0001F52D");
    WCHAR small[4];
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, utf8, -1, small, 4), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr), 11);
    char back[16];
    ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, -1, back, sizeof back, nullptr, nullptr), 11);
    EXPECT_STREQ(back, utf8);
    // A character is never split: 4 bytes do not hold "Té" plus the start of "m"... they do,
    // but 2 bytes cannot hold "T" and the two bytes of "é".
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, 2, back, 2, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST(TextConversion, InvalidInputAndArguments) {
    // The literal is split because \xFFb would be read as one hex escape.
    const char bad[] =
        "a\xFF"
        "b";
    WCHAR wide[8];
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, bad, -1, wide, 8), 4);
    EXPECT_EQ(wide[1], 0xFFFD);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bad, -1, wide, 8), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xC0\x80", 2, wide, 8), 2);  // overlong NUL: two replacements
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "x", 0, wide, 8), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(MultiByteToWideChar(1252, 0, "x", 1, wide, 8), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    const WCHAR lone[] = {u'a', 0xD800, u'b', 0};
    char out[16];
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, lone, -1, out, sizeof out, nullptr, nullptr), 6);
    EXPECT_STREQ(out,
                 "a\xEF\xBF\xBD"
                 "b");
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, -1, out, sizeof out, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    BOOL used = FALSE;
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, lone, -1, out, sizeof out, nullptr, &used), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The flag is accepted for CP_ACP though refused for CP_UTF8 above; '?' takes one byte where
    // U+FFFD took three, so 4 bytes instead of 6.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, lone, -1, out, sizeof out, "?", &used), 4);
    EXPECT_STREQ(out, "a?b");
    EXPECT_TRUE(used);
}

}  // namespace
