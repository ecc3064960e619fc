// The trace's text helpers and the command-line split.
#include <gtest/gtest.h>

#include "IFZantrel.h"
#include "Registry.h"
#include "ServerMain.h"
#include "Trace.h"
#include "platform/path.h"

using namespace zantrel_server;

namespace {

// The server's two class identifiers each have a name of their own, so the lookup must keep them
// apart.
TEST(GuidName, KnownGuidsAreWrittenByName) {
    const struct {
        const GUID* guid;
        const char* name;
    } cases[] = {
        {&LIBID_IFZantrelLib, "{LIBID_IFZantrelLib}"},
        {&IID_IZantrelServer, "{IID_IZantrelServer}"},
        {&kClsidZantrelServer, "{CLSID_ZantrelServer}"},
        {&CLSID_COMCls_ZantrelServer, "{CLSID_COMCls_ZantrelServer}"},
        {&IID_IUnknown, "{IID_IUnknown}"},
        {&IID_IClassFactory, "{IID_IClassFactory}"},
        {&IID_IMarshal, "{IID_IMarshal}"},
        {&IID_IMarshal2, "{IID_IMarshal2}"},
        {&IID_IStdMarshalInfo, "{IID_IStdMarshalInfo}"},
        {&IID_IExternalConnection, "{IID_IExternalConnection}"},
    };
    for (const auto& c : cases) EXPECT_EQ(GuidName(*c.guid, true), c.name);
}

// Passing false skips the names even for a known GUID, while an unknown one gets the registry form
// either way.
TEST(GuidName, RegistryFormWithoutNamesOrOutsideTheTable) {
    EXPECT_EQ(GuidName(IID_IUnknown, false), "{00000000-0000-0000-C000-000000000046}");
    EXPECT_EQ(GuidName(CLSID_COMCls_ZantrelServer, false), "{14104231-BF9E-4005-8BE6-F897E995FC27}");
    // The small fields check the padding: 0x00ef must come out as 00EF and the byte 0x01 as 01.
    // The first two bytes of the last field form the fourth group, 0123.
    const GUID other = {0x0a0b0c0d, 0xabcd, 0x00ef, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
    EXPECT_EQ(GuidName(other, true), "{0A0B0C0D-ABCD-00EF-0123-456789ABCDEF}");
    EXPECT_EQ(GuidName(other, false), "{0A0B0C0D-ABCD-00EF-0123-456789ABCDEF}");
}

// Only the line break may go: some of these texts end in a full stop and others do not, and both
// kinds must come through unchanged.
TEST(HResultText, SystemTextsWithoutTheLineBreak) {
    EXPECT_EQ(HResultText(S_OK), "The operation completed successfully.");
    EXPECT_EQ(HResultText(E_ABORT), "Operation aborted");
    EXPECT_EQ(HResultText(E_NOINTERFACE), "No such interface supported");
    EXPECT_EQ(HResultText(CLASS_E_NOAGGREGATION), "Class does not support aggregation (or class object is remote)");
    EXPECT_EQ(HResultText(E_OUTOFMEMORY), "Not enough memory resources are available to complete this operation.");
}

// The number is the code less 0x80040200: 0x80040255 gives 0x55, which is 85, and 0x8004FFFF gives
// 0xFDFF, which is 65023. The base itself and 0x80050000 lie just outside that range and fall back
// to the hexadecimal form.
TEST(HResultText, CodesWithoutSystemText) {
    const struct {
        uint32_t code;
        const char* text;
    } cases[] = {
        {0x80040255u, "IDispatch error #85"},      {0x80040201u, "IDispatch error #1"},
        {0x8004FFFFu, "IDispatch error #65023"},   {0x80040200u, "Unknown error 0x80040200"},
        {0x80050000u, "Unknown error 0x80050000"}, {0x1234ABCDu, "Unknown error 0x1234ABCD"},
    };
    for (const auto& c : cases) EXPECT_EQ(HResultText(static_cast<HRESULT>(c.code)), c.text) << std::hex << c.code;
}

// Quotes are ordinary characters here, so a quoted path with a blank breaks into two words that
// keep their quote marks. Runs of blanks and tabs yield no empty words.
TEST(SplitCommandLine, WordsAtWhiteSpaceWithoutQuoting) {
    using Words = std::vector<std::string>;
    const struct {
        const char* line;
        Words words;
    } cases[] = {
        {"", {}},
        {"   \t ", {}},
        {"-Embedding", {"-Embedding"}},
        {"  /RegServer   extra\tmore  ", {"/RegServer", "extra", "more"}},
        {"\"C:\\a b\\x\" /Help", {"\"C:\\a", "b\\x\"", "/Help"}},
    };
    for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.words) << "[" << c.line << "]";
    // A null line counts as an empty one.
    EXPECT_TRUE(SplitCommandLine(nullptr).empty());
}

// 0x0141 loses its high byte and becomes 0x41, the letter A. In the expected literal the escape
// ends at the full stop, which is not a hexadecimal digit.
TEST(Narrow, KeepsTheLowByteOfEachUnit) {
    const OLECHAR text[] = {u'I', u'F', 0x0141, u'.', 0};
    EXPECT_EQ(Narrow(text), std::string("IF\x41."));
    EXPECT_EQ(Narrow(nullptr), "");
}

// The separator itself is dropped, and a name without one comes back whole rather than as "" or
// ".".
TEST(DirectoryOf, CutsAtTheLastSeparator) {
    const std::string sep(1, platform::kPathSeparator);
    EXPECT_EQ(DirectoryOf(sep + "opt" + sep + "zantrel" + sep + "IFZantrel"), sep + "opt" + sep + "zantrel");
    EXPECT_EQ(DirectoryOf("IFZantrel"), "IFZantrel");
}

}  // namespace
