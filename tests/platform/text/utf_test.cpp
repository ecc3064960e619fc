// The layer's one UTF-8/UTF-16 converter: names and paths take the same checked decoding as
// MultiByteToWideChar, so no malformed form turns into a character such as '/'.
#include <gtest/gtest.h>

#include <string>

#include "text/utf.h"
#include "zwin/kernel.h"

namespace {

using zwin::text::Narrow;
using zwin::text::Widen;

// What MultiByteToWideChar makes of the bytes, without a terminator.
std::u16string SystemWiden(const std::string& bytes) {
    // With a null buffer and size 0 the call only counts the UTF-16 units needed. The byte length
    // is passed explicitly, so no terminator is counted; a count of 0 leaves the result empty.
    const int n = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::u16string out(static_cast<size_t>(n), u'\0');
    MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), out.data(), n);
    return out;
}

struct Malformed {
    const char* what;
    // Built from a literal, so a raw zero byte would cut it short; the overlong NUL (C0 80)
    // contains none.
    std::string bytes;
};

TEST(Utf8, MalformedFormsAreReplacedNeverDecoded) {
    const Malformed cases[] = {
        {"overlong '/' in two bytes", "\xC0\xAF"},
        {"overlong '/' in three bytes", "\xE0\x80\xAF"},
        {"overlong '/' in four bytes", "\xF0\x80\x80\xAF"},
        {"overlong NUL", "\xC0\x80"},
        {"high surrogate", "\xED\xA0\x80"},
        {"low surrogate", "\xED\xBF\xBF"},
        {"above U+10FFFF", "\xF4\x90\x80\x80"},
        {"lone continuation byte", "\x80"},
        {"truncated sequence", "\xE2\x82"},
        {"five-byte lead", "\xF8\x88\x80\x80\x80"},
    };
    for (const Malformed& c : cases) {
        // The neighbours show that decoding resumes right after the bad bytes: E2 82 followed by
        // 'b' must not swallow the 'b' as its third byte.
        const std::u16string wide = Widen("a" + c.bytes + "b");
        EXPECT_EQ(wide, SystemWiden("a" + c.bytes + "b")) << c.what;
        // Stops here on a short result, since front() and back() need a non-empty string. How many
        // replacements each form gives is settled by the comparison above.
        ASSERT_GE(wide.size(), 3u) << c.what;
        EXPECT_EQ(wide.front(), u'a') << c.what;
        EXPECT_EQ(wide.back(), u'b') << c.what;
        for (size_t i = 1; i + 1 < wide.size(); ++i) EXPECT_EQ(wide[i], u'\uFFFD') << c.what << " at " << i;
        // The system's conversion refuses the same bytes when asked to.
        EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.bytes.data(), static_cast<int>(c.bytes.size()),
                                      nullptr, 0),
                  0)
            << c.what;
    }
}

TEST(Utf8, WellFormedTextRoundTrips) {
    // The last entry is U+10FFFF, the highest code point, just below the F4 90 80 80 rejected
    // above.
    const std::string texts[] = {
        "", "IFZantrel.tlb", "/opt/zantrel/bin", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x94\xAD", "\xF4\x8F\xBF\xBF"};
    for (const std::string& text : texts) {
        const std::u16string wide = Widen(text);
        EXPECT_EQ(wide, SystemWiden(text)) << text;
        EXPECT_EQ(Narrow(wide.c_str()), text) << text;
    }
    // A fixed expected value, independent of the system call: 0x1F000 + 0x500 + 0x2D = 0x1F52D.
    EXPECT_EQ(Widen("\xF0\x9F\x94\xAD"), u"\U0001F52D");
}

TEST(Utf16, LoneSurrogatesAreReplaced) {
    // 'a', the lone surrogates, 'b'.
    const std::u16string cases[] = {
        {u'a', 0xD800, u'b'}, {u'a', 0xDC00, u'b'}, {u'a', 0xDBFF, 0xDBFF, u'b'}, {u'a', 0xDFFF, 0xD800, u'b'}};
    for (const std::u16string& text : cases) {
        const std::string narrow = Narrow(text.c_str());
        std::string expected = "a";
        // One U+FFFD (EF BF BD) per surrogate: DFFF before D800 is in the wrong order, so it gives
        // two, not a pair.
        for (size_t i = 1; i + 1 < text.size(); ++i) expected += "\xEF\xBF\xBD";
        expected += "b";
        EXPECT_EQ(narrow, expected);
    }
    EXPECT_EQ(Narrow(u"\xD83D\xDD2D"), "\xF0\x9F\x94\xAD");
    EXPECT_EQ(Narrow(nullptr), "");
}

}  // namespace
