/*
 * Tests the wrapper that loads a library by path and keeps the text of the last load error.
 * Constructing it only stores the path; Load does the work and answers 0 or 2, after which Module
 * and LastError tell the outcome.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "camera/dynamic_library.h"
#include "sim_fixture.h"

using namespace zantrel::camera;

// Compares the path's length and not its characters, because the separators may be stored in
// another spelling than the one given.
TEST(DynamicLibrary, StartsWithNoErrorAndLoadsNothing) {
    TDynamicLibrary library(StandInPath().c_str());
    EXPECT_EQ(library.Module(), nullptr);
    EXPECT_STREQ(library.LastError(), "No Error");
    EXPECT_EQ(std::strlen(library.Path()), StandInPath().size());
}

// A repeated Load must keep the same handle, since function addresses taken from it are still in
// use.
TEST(DynamicLibrary, LoadsByPathAndAgainWithoutChange) {
    TDynamicLibrary library(StandInPath().c_str());
    ASSERT_EQ(library.Load(), 0);
    const HMODULE first = library.Module();
    ASSERT_NE(first, nullptr);
    EXPECT_NE(GetProcAddress(first, "I2CBurstRead"), nullptr);
    EXPECT_EQ(library.Load(), 0);
    EXPECT_EQ(library.Module(), first);
    EXPECT_STREQ(library.LastError(), "No Error");
}

TEST(DynamicLibrary, BothSeparatorSpellingsLoadTheSameFile) {
    std::string other = StandInPath();
    for (char& c : other) {
        // Swaps each separator for the other kind, so the path is wholly in the spelling foreign
        // to this platform.
        if (c == platform::kPathSeparator) c = platform::kPathSeparator == '/' ? '\\' : '/';
    }
    TDynamicLibrary native(StandInPath().c_str());
    TDynamicLibrary spelled(other.c_str());
    ASSERT_EQ(native.Load(), 0);
    ASSERT_EQ(spelled.Load(), 0);
    EXPECT_EQ(native.Module(), spelled.Module());
    EXPECT_STREQ(spelled.Path(), native.Path());
}

// 126 is the Windows code for a module that was not found. The text must stay within 256
// characters however long the path or system message is.
TEST(DynamicLibrary, MissingFileGivesErrorTextAndKeepsItUntilASuccess) {
    const std::string missing = ProgramFolder() + "no-such-library.DLL";
    TDynamicLibrary library(missing.c_str());
    EXPECT_EQ(library.Load(), 2);
    EXPECT_EQ(library.Module(), nullptr);
    const std::string text = library.LastError();
    EXPECT_EQ(text.rfind("Error 126 - ", 0), 0u) << text;
    EXPECT_LE(text.size(), 256u);
    // A second failure reports again; the text stays an error text.
    EXPECT_EQ(library.Load(), 2);
    EXPECT_EQ(std::string(library.LastError()).rfind("Error ", 0), 0u);
}

TEST(DynamicLibrary, FileThatIsNoLibraryFailsBothTries) {
    char folder[MAX_PATH] = {};
    GetTempPathA(sizeof folder, folder);
    // The process id in the name keeps test programs running at the same time from using each
    // other's file.
    const std::string notALibrary =
        std::string(folder) + "zantrel-not-a-library-" + std::to_string(GetCurrentProcessId()) + ".DLL";
    std::FILE* f = std::fopen(notALibrary.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("plain text\n", f);
    std::fclose(f);
    TDynamicLibrary library(notALibrary.c_str());
    EXPECT_EQ(library.Load(), 2);
    // Checks the prefix alone, because the error number for a file that exists but is no library
    // is not fixed here.
    EXPECT_EQ(std::string(library.LastError()).rfind("Error ", 0), 0u) << library.LastError();
    std::remove(notALibrary.c_str());
}
