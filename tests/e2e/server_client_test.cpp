// The client helpers behind ZantrelCalibrate and ZantrelGenerateSpectrum, on arrays of the
// platform layer: what comes back is copied only when it is there and large enough.
#include <gtest/gtest.h>

#include <vector>

#include "server_client.h"

namespace {

TEST(ServerClient, CopiesOnlyFromAnArrayThatHoldsEnough) {
    SAFEARRAY* array = SafeArrayCreateVector(VT_I4, 0, 3);
    ASSERT_NE(array, nullptr);
    for (LONG i = 0; i < 3; ++i) {
        LONG value = 10 + i;
        ASSERT_EQ(SafeArrayPutElement(array, &i, &value), S_OK);
    }
    std::vector<LONG> target(4, -1);
    EXPECT_TRUE(zantrel::client::CopyArrayData(array, target.data(), 3 * sizeof(LONG)));
    EXPECT_EQ(target, (std::vector<LONG>{10, 11, 12, -1}));

    std::vector<LONG> untouched(4, -1);
    EXPECT_FALSE(zantrel::client::CopyArrayData(array, untouched.data(), 4 * sizeof(LONG))) << "array too small";
    EXPECT_FALSE(zantrel::client::CopyArrayData(nullptr, untouched.data(), sizeof(LONG))) << "no array";
    EXPECT_EQ(untouched, std::vector<LONG>(4, -1));
    // Mapping does not leave the array locked: it can still be destroyed.
    EXPECT_EQ(SafeArrayDestroy(array), S_OK);
}

TEST(ServerClient, TextsBecomeBstrs) {
    BSTR text = zantrel::client::AnsiToBstr("C:/cal/setup \xC3\xA9.cfg");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(SysStringLen(text), 18u);
    EXPECT_EQ(text[17], u'g');
    EXPECT_EQ(text[13], u'\u00e9');
    SysFreeString(text);
    BSTR empty = zantrel::client::AnsiToBstr("");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SysStringLen(empty), 0u);
    SysFreeString(empty);
    EXPECT_EQ(zantrel::client::AnsiToBstr(nullptr), nullptr);
}

}  // namespace
